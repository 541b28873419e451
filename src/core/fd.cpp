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

ssize_t read_full(int fd, void *buffer, size_t count) {
    auto *to = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, to + done, count - done);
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

ssize_t pread_full(int fd, void *buffer, size_t count, off_t offset) {
    auto *to = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, to + done, count - done, offset + static_cast<off_t>(done));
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

int write_all(int fd, const void *buffer, size_t count) {
    const auto *from = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, from + done, count - done);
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

}  // namespace zelvo::core
