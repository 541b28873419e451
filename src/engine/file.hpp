// Hashing a file on disk through the engine: one sequential read of one
// version of the file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "engine/image.hpp"

namespace zelvo::engine {

inline constexpr const char *file_changed = "the file changed while it was read";

// The system's text for an errno value, from any thread.
std::string error_text(int error);

// Whether a file opened as `opened` is watched for writes while it is read:
// not when its times lie a tenth of a second before `began` (taken before
// the look; null: unknown), where any write begun later moves them.
bool needs_watch(const struct stat &opened, const timespec *began);

// The next chunk of a file's window, as much of what is left as the buffer
// holds, `left` counting down: empty, with *got bytes in the buffer, or why
// not. A file that ends before its
// window is another version, and no line may mix two.
std::string read_some(int fd, uint64_t &left, std::span<uint8_t> buffer, size_t *got);
// Whether the file open on `fd` is still the version that was opened: empty,
// or why not.
std::string still_same(int fd, const struct stat &opened);

// A watch of the file open on `fd` for the length of one read, when wanted
// (a file whose times are settled needs none, and a watcher costs
// milliseconds to close); `written` says whether a write was told meanwhile.
class OneWatch {
  public:
    OneWatch(int fd, bool wanted);
    bool written(int fd) const;

  private:
    core::Fd watcher_;
    int watch_;
};

// Watches of files read on several threads, all in one watcher opened at
// the first: a watcher costs milliseconds to close and the system grants a
// user few of them. Each watch is asked once, at its file's end.
class SharedWatcher {
  public:
    SharedWatcher() = default;

    // A watch of the file open on `fd`, or -1 when not `wanted` or none can
    // be had (the identity alone then judges).
    int watch(int fd, bool wanted);
    // Ends the watch: whether a write to the file was told meanwhile.
    bool written(int watch, int fd);

  private:
    struct Watched {
        int watch;
        size_t users;  // one inode watched twice has one watch
        bool written;
    };
    std::mutex mutex_;
    core::Fd watcher_;
    bool tried_ = false;
    std::vector<Watched> watched_;
};

// Reads the regular file open on `fd` from its start into `image`; `opened`
// is what fstat said of it when it was opened. Empty when every byte of that
// one version was read, else why not. `buffer` is any scratch space. The
// file is watched for writes while it is read unless its times lie before
// a tenth of a second before `began` (taken before the look), where any write moves them.
std::string read_file(int fd, const struct stat &opened, Image &image, std::span<uint8_t> buffer,
                      const timespec *began = nullptr);

// The lines for the file at `path` (relative to `dirfd`), read into `image`
// and padded on `tails`: empty on success, else the reason. Anything but a
// regular file is never opened and gives no line; *regular says which.
std::string hash_path(int dirfd, const char *path, bool follow_links, Image &image, Tails &tails,
                      std::span<uint8_t> buffer, bool *regular);

}  // namespace zelvo::engine
