// What the processor offers the SIMD kernels, asked once: the MD5 lanes and
// the CRC-32 both choose by it.
#pragma once

namespace zelvo::engine {

struct Cpu {
    bool avx2 = false;
    bool avx512 = false;   // F and VL
    bool pclmul = false;   // with SSE4.1
    bool vpclmul = false;  // with AVX-512 F, and pclmul
};

const Cpu &cpu();

}  // namespace zelvo::engine
