// Descriptors owned, and whole reads and writes on any descriptor: plain code
// over ints, with no allocation and no exceptions, so that zelvohash links it
// as the engine and the scanner do.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zelvo::core {

// glibc's close() is a point of thread cancellation and so not declared
// noexcept: a destructor calling it needs the C++ runtime's personality
// routine where exceptions are on. The code zelvohash links, which links no
// C++ runtime, is built without them. The call itself stays close(), which
// the sanitizers follow to know a descriptor's number free again.
inline int close_descriptor(int fd) noexcept { return ::close(fd); }

// One descriptor, closed when its owner goes unless released first. Anything
// negative is held as no descriptor, so that the careful open's own values
// (zelvo_not_regular, zelvo_swapped) can be held and tested as they came.
// An inherited descriptor (standard input) is never put in one: it is not
// this program's to close.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up to the caller, who closes it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes what is held and holds `fd`. errno stays as it was: most
    // descriptors are only read, and a failed close loses nothing of theirs,
    // while the caller may be about to tell why something else failed.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            const int saved = errno;
            (void)close_descriptor(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

    // Closes at once, for a descriptor written to: a file system may tell
    // of a write lost only here (NFS, a quota). 0, or -1 with errno set;
    // nothing is held afterwards either way.
    int close() noexcept { return close_descriptor(release()); }

  private:
    int fd_ = -1;
};

// One read of up to `count` bytes, tried again when interrupted: what a
// stream, a terminal or an event queue has now. Gives the count read, 0 at
// the end of the file, or -1 with errno set on an error (EAGAIN from a
// descriptor that does not block and has nothing).
ssize_t read_some(int fd, void *buffer, size_t count);

// Reads `count` bytes into `buffer`, going on after an interrupted or short
// read. Gives the count read, which falls short of `count` only at the end
// of the file (0 when already there), or -1 with errno set on an error,
// whatever came before it.
ssize_t read_full(int fd, void *buffer, size_t count);

// As read_full, from `offset` on, leaving the descriptor's own offset as it
// was; `offset + count` must fit in an off_t.
ssize_t pread_full(int fd, void *buffer, size_t count, off_t offset);

// Writes all `count` bytes of `buffer`, going on after an interrupted or
// short write: 0, or -1 with errno set on an error (how much went out is
// then unknown). A write that takes nothing, which a file never gives, ends
// it with EIO rather than trying for ever.
int write_all(int fd, const void *buffer, size_t count);

// As write_all, from `offset` on, leaving the descriptor's own offset as it
// was; `offset + count` must fit in an off_t.
int pwrite_all(int fd, const void *buffer, size_t count, off_t offset);

}  // namespace zelvo::core
