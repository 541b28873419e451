// The folders a walk holds open: each counted against one limit shared with
// the files still to be opened relative to them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "core/fd.hpp"

namespace zelvo::scan {

// How many folder descriptors may be open at once: the walk's own and
// those that files still to be hashed are opened relative to.
class FolderBudget {
  public:
    explicit FolderBudget(size_t most) : most_(most < 3 ? 3 : most) {}
    bool full() const { return open_.load() >= most_; }
    void opened() { open_.fetch_add(1); }
    void closed() { open_.fetch_sub(1); }

  private:
    size_t most_;
    std::atomic<size_t> open_{0};
};

// An open folder, taken over from `fd`, closed when the last file that
// refers to it is opened.
class Folder {
  public:
    Folder(int fd, FolderBudget &budget) : fd_(fd), budget_(budget) { budget_.opened(); }
    // Closed before it is counted out: the walk opens another on the count.
    ~Folder() {
        fd_.reset();
        budget_.closed();
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    int fd() const { return fd_.get(); }
    // The folder it holds, looked at once opened: another thread's copy of
    // the descriptor is checked against it.
    dev_t dev = 0;
    ino_t ino = 0;

  private:
    core::Fd fd_;
    FolderBudget &budget_;
};

}  // namespace zelvo::scan
