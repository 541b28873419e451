// CRC-32 by folding: built with -mpclmul -msse4.1 and reached only through
// the dispatch in crc32.cpp; it uses no inline function or template of a
// shared header, since a copy emitted here holds those instructions and the
// linker might keep it for the whole program.
//
// The bytes read so far are one polynomial, and only its remainder mod P
// matters; four 16-byte accumulators hold a polynomial of that remainder. A
// block A followed by F bits of data is worth A * x^F, which becomes two
// 64x32-bit carry-less products with constants x^k mod P: an accumulator
// moves F bits ahead and the next block is added to it. Whatever is left at
// the end is 16 bytes whose CRC zlib gives.
#if defined(__x86_64__)

#include <immintrin.h>
#include <zlib.h>

#include "engine/crc32_kernels.hpp"

namespace zelvo::engine::crc32_kernels {
namespace {

// The low 64 bits of a block hold its higher powers, x^64..x^127: moving the
// block F bits ahead moves them F + 64, the high 64 bits F; each multiplier is
// a power less for the product's shift.
__m128i fold_by(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Four blocks ahead (512 bits): x^575 and x^511.
constexpr uint64_t by512_low = multiplier(512 + 64 - 1);
constexpr uint64_t by512_high = multiplier(512 - 1);
// One block ahead (128 bits): x^191 and x^127.
constexpr uint64_t by128_low = multiplier(128 + 64 - 1);
constexpr uint64_t by128_high = multiplier(128 - 1);

__m128i advance(__m128i a, __m128i by, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(a, by, 0x00);
    const __m128i high = _mm_clmulepi64_si128(a, by, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

}  // namespace

uint32_t pclmul(uint32_t crc, const uint8_t *p, size_t n) {
    if (n < 64) {
        return portable(crc, p, n);
    }
    const __m128i by512 = fold_by(by512_low, by512_high);
    const __m128i by128 = fold_by(by128_low, by128_high);
    // zlib's register, inverted at the start, is the same as those bits added
    // to the first four bytes with a register of zero.
    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i a1 = load(p + 16);
    __m128i a2 = load(p + 32);
    __m128i a3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = advance(a0, by512, load(p));
        a1 = advance(a1, by512, load(p + 16));
        a2 = advance(a2, by512, load(p + 32));
        a3 = advance(a3, by512, load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i a = advance(advance(advance(a0, by128, a1), by128, a2), by128, a3);
    while (n >= 16) {
        a = advance(a, by128, load(p));
        p += 16;
        n -= 16;
    }
    // The 16 bytes left have the remainder of all before them; zlib's CRC of
    // them from a register of zero (its start value inverted) is the CRC so far.
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), a);
    const uLong so_far = crc32_z(0xffffffffUL, rest, sizeof rest);
    return static_cast<uint32_t>(crc32_z(so_far, p, n));
}

}  // namespace zelvo::engine::crc32_kernels

#endif
