// How much the pool may hold at once: the descriptor limit, shared by the
// walk's folders and the workers' files, decides.
#pragma once

#include <cstddef>

namespace zelvo::scan {

// How many workers, files each reads at once, and folders held open, the
// descriptor limit allows.
struct Limits {
    size_t workers;
    size_t files;
    size_t folders;
};
// Raises the soft limit to the hard one first.
Limits plan_descriptors(size_t jobs);

}  // namespace zelvo::scan
