// Hashing a file on disk through the engine: one sequential read of one
// version of the file.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/regular_file.hpp"
#include "engine/image.hpp"

namespace zelvo::engine {

inline constexpr const char *file_changed = "the file changed while it was read";

// The system's text for an errno value, from any thread.
std::string error_text(int error);

// Why a file gave no lines: it changed while it was read, so that no one
// version of it was read whole, or a call on it failed. Callers that act on
// it tell the two by the kind; the text is what they print.
struct Failure {
    enum class Kind { none, changed, io };
    Kind kind = Kind::none;
    int error = 0;     // the errno of the call that failed (io)
    std::string text;  // empty when none

    static Failure changed() { return {Kind::changed, 0, file_changed}; }
    static Failure io(int errnum) { return {Kind::io, errnum, error_text(errnum)}; }
    explicit operator bool() const { return kind != Kind::none; }
};

// The next chunk of a file's window, as much of what is left as the buffer
// holds, `left` counting down: none, with *got bytes in the buffer, or why
// not. A file that ends before its window is another version, and no line
// may mix two.
Failure read_some(int fd, uint64_t &left, std::span<uint8_t> buffer, size_t *got);

// Watches of files for writes while they are read: a write within the clock
// tick of the open leaves a file's identity as it was, and the watch tells of
// it. All of them share one descriptor, opened at the first watch wanted: a
// watcher costs milliseconds to close and the system grants a user few.
// Any thread may use one. Each reader has a watch of its own, told only of
// the writes during it, though one inode read twice has one in the system.
class Watcher {
  public:
    using Watch = uint64_t;
    static constexpr Watch none = 0;

    // A watch of the file open on `fd`, or none when not `wanted` or none
    // can be had (the identity alone then judges).
    Watch watch(int fd, bool wanted);
    // At once after the last read of the file open on `fd`: a write under
    // way may have been met halfway; this waits for its end, which its event
    // follows.
    void settle(Watch watch, int fd);
    // Takes the events told so far, for every watch.
    void take_events();
    // Whether a write was told during the watch, of the events taken.
    bool written(Watch watch);
    // Ends the watch: whether a write was told during it.
    bool end(Watch watch);
    // Closes the descriptor now, with no watch left: a closing watcher waits
    // for the system to retire its watches, which several had better do side
    // by side than one after another as they are destroyed.
    void close();

  private:
    struct Reader {
        Watch watch;
        int wd;  // the system's, shared by the readers of one inode
        bool written;
    };
    std::mutex mutex_;
    core::Fd descriptor_;
    bool tried_ = false;  // opened with the first watch wanted
    Watch last_ = none;
    std::vector<Reader> readers_;
    // The reader of `watch`, or the end; `mutex_` held.
    std::vector<Reader>::iterator reader_of(Watch watch);
};

// One version of a regular file, from the careful open to the verdict at
// the end of its read: the descriptor, what fstat said at the open, the time
// taken before the look, and the watch that tells of a write meanwhile.
class FileVersion {
  public:
    FileVersion() = default;
    // What the careful open gave: a descriptor, zelvo_not_regular,
    // zelvo_swapped, or -1 for `error` (an errno). `opened` is what it said
    // of the file, `began` the time taken before the look (null: unknown).
    FileVersion(core::Fd fd, const struct stat &opened, const timespec *began, int error = 0);
    // The careful open of `open_regular(struct stat *)`, which opens as
    // zelvo_open_regular does, with the time taken before it.
    template <class Open>
    static FileVersion open(Open &&open_regular) {
        timespec began{};
        const bool clock_ok = clock_gettime(CLOCK_REALTIME_COARSE, &began) == 0;
        struct stat opened {};
        core::Fd fd(std::forward<Open>(open_regular)(&opened));
        const int error = errno;
        return {std::move(fd), opened, clock_ok ? &began : nullptr, error};
    }
    // zelvo_open_regular's of `path`, relative to `dirfd`.
    static FileVersion open(int dirfd, const char *path, bool follow_links);

    FileVersion(FileVersion &&other) noexcept;
    FileVersion &operator=(FileVersion &&other) noexcept;
    FileVersion(const FileVersion &) = delete;
    FileVersion &operator=(const FileVersion &) = delete;
    ~FileVersion();

    // Whether it is open for reading.
    explicit operator bool() const { return static_cast<bool>(fd_); }
    // False when the path named anything but a regular file, which was never
    // opened (opened() says what it is).
    bool regular() const { return fd_.get() != zelvo_not_regular; }
    // Why a regular file was not opened: another file took the path's place
    // meanwhile, or the open failed.
    Failure failure() const;
    int fd() const { return fd_.get(); }
    const struct stat &opened() const { return opened_; }

    // Watches the file for writes in `watcher`, beside other files, unless
    // its times lie a tenth of a second before the look, where any write
    // begun later moves them. The watcher outlives the watch.
    void watch(Watcher &watcher);
    // The same, for a file read alone, in a watcher of its own, opened only
    // when wanted and closed with the file.
    void watch_alone();
    bool watched() const { return watch_ != Watcher::none; }
    // Whether its times lay settled a tenth of a second before the open, so
    // that any write since has moved them: a file of its identity later
    // still holds the bytes read from this one.
    bool quiet() const { return !needs_watch(); }
    // At once after the last read, where the verdict comes later: a write
    // under way may have been met halfway, and its event follows its end.
    void settle();
    // Whether the file is still the version opened: none, or changed (its
    // identity moved, or a write was told), or the look at it failed. Ends
    // the watch. First settles it, if settle() was not called, and takes the
    // watcher's events; not when `heard`: the caller did what it needed and
    // took the events since, as Reads does for all its files at once.
    Failure verdict(bool heard = false);
    // Ends the watch and closes the file.
    void close();

  private:
    bool needs_watch() const;
    void unwatch() noexcept;

    core::Fd fd_;
    struct stat opened_ {};
    timespec began_{};
    bool began_known_ = false;
    int error_ = 0;
    std::unique_ptr<Watcher> own_;  // watch_alone's, closed before the file
    Watcher *watcher_ = nullptr;
    Watcher::Watch watch_ = Watcher::none;
    bool settled_ = false;
};

// Reads the regular file of `version` from its start into `image`: none
// when every byte of that one version was read, else why not. `buffer` is
// any scratch space. The file is watched for writes while it is read unless
// its times lie before a tenth of a second before the look, where any write
// moves them.
Failure read_file(FileVersion &version, Image &image, std::span<uint8_t> buffer);

// Reads the regular file open on `fd`, whose fstat at the open gave
// `opened`, whole into `into` (at least its size), then checks it is still
// that version: none, or why not, as read_file tells. No watch: for a file
// whose times lie a tenth of a second before the look (zelvo_quiet).
Failure read_whole(int fd, const struct stat &opened, std::span<uint8_t> into);

// The lines for the file at `path` (relative to `dirfd`), read into `image`
// and padded on `tails`: none on success, else the reason. Anything but a
// regular file is never opened and gives no line; *regular says which.
Failure hash_path(int dirfd, const char *path, bool follow_links, Image &image, Tails &tails,
                  std::span<uint8_t> buffer, bool *regular);

}  // namespace zelvo::engine
