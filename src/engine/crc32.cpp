#include "engine/crc32.hpp"

#include <zlib.h>

#include "engine/crc32_kernels.hpp"

namespace zelvo::engine {

namespace crc32_kernels {

uint32_t portable(uint32_t crc, const uint8_t *p, size_t n) {
    // zlib answers a null pointer with its start value, 0, whatever the CRC
    // so far: an empty span would lose it.
    return n == 0 ? crc : static_cast<uint32_t>(crc32_z(crc, p, n));
}

bool has_pclmul() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

bool has_vpclmul() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
           has_pclmul();
#else
    return false;
#endif
}

}  // namespace crc32_kernels

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    // Each kernel from the length where it first measures faster than the
    // one below it (bench/crc32_bench): 256 bytes and 64.
#if defined(__x86_64__)
    if (bytes.size() >= 256 && crc32_kernels::has_vpclmul()) {
        return crc32_kernels::vpclmul(crc, bytes.data(), bytes.size());
    }
    if (bytes.size() >= 64 && crc32_kernels::has_pclmul()) {
        return crc32_kernels::pclmul(crc, bytes.data(), bytes.size());
    }
#endif
    return crc32_kernels::portable(crc, bytes.data(), bytes.size());
}

}  // namespace zelvo::engine
