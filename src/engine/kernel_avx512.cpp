// Sixteen chains in 512-bit registers (AVX-512 F and VL). Built with those
// instructions and reached only through the dispatch in kernels.cpp; it uses
// no inline function or template of a shared header, since a copy emitted here
// holds AVX-512 instructions and the linker might keep it for the whole program.
#if defined(__x86_64__)

// GCC 12 takes the headers' deliberately undefined vectors (in shuffles whose
// every element is then written) for uninitialised ones.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "core/md5_steps.hpp"
#include "engine/compress.hpp"

namespace zelvo::engine {
namespace {

constexpr size_t width = 16;

// F, G, H and I each in one ternary-logic instruction; the immediate is the
// truth table over x = 0xf0, y = 0xcc, z = 0xaa.
struct Avx512 {
    using V = __m512i;
    static V add(V x, V y) { return _mm512_add_epi32(x, y); }
    static V set1(uint32_t k) { return _mm512_set1_epi32(static_cast<int>(k)); }
    template <int s>
    static V rotl(V x) {
        return _mm512_rol_epi32(x, s);
    }
    static V f(V x, V y, V z) { return _mm512_ternarylogic_epi32(x, y, z, 0xca); }
    static V g(V x, V y, V z) { return _mm512_ternarylogic_epi32(x, y, z, 0xe4); }
    static V h(V x, V y, V z) { return _mm512_ternarylogic_epi32(x, y, z, 0x96); }
    static V i(V x, V y, V z) { return _mm512_ternarylogic_epi32(x, y, z, 0x39); }
};

// Sixteen rows of sixteen words, one row per lane, become sixteen vectors of
// one word from every lane: out[j] holds word j of rows 0 to 15.
inline void transpose16(const __m512i *row, __m512i *out) {
    __m512i t[16];
    for (size_t p = 0; p < 8; p++) {
        t[2 * p] = _mm512_unpacklo_epi32(row[2 * p], row[2 * p + 1]);
        t[2 * p + 1] = _mm512_unpackhi_epi32(row[2 * p], row[2 * p + 1]);
    }
    // u[q][k]: words k, k + 4, k + 8 and k + 12 of rows 4q to 4q + 3, one per
    // 128-bit quarter.
    __m512i u[4][4];
    for (size_t q = 0; q < 4; q++) {
        const __m512i *tq = t + 4 * q;
        u[q][0] = _mm512_unpacklo_epi64(tq[0], tq[2]);
        u[q][1] = _mm512_unpackhi_epi64(tq[0], tq[2]);
        u[q][2] = _mm512_unpacklo_epi64(tq[1], tq[3]);
        u[q][3] = _mm512_unpackhi_epi64(tq[1], tq[3]);
    }
    for (size_t k = 0; k < 4; k++) {
        // Quarters 0 and 2, then 1 and 3, of rows 0-3 beside those of rows 4-7
        // (and 8-11 beside 12-15); the second shuffle puts one word in all four.
        const __m512i even01 = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0x88);
        const __m512i odd01 = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0xdd);
        const __m512i even23 = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0x88);
        const __m512i odd23 = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0xdd);
        out[k] = _mm512_shuffle_i32x4(even01, even23, 0x88);
        out[k + 8] = _mm512_shuffle_i32x4(even01, even23, 0xdd);
        out[k + 4] = _mm512_shuffle_i32x4(odd01, odd23, 0x88);
        out[k + 12] = _mm512_shuffle_i32x4(odd01, odd23, 0xdd);
    }
}

}  // namespace

void compress_avx512(LaneState &state, const uint8_t *const *src, const size_t *step,
                     size_t blocks) {
    const uint32_t *constants = Md5Steps<Avx512>::opaque_constants();
    __m512i a = _mm512_load_si512(state.a);
    __m512i b = _mm512_load_si512(state.b);
    __m512i c = _mm512_load_si512(state.c);
    __m512i d = _mm512_load_si512(state.d);
    // The next block's words are loaded and transposed before this block's
    // steps, so that the shuffles overlap the steps' chain instead of waiting
    // for it; the last block reads itself again as its "next".
    const auto words = [&](size_t k, __m512i *out) {
        __m512i row[width];
        for (size_t lane = 0; lane < width; lane++) {
            row[lane] = _mm512_loadu_si512(src[lane] + k * step[lane]);
        }
        transpose16(row, out);
    };
    __m512i m[16];
    if (blocks != 0) {
        words(0, m);
    }
    for (size_t k = 0; k < blocks; k++) {
        __m512i next[16];
        words(k + 1 < blocks ? k + 1 : k, next);
        Md5Steps<Avx512>::block(a, b, c, d, m, constants);
        for (size_t j = 0; j < 16; j++) {
            m[j] = next[j];
        }
    }
    _mm512_store_si512(state.a, a);
    _mm512_store_si512(state.b, b);
    _mm512_store_si512(state.c, c);
    _mm512_store_si512(state.d, d);
}

}  // namespace zelvo::engine

#endif
