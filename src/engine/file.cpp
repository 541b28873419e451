#include "engine/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "regular_file.hpp"

namespace zelvo::engine {

std::string error_text(int error) {
    char text[256];
    // The GNU strerror_r gives its text back; it may not use the buffer.
    return strerror_r(error, text, sizeof text);
}

std::string read_some(int fd, uint64_t &left, std::span<uint8_t> buffer, size_t *got) {
    const size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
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

std::string read_file(int fd, const struct stat &opened, Image &image, std::span<uint8_t> buffer) {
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
    return still_same(fd, opened);
}

std::string hash_path(int dirfd, const char *path, bool follow_links, Image &image, Tails &tails,
                      std::span<uint8_t> buffer, bool *regular) {
    struct stat st {};
    const int fd = zelvo_open_regular(dirfd, path, follow_links, &st);
    *regular = fd != zelvo_not_regular;
    if (fd == zelvo_not_regular) {
        image.end(tails);
        return {};
    }
    if (fd == zelvo_swapped) {
        return file_changed;
    }
    if (fd < 0) {
        return error_text(errno);
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::string why = read_file(fd, st, image, buffer);
    (void)close(fd);
    if (why.empty()) {
        image.end(tails);
    }
    return why;
}

}  // namespace zelvo::engine
