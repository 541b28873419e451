#include "core/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

bool same_time(const timespec &x, const timespec &y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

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

int zelvo_open_regular(int dirfd, const char *path, bool follow_links, struct stat *st) {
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
    (void)snprintf(proc, sizeof proc, "/proc/self/fd/%d", look);
    int fd = open(proc, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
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
