// The unit of this layer's reads.
#pragma once

#include <cstddef>

namespace zelvo::archive {

// Archives are read from their files, and their members handed on, in
// blocks of this size: a reader's memory, whatever the members' sizes.
inline constexpr size_t block_size = size_t{64} << 10;

}  // namespace zelvo::archive
