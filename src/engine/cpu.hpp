// What the processor offers the SIMD kernels, asked once: the MD5 lanes and
// the CRC-32 both choose by it. And how many processors the threads have.
#pragma once

#include <cstddef>

namespace zelvo::engine {

struct Cpu {
    bool avx2 = false;
    bool avx512 = false;   // F and VL
    bool pclmul = false;   // with SSE4.1
    bool vpclmul = false;  // with AVX-512 F, and pclmul
};

const Cpu &cpu();

// The processors this thread may run on (its affinity), at least one: the
// threads worth starting to run side by side.
size_t processors();

}  // namespace zelvo::engine
