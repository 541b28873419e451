// The kernels behind crc32_update, each usable alone so that each can be
// checked against zlib; and the folding constants, worked out from the
// polynomial by the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo::engine::crc32_kernels {

// The polynomial with the coefficient of x^d in bit 31 - d, x^32 implied: the
// order in which the bytes hold the message, lowest bit first.
inline constexpr uint32_t polynomial = 0xEDB88320;

// x^n mod P, in that reflected order. Only the compiler runs it, so a kernel
// built for other instructions emits no copy of it.
consteval uint32_t x_to_the(unsigned n) {
    uint32_t r = 0x80000000;  // x^0
    for (unsigned i = 0; i < n; i++) {
        r = (r & 1) != 0 ? (r >> 1) ^ polynomial : r >> 1;
    }
    return r;
}

// A multiplier for a 64-bit half of a folded block: x^n mod P moved to bits
// 32..63, where a carry-less multiply with a half in the same order needs it.
// Such a product comes out one power of x short, so callers ask for n - 1.
consteval uint64_t multiplier(unsigned n) { return uint64_t{x_to_the(n)} << 32; }

// zlib's crc32_z, for any length; no bytes, even at a null pointer, leave the
// CRC as it was.
uint32_t portable(uint32_t crc, const uint8_t *p, size_t n);

#if defined(__x86_64__)
// 16-byte blocks folded with PCLMULQDQ (needs pclmul and sse4.1); below 64
// bytes, and for the last 16 and the tail, zlib. Same value as portable.
uint32_t pclmul(uint32_t crc, const uint8_t *p, size_t n);
// The same four 64-byte blocks at a time with VPCLMULQDQ (needs vpclmulqdq
// and avx512f, and pclmul); below 256 bytes, zlib.
uint32_t vpclmul(uint32_t crc, const uint8_t *p, size_t n);
#endif

// Whether this processor runs pclmul, and vpclmul.
bool has_pclmul();
bool has_vpclmul();

}  // namespace zelvo::engine::crc32_kernels
