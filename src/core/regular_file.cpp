#include "core/regular_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/fd.hpp"

namespace {

bool same_time(const timespec &x, const timespec &y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

// Plain descriptors here, no Fd: one alive across open() or fcntl(), which
// glibc does not declare noexcept (threads may be cancelled in them), would
// need the C++ runtime's unwinding, and zelvohash links none.
void close_keeping_errno(int fd) {
    const int saved = errno;
    (void)close(fd);
    errno = saved;
}

// Without /proc: open by name, non-blocking so that a FIFO swapped in after
// the look cannot hang the open, and check what was opened.
int zelvo_open_by_name(int dirfd, const char *path, int nofollow) {
    const int fd = openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow);
    if (fd < 0) {
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

}  // namespace

zelvo_identity zelvo_identity_of(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool zelvo_same_identity(const zelvo_identity &x, const zelvo_identity &y) {
    return x.dev == y.dev && x.ino == y.ino && x.size == y.size && same_time(x.mtime, y.mtime) &&
           same_time(x.ctime, y.ctime);
}

namespace {

bool earlier(const timespec &x, const timespec &y) {
    return x.tv_sec < y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_nsec < y.tv_nsec);
}

}  // namespace

bool zelvo_settled(const zelvo_identity &id, timespec began) {
    // Times kept to the second (or two, on FAT) round a later write back
    // into the same second: demand a margin there.
    if (id.mtime.tv_nsec == 0 || id.ctime.tv_nsec == 0) {
        began.tv_sec -= 2;
    }
    return earlier(id.mtime, began) && earlier(id.ctime, began);
}

bool zelvo_quiet(const zelvo_identity &id, timespec began) {
    constexpr long margin_ns = 100000000;  // a tenth of a second: many coarse ticks
    began.tv_nsec -= margin_ns;
    if (began.tv_nsec < 0) {
        began.tv_nsec += 1000000000;
        began.tv_sec -= 1;
    }
    return zelvo_settled(id, began);
}

int zelvo_descriptors_open() { return open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC); }

int zelvo_open_regular(int dirfd, const char *path, bool follow_links, struct stat *st) {
    return zelvo_open_regular_in(-1, dirfd, path, follow_links, st);
}

int zelvo_open_regular_in(int descriptors, int dirfd, const char *path, bool follow_links,
                          struct stat *st) {
    const int nofollow = follow_links ? 0 : O_NOFOLLOW;
    const int look = openat(dirfd, path, O_PATH | O_CLOEXEC | nofollow);
    if (look < 0) {
        return -1;
    }
    if (fstat(look, st) != 0) {
        close_keeping_errno(look);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        (void)close(look);
        return zelvo_not_regular;
    }
    char proc[40];
    int fd = -1;
    if (descriptors >= 0) {
        (void)snprintf(proc, sizeof proc, "%d", look);
        fd = openat(descriptors, proc, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    } else {
        (void)snprintf(proc, sizeof proc, "/proc/self/fd/%d", look);
        fd = open(proc, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (fd >= 0) {
        // The descriptor's own link leads to the very inode looked at, and
        // a write since the look moves the times *st holds: the check at the
        // end of the read tells of it. No second look is needed.
        (void)close(look);
        return fd;
    }
    if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
        fd = zelvo_open_by_name(dirfd, path, nofollow);
    }
    if (fd < 0) {
        close_keeping_errno(look);
        return -1;
    }
    (void)close(look);
    struct stat looked = *st;
    if (fstat(fd, st) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode) || st->st_dev != looked.st_dev || st->st_ino != looked.st_ino) {
        (void)close(fd);
        return zelvo_swapped;
    }
    return fd;
}

int zelvo_open_listed_nonblocking(int dirfd, const char *name, struct stat *st) {
    // A look and a reopen cost two opens and two closes, and all of a
    // process's threads take one lock for each: many small files read side
    // by side wait on it more than they read.
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ELOOP || errno == EWOULDBLOCK ? zelvo_look_needed : -1;
    }
    if (fstat(fd, st) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        (void)close(fd);
        return zelvo_not_regular;
    }
    return fd;
}

int zelvo_open_listed(int dirfd, const char *name, struct stat *st) {
    const int fd = zelvo_open_listed_nonblocking(dirfd, name, st);
    // A regular file's reads wait for the disk whatever the flag says, but
    // a file system of its own (FUSE, NFS) may read it otherwise: it goes.
    if (fd >= 0 && fcntl(fd, F_SETFL, 0) == -1) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

int zelvo_watcher_open() { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

int zelvo_watch(int watcher, int fd) {
    if (watcher < 0) {
        return -1;
    }
    // The descriptor's own inode, whatever became of its name meanwhile.
    char proc[40];
    (void)snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const int saved = errno;
    const int watch = inotify_add_watch(watcher, proc, IN_MODIFY);
    errno = saved;
    return watch;
}

void zelvo_unwatch(int watcher, int watch) {
    if (watcher >= 0 && watch >= 0) {
        const int saved = errno;
        (void)inotify_rm_watch(watcher, watch);
        errno = saved;
    }
}

namespace {

int64_t zelvo_now_ns() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

void zelvo_settle_writes(int watcher, int fd) {
    if (watcher < 0) {
        return;
    }
    const int saved = errno;
    const int64_t before = zelvo_now_ns();
    (void)lseek(fd, 0, SEEK_DATA);
    // An uncontended seek takes a microsecond or less; one that waited met a
    // writer, whose event follows its release of the lock. Any event ends the
    // wait at once; a file not written costs the timeout only when the seek
    // was slow for another reason.
    if (zelvo_now_ns() - before > 10000) {
        pollfd ready{watcher, POLLIN, 0};
        (void)poll(&ready, 1, 50);
    }
    errno = saved;
}

bool zelvo_watch_events(int watcher, void (*written)(int watch, void *context), void *context) {
    if (watcher < 0) {
        return true;
    }
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = zelvo::core::read_some(watcher, events, sizeof events);
        if (n < 0) {
            return errno == EAGAIN;
        }
        const bool more =
            static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 > sizeof events;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event e{};
            std::memcpy(&e, events + at, sizeof e);
            // An overflowed queue lost events, any of which may be a write.
            if ((e.mask & IN_Q_OVERFLOW) != 0) {
                return false;
            }
            if ((e.mask & IN_MODIFY) != 0) {
                written(e.wd, context);
            }
            at += static_cast<ssize_t>(sizeof e + e.len);
        }
        // What was queued when the read began fit: later writes, which a
        // busy writer may never stop making, are for a later look.
        if (!more) {
            return true;
        }
    }
}
