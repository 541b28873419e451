// The kernels' compress functions, each in its own file because the SIMD ones
// are built for instructions that the rest of the program must not assume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kernels.hpp"

namespace zelvo::engine {

void compress_scalar(LaneState &state, const uint8_t *const *src, const size_t *step,
                     size_t blocks);
#if defined(__x86_64__)
void compress_avx2(LaneState &state, const uint8_t *const *src, const size_t *step, size_t blocks);
void compress_avx512(LaneState &state, const uint8_t *const *src, const size_t *step,
                     size_t blocks);
#endif

}  // namespace zelvo::engine
