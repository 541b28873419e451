/*
 * Reads files piece by piece and tells whether the bytes came from one version of the file.
 * hash_path opens a path as a FileVersion; read_file feeds its bytes to an Image, then verdict
 * compares a new fstat with the stat from the open and, where a watch was set, asks the Watcher
 * whether a write was heard. A Watcher may serve several threads: its mutex covers the inotify
 * descriptor and the list of readers. A watch is set before the first read and its events are
 * taken after the last, so that writes between the two are heard. An empty Failure means success.
 */
#include "engine/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/fd.hpp"
#include "core/regular_file.hpp"

namespace zelvo::engine {

namespace {

// Whether the file open on `fd` is still the version that was opened.
Failure still_same(int fd, const struct stat &opened) {
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return Failure::io(errno);
    }
    if (!zelvo_same_identity(zelvo_identity_of(now), zelvo_identity_of(opened))) {
        return Failure::changed();
    }
    return {};
}

}  // namespace

std::string error_text(int error) {
    char text[256];
    // The GNU strerror_r gives its text back; it may not use the buffer.
    return strerror_r(error, text, sizeof text);
}

// Lowers `left` by the bytes that came. A file that ends before `left` reaches 0 has shrunk: with
// 100 bytes expected, a 64-byte buffer and a file cut to 40, the first call gives 40, the next
// finds none and reports a change. The buffer must not be empty while bytes are left: a want of 0
// is no failure, so a caller's loop would not end.
Failure read_some(int fd, uint64_t &left, std::span<uint8_t> buffer, size_t *got) {
    const size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
    const ssize_t n = core::read_full(fd, buffer.data(), want);
    if (n < 0) {
        return Failure::io(errno);
    }
    if (n == 0 && want != 0) {
        return Failure::changed();
    }
    *got = static_cast<size_t>(n);
    left -= *got;
    return {};
}

Watcher::Watch Watcher::watch(int fd, bool wanted) {
    if (!wanted) {
        return none;
    }
    std::lock_guard lock(mutex_);
    // Tried once only: after a failed open, zelvo_watch answers -1 and files are read without a
    // watch.
    if (!tried_) {
        tried_ = true;
        descriptor_.reset(zelvo_watcher_open());
    }
    const int wd = zelvo_watch(descriptor_.get(), fd);
    if (wd < 0) {
        return none;
    }
    // Each reader gets its own number, since descriptors of one file share a wd and ending one
    // reader must leave the other's record.
    readers_.push_back({++last_, wd, false});
    return last_;
}

void Watcher::settle(Watch watch, int fd) {
    if (watch == none) {
        return;
    }
    std::lock_guard lock(mutex_);
    zelvo_settle_writes(descriptor_.get(), fd);
}

// Events taken are gone from the descriptor, so each is noted for all readers of its file,
// whichever of them asked. The mark stays until the reader ends.
void Watcher::take_events() {
    std::lock_guard lock(mutex_);
    const bool read = zelvo_watch_events(
        descriptor_.get(),
        [](int told, void *context) {
            for (Reader &r : *static_cast<std::vector<Reader> *>(context)) {
                r.written = r.written || r.wd == told;
            }
        },
        &readers_);
    if (!read) {  // events were lost: any file watched may have been written
        for (Reader &r : readers_) {
            r.written = true;
        }
    }
}

std::vector<Watcher::Reader>::iterator Watcher::reader_of(Watch watch) {
    return std::find_if(readers_.begin(), readers_.end(),
                        [&](const Reader &r) { return r.watch == watch; });
}

bool Watcher::written(Watch watch) {
    if (watch == none) {
        return false;
    }
    std::lock_guard lock(mutex_);
    const auto at = reader_of(watch);
    // A watch no longer listed has no record to show it unwritten, so it counts as written.
    return at == readers_.end() || at->written;
}

bool Watcher::end(Watch watch) {
    if (watch == none) {
        return false;
    }
    std::lock_guard lock(mutex_);
    const auto at = reader_of(watch);
    if (at == readers_.end()) {
        return true;
    }
    // Copied out first, since erase invalidates the iterator.
    const bool seen = at->written;
    const int wd = at->wd;
    readers_.erase(at);
    // The same file read twice at once (two links to it) has one watch,
    // which stays while any of its readers goes on.
    if (std::none_of(readers_.begin(), readers_.end(),
                     [&](const Reader &r) { return r.wd == wd; })) {
        zelvo_unwatch(descriptor_.get(), wd);
    }
    return seen;
}

void Watcher::close() {
    std::lock_guard lock(mutex_);
    // tried_ stays set, so a later watch() opens no new watcher.
    descriptor_.reset();
}

FileVersion::FileVersion(core::Fd fd, const struct stat &opened, const timespec *began, int error)
    : fd_(std::move(fd)),
      opened_(opened),
      began_(began != nullptr ? *began : timespec{}),
      began_known_(began != nullptr),
      error_(error) {}

FileVersion FileVersion::open(int dirfd, const char *path, bool follow_links) {
    return open([&](struct stat *st) { return zelvo_open_regular(dirfd, path, follow_links, st); });
}

// Clearing the other's watch_ keeps its destructor from ending a watch that now belongs here.
// watcher_ stays valid when own_ moves, as the Watcher itself keeps its address.
FileVersion::FileVersion(FileVersion &&other) noexcept
    : fd_(std::move(other.fd_)),
      opened_(other.opened_),
      began_(other.began_),
      began_known_(other.began_known_),
      error_(other.error_),
      own_(std::move(other.own_)),
      watcher_(std::exchange(other.watcher_, nullptr)),
      watch_(std::exchange(other.watch_, Watcher::none)),
      settled_(other.settled_) {}

FileVersion &FileVersion::operator=(FileVersion &&other) noexcept {
    if (this != &other) {
        // Comes first because ending the old watch needs the old watcher_ and watch_.
        unwatch();
        own_ = std::move(other.own_);  // the old one closes before the old file
        fd_ = std::move(other.fd_);
        opened_ = other.opened_;
        began_ = other.began_;
        began_known_ = other.began_known_;
        error_ = other.error_;
        watcher_ = std::exchange(other.watcher_, nullptr);
        watch_ = std::exchange(other.watch_, Watcher::none);
        settled_ = other.settled_;
    }
    return *this;
}

FileVersion::~FileVersion() { unwatch(); }

Failure FileVersion::failure() const {
    return fd_.get() == zelvo_swapped ? Failure::changed() : Failure::io(error_);
}

bool FileVersion::needs_watch() const {
    return !began_known_ || !zelvo_quiet(zelvo_identity_of(opened_), began_);
}

// The watcher is kept by address, so it must outlive the watch.
void FileVersion::watch(Watcher &watcher) {
    watcher_ = &watcher;
    watch_ = watcher.watch(fd_.get(), needs_watch());
}

void FileVersion::watch_alone() {
    if (needs_watch()) {
        own_ = std::make_unique<Watcher>();
        watch(*own_);
    }
}

// Belongs after the last read, since it may move the descriptor's offset. The flag spares verdict
// a second wait.
void FileVersion::settle() {
    if (watch_ != Watcher::none) {
        watcher_->settle(watch_, fd_.get());
    }
    settled_ = true;
}

// `heard` says the caller has already settled the file and taken the events. One take_events marks
// all readers, so files sharing a watcher can be settled, heard once and then judged one by one.
// The watch is over afterwards: a second call would judge by the identity alone.
Failure FileVersion::verdict(bool heard) {
    if (watch_ != Watcher::none && !heard) {
        if (!settled_) {
            settle();
        }
        watcher_->take_events();
    }
    Failure why = still_same(fd_.get(), opened_);
    bool written = false;
    if (watch_ != Watcher::none) {
        // A watcher of the file's own goes with its watch when it closes.
        written = own_ ? watcher_->written(watch_) : watcher_->end(watch_);
        watch_ = Watcher::none;
    }
    if (!why && written) {
        why = Failure::changed();
    }
    return why;
}

void FileVersion::unwatch() noexcept {
    if (watch_ != Watcher::none && !own_) {
        (void)watcher_->end(watch_);
    }
    watch_ = Watcher::none;
}

void FileVersion::close() {
    unwatch();
    own_.reset();
    fd_.reset();
}

Failure read_file(FileVersion &version, Image &image, std::span<uint8_t> buffer) {
    // A write within the clock tick of the open leaves the identity as it
    // was: the watch tells of it. A file settled before the look needs none
    // (a watcher costs milliseconds to close).
    version.watch_alone();
    // The window is fixed by the size at the open: a file that grows
    // meanwhile is another version too.
    auto left = static_cast<uint64_t>(version.opened().st_size);
    // An empty file skips the loop but still gets its verdict. Pieces reach the image before that
    // verdict, so after a failure it may hold a mix of versions.
    while (left != 0) {
        size_t got = 0;
        Failure why = read_some(version.fd(), left, buffer, &got);
        if (why) {
            return why;
        }
        image.update(buffer.first(got));
    }
    return version.verdict();
}

// `into` must have room for st_size bytes, as its front moves up by each piece read. No watch is
// set here: the identity alone decides.
Failure read_whole(int fd, const struct stat &opened, std::span<uint8_t> into) {
    auto left = static_cast<uint64_t>(opened.st_size);
    while (left != 0) {
        size_t got = 0;
        Failure why = read_some(fd, left, into, &got);
        if (why) {
            return why;
        }
        into = into.subspan(got);
    }
    return still_same(fd, opened);
}

Failure hash_path(int dirfd, const char *path, bool follow_links, Image &image, Tails &tails,
                  std::span<uint8_t> buffer, bool *regular) {
    FileVersion version = FileVersion::open(dirfd, path, follow_links);
    *regular = version.regular();
    // Not a failure: the image is ended without bytes from this path, and *regular tells the
    // caller why.
    if (!version.regular()) {
        image.end(tails);
        return {};
    }
    if (!version) {
        return version.failure();
    }
    (void)posix_fadvise(version.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Failure why = read_file(version, image, buffer);
    version.close();
    if (!why) {
        image.end(tails);
    }
    return why;
}

}  // namespace zelvo::engine
