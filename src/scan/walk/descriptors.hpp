// Opening while other threads hold descriptors: the walk's folders and the
// workers' files share one limit, and any of them may hold the last few for
// a moment.
#pragma once

#include <cerrno>

namespace zelvo::scan {

// Calls `open` (a descriptor, or a negative value with errno set) until it
// gives anything but -1 with EMFILE or EINTR, calling `wait` after each
// EMFILE so that the holders give some back; at most a thousand tries, the
// last failure returned as it came.
template <class Open, class Wait>
int open_retrying(Open open, Wait wait) {
    for (int tries = 0;; tries++) {
        const int fd = open();
        if (fd != -1 || (errno != EMFILE && errno != EINTR) || tries == 1000) {
            return fd;
        }
        if (errno == EMFILE) {
            wait();
        }
    }
}

}  // namespace zelvo::scan
