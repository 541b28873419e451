#include "core/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zelvo::core {

ssize_t read_some(int fd, void *buffer, size_t count) {
    for (;;) {
        const ssize_t n = read(fd, buffer, count);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

namespace {

// Reads with `step(to, count, done)` until `count` bytes, the end of the
// file, or an error other than an interruption.
template <typename Step>
ssize_t read_whole(void *buffer, size_t count, Step step) {
    auto *to = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = step(to + done, count - done, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t read_full(int fd, void *buffer, size_t count) {
    return read_whole(buffer, count,
                      [fd](char *to, size_t n, size_t /*done*/) { return read(fd, to, n); });
}

ssize_t pread_full(int fd, void *buffer, size_t count, off_t offset) {
    return read_whole(buffer, count, [fd, offset](char *to, size_t n, size_t done) {
        return pread(fd, to, n, offset + static_cast<off_t>(done));
    });
}

namespace {

// Writes all `count` bytes through `put(from, n, done)`, one write of `n`
// bytes from `from` after `done` went out.
template <typename Put>
int put_whole(const void *buffer, size_t count, Put put) {
    const auto *from = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = put(from + done, count - done, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int write_all(int fd, const void *buffer, size_t count) {
    return put_whole(buffer, count, [fd](const char *from, size_t n, size_t /*done*/) {
        return write(fd, from, n);
    });
}

int pwrite_all(int fd, const void *buffer, size_t count, off_t offset) {
    return put_whole(buffer, count, [fd, offset](const char *from, size_t n, size_t done) {
        return pwrite(fd, from, n, offset + static_cast<off_t>(done));
    });
}

}  // namespace zelvo::core
