// Eight chains in 256-bit registers. Built with -mavx2 and reached only through
// the dispatch in kernels.cpp; it uses no inline function or template of a
// shared header, since a copy emitted here holds AVX2 instructions and the
// linker might keep it for the whole program.
#if defined(__x86_64__)

#include <immintrin.h>

#include "core/md5_steps.hpp"
#include "engine/compress.hpp"

namespace zelvo::engine {
namespace {

constexpr size_t width = 8;

// x is the word the previous step wrote: each function reaches it last, so
// the rest is computed while that step still runs.
struct Avx2 {
    using V = __m256i;
    static V add(V x, V y) { return _mm256_add_epi32(x, y); }
    static V set1(uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }
    template <int s>
    static V rotl(V x) {
        return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
    }
    static V f(V x, V y, V z) {
        return _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)));
    }
    static V g(V x, V y, V z) {
        return _mm256_or_si256(_mm256_and_si256(x, z), _mm256_andnot_si256(z, y));
    }
    static V h(V x, V y, V z) { return _mm256_xor_si256(x, _mm256_xor_si256(y, z)); }
    static V i(V x, V y, V z) {
        const V not_z = _mm256_xor_si256(z, _mm256_set1_epi32(-1));
        return _mm256_xor_si256(y, _mm256_or_si256(x, not_z));
    }
};

// Eight rows of eight words, one row per lane, become eight vectors of one word
// from every lane: out[j] holds word j of rows 0 to 7.
inline void transpose8(const __m256i *row, __m256i *out) {
    __m256i t[8];
    for (size_t p = 0; p < 4; p++) {
        t[2 * p] = _mm256_unpacklo_epi32(row[2 * p], row[2 * p + 1]);
        t[2 * p + 1] = _mm256_unpackhi_epi32(row[2 * p], row[2 * p + 1]);
    }
    // u[q][k]: words k and k + 4 of rows 4q to 4q + 3.
    __m256i u[2][4];
    for (size_t q = 0; q < 2; q++) {
        const __m256i *tq = t + 4 * q;
        u[q][0] = _mm256_unpacklo_epi64(tq[0], tq[2]);
        u[q][1] = _mm256_unpackhi_epi64(tq[0], tq[2]);
        u[q][2] = _mm256_unpacklo_epi64(tq[1], tq[3]);
        u[q][3] = _mm256_unpackhi_epi64(tq[1], tq[3]);
    }
    for (size_t k = 0; k < 4; k++) {
        out[k] = _mm256_permute2x128_si256(u[0][k], u[1][k], 0x20);
        out[k + 4] = _mm256_permute2x128_si256(u[0][k], u[1][k], 0x31);
    }
}

}  // namespace

void compress_avx2(LaneState &state, const uint8_t *const *src, const size_t *step, size_t blocks) {
    const uint32_t *constants = Md5Steps<Avx2>::opaque_constants();
    __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i *>(state.a));
    __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i *>(state.b));
    __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i *>(state.c));
    __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i *>(state.d));
    for (size_t k = 0; k < blocks; k++) {
        __m256i low[width];
        __m256i high[width];
        for (size_t lane = 0; lane < width; lane++) {
            const uint8_t *block = src[lane] + k * step[lane];
            low[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
            high[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 32));
        }
        __m256i m[16];
        transpose8(low, m);
        transpose8(high, m + 8);
        Md5Steps<Avx2>::block(a, b, c, d, m, constants);
    }
    _mm256_store_si256(reinterpret_cast<__m256i *>(state.a), a);
    _mm256_store_si256(reinterpret_cast<__m256i *>(state.b), b);
    _mm256_store_si256(reinterpret_cast<__m256i *>(state.c), c);
    _mm256_store_si256(reinterpret_cast<__m256i *>(state.d), d);
}

}  // namespace zelvo::engine

#endif
