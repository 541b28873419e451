// CRC-32 by folding four 64-byte accumulators with VPCLMULQDQ, each of them
// four of crc32_pclmul.cpp's 16-byte blocks side by side. Built with
// -mavx512f -mvpclmulqdq -mpclmul and reached only through the dispatch in crc32.cpp;
// it uses no inline function or template of a shared header, since a copy
// emitted here holds those instructions and the linker might keep it for the
// whole program.
#if defined(__x86_64__)

#include <immintrin.h>
#include <zlib.h>

#include "engine/crc32_kernels.hpp"

namespace zelvo::engine::crc32_kernels {
namespace {

// As in crc32_pclmul.cpp: the low half of a block moves F + 64 bits, the high
// half F, each multiplier a power of x less for the product's shift.
__m128i fold_by(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
__m512i fold4_by(uint64_t low, uint64_t high) {
    const auto l = static_cast<long long>(low);
    const auto h = static_cast<long long>(high);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

// Sixteen blocks ahead (2048 bits): x^2111 and x^2047.
constexpr uint64_t by2048_low = multiplier(2048 + 64 - 1);
constexpr uint64_t by2048_high = multiplier(2048 - 1);
// Four blocks ahead (512 bits): x^575 and x^511.
constexpr uint64_t by512_low = multiplier(512 + 64 - 1);
constexpr uint64_t by512_high = multiplier(512 - 1);
// One block ahead (128 bits): x^191 and x^127.
constexpr uint64_t by128_low = multiplier(128 + 64 - 1);
constexpr uint64_t by128_high = multiplier(128 - 1);

__m512i advance(__m512i a, __m512i by, __m512i next) {
    const __m512i low = _mm512_clmulepi64_epi128(a, by, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(a, by, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // low ^ high ^ next
}

__m128i advance(__m128i a, __m128i by, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(a, by, 0x00);
    const __m128i high = _mm_clmulepi64_si128(a, by, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__m512i load(const uint8_t *p) { return _mm512_loadu_si512(p); }
__m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

}  // namespace

uint32_t vpclmul(uint32_t crc, const uint8_t *p, size_t n) {
    if (n < 256) {
        return portable(crc, p, n);
    }
    const __m512i by2048 = fold4_by(by2048_low, by2048_high);
    const __m512i by512 = fold4_by(by512_low, by512_high);
    const __m128i by128 = fold_by(by128_low, by128_high);
    // zlib's register, inverted at the start, is the same as those bits added
    // to the first four bytes with a register of zero.
    const uint32_t inverted = ~crc;
    const __m512i start = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(inverted));
    __m512i a0 = _mm512_xor_si512(load(p), start);
    __m512i a1 = load(p + 64);
    __m512i a2 = load(p + 128);
    __m512i a3 = load(p + 192);
    p += 256;
    n -= 256;
    while (n >= 256) {
        a0 = advance(a0, by2048, load(p));
        a1 = advance(a1, by2048, load(p + 64));
        a2 = advance(a2, by2048, load(p + 128));
        a3 = advance(a3, by2048, load(p + 192));
        p += 256;
        n -= 256;
    }
    __m512i a = advance(advance(advance(a0, by512, a1), by512, a2), by512, a3);
    while (n >= 64) {
        a = advance(a, by512, load(p));
        p += 64;
        n -= 64;
    }
    // Its four blocks, the first of them earliest in the bytes.
    alignas(64) uint8_t blocks[64];
    _mm512_store_si512(blocks, a);
    __m128i b = load16(blocks);
    for (size_t i = 16; i < 64; i += 16) {
        b = advance(b, by128, load16(blocks + i));
    }
    while (n >= 16) {
        b = advance(b, by128, load16(p));
        p += 16;
        n -= 16;
    }
    // As in crc32_pclmul.cpp, the 16 bytes left stand for all before them.
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), b);
    const uLong so_far = crc32_z(0xffffffffUL, rest, sizeof rest);
    return static_cast<uint32_t>(crc32_z(so_far, p, n));
}

}  // namespace zelvo::engine::crc32_kernels

#endif
