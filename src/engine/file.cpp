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

std::string error_text(int error) {
    char text[256];
    // The GNU strerror_r gives its text back; it may not use the buffer.
    return strerror_r(error, text, sizeof text);
}

bool needs_watch(const struct stat &opened, const timespec *began) {
    return began == nullptr || !zelvo_quiet(zelvo_identity_of(opened), *began);
}

std::string read_some(int fd, uint64_t &left, std::span<uint8_t> buffer, size_t *got) {
    const size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
    const ssize_t n = core::read_full(fd, buffer.data(), want);
    if (n < 0) {
        return error_text(errno);
    }
    if (n == 0 && want != 0) {
        return file_changed;
    }
    *got = static_cast<size_t>(n);
    left -= *got;
    return {};
}

std::string still_same(int fd, const struct stat &opened) {
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return error_text(errno);
    }
    if (!zelvo_same_identity(zelvo_identity_of(now), zelvo_identity_of(opened))) {
        return file_changed;
    }
    return {};
}

// The watch goes with its watcher's descriptor.
OneWatch::OneWatch(int fd, bool wanted)
    : watcher_(wanted ? zelvo_watcher_open() : -1), watch_(zelvo_watch(watcher_.get(), fd)) {}

bool OneWatch::written(int fd) const {
    if (watch_ < 0) {
        return false;
    }
    zelvo_settle_writes(watcher_.get(), fd);
    bool seen = false;
    const bool read = zelvo_watch_events(
        watcher_.get(), [](int, void *context) { *static_cast<bool *>(context) = true; }, &seen);
    return seen || !read;
}

int SharedWatcher::watch(int fd, bool wanted) {
    if (!wanted) {
        return -1;
    }
    std::lock_guard lock(mutex_);
    if (!tried_) {
        tried_ = true;
        watcher_.reset(zelvo_watcher_open());
    }
    const int watch = zelvo_watch(watcher_.get(), fd);
    if (watch >= 0) {
        const auto at = std::find_if(watched_.begin(), watched_.end(),
                                     [&](const Watched &w) { return w.watch == watch; });
        if (at != watched_.end()) {
            at->users++;
        } else {
            watched_.push_back({watch, 1, false});
        }
    }
    return watch;
}

bool SharedWatcher::written(int watch, int fd) {
    if (watch < 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    zelvo_settle_writes(watcher_.get(), fd);
    const bool read = zelvo_watch_events(
        watcher_.get(),
        [](int told, void *context) {
            for (Watched &w : *static_cast<std::vector<Watched> *>(context)) {
                w.written = w.written || w.watch == told;
            }
        },
        &watched_);
    if (!read) {  // events were lost: any file watched may have been written
        for (Watched &w : watched_) {
            w.written = true;
        }
    }
    const auto at = std::find_if(watched_.begin(), watched_.end(),
                                 [&](const Watched &w) { return w.watch == watch; });
    if (at == watched_.end()) {
        return true;
    }
    const bool seen = at->written;
    if (--at->users == 0) {
        zelvo_unwatch(watcher_.get(), watch);
        watched_.erase(at);
    }
    return seen;
}

std::string read_file(int fd, const struct stat &opened, Image &image, std::span<uint8_t> buffer,
                      const timespec *began) {
    // A write within the clock tick of the open leaves the identity as it
    // was: the watch tells of it. A file settled before the look needs none
    // (a watcher costs milliseconds to close).
    OneWatch watch(fd, needs_watch(opened, began));
    // The window is fixed by the size at the open: a file that grows
    // meanwhile is another version too.
    auto left = static_cast<uint64_t>(opened.st_size);
    while (left != 0) {
        size_t got = 0;
        std::string why = read_some(fd, left, buffer, &got);
        if (!why.empty()) {
            return why;
        }
        image.update(buffer.first(got));
    }
    std::string why = still_same(fd, opened);
    if (why.empty() && watch.written(fd)) {
        why = file_changed;
    }
    return why;
}

std::string hash_path(int dirfd, const char *path, bool follow_links, Image &image, Tails &tails,
                      std::span<uint8_t> buffer, bool *regular) {
    timespec began{};
    const bool clock_ok = clock_gettime(CLOCK_REALTIME_COARSE, &began) == 0;
    struct stat st {};
    core::Fd fd(zelvo_open_regular(dirfd, path, follow_links, &st));
    *regular = fd.get() != zelvo_not_regular;
    if (fd.get() == zelvo_not_regular) {
        image.end(tails);
        return {};
    }
    if (fd.get() == zelvo_swapped) {
        return file_changed;
    }
    if (!fd) {
        return error_text(errno);
    }
    (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::string why = read_file(fd.get(), st, image, buffer, clock_ok ? &began : nullptr);
    fd.reset();
    if (why.empty()) {
        image.end(tails);
    }
    return why;
}

}  // namespace zelvo::engine
