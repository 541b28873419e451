// The state of chains side by side and the kernels' compress functions over
// it, each in its own file because the SIMD ones are built for instructions
// that the rest of the program must not assume.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo::engine {

inline constexpr size_t max_lanes = 16;

// The chaining words of up to max_lanes chains, one row per word.
struct alignas(64) LaneState {
    uint32_t a[max_lanes];
    uint32_t b[max_lanes];
    uint32_t c[max_lanes];
    uint32_t d[max_lanes];
};

// Compresses `blocks` 64-byte blocks into each of the kernel's lanes: lane i's
// k-th block starts at src[i] + k * step[i]; a step of 0 repeats one block, as
// a fill does. Every lane below the kernel's width must have a valid src;
// lanes at or above it are neither read nor written.
using CompressLanes = void (*)(LaneState &state, const uint8_t *const *src, const size_t *step,
                               size_t blocks);

void compress_scalar(LaneState &state, const uint8_t *const *src, const size_t *step,
                     size_t blocks);
#if defined(__x86_64__)
void compress_avx2(LaneState &state, const uint8_t *const *src, const size_t *step, size_t blocks);
void compress_avx512(LaneState &state, const uint8_t *const *src, const size_t *step,
                     size_t blocks);
#endif

}  // namespace zelvo::engine
