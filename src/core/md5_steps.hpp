// MD5's 64 steps, over a vector of lanes or over one word: the SIMD kernels
// and the scalar body share them. Ops is a struct in an unnamed namespace
// of the including file, so each instantiation stays inside the one file that is
// built for its instructions and the linker cannot pick it for another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo {

// Ops provides V, add(V, V), set1(uint32_t), rotl<s>(V) and f, g, h, i(V, V, V).
template <class Ops>
struct Md5Steps {
    using V = typename Ops::V;

    // The steps' additive constants, in step order.
    static constexpr uint32_t constants[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391,
    };

    // The constants through a pointer the optimiser cannot see through: knowing
    // them, GCC builds each in a general register and moves it across (two
    // shuffle-port instructions a step) where a broadcast load costs none.
    static const uint32_t *opaque_constants() {
        const uint32_t *p = constants;
        asm("" : "+r"(p));
        return p;
    }

    // m + k + w is ready before the previous step ends; only f waits for it.
    template <V (*f)(V, V, V), int s, size_t n>
    static inline void step(V &w, V x, V y, V z, V m, const uint32_t *k) {
        const V early = Ops::add(Ops::add(w, m), Ops::set1(k[n]));
        w = Ops::add(Ops::template rotl<s>(Ops::add(early, f(x, y, z))), x);
    }

    // Compresses one block of message words m[0..15] into a, b, c and d; k is
    // opaque_constants(), fetched once outside the caller's loop, or constants
    // where they are best taken as immediates. m is anything indexed by the
    // word's number: vectors of words, or words read in place.
    template <class Words>
    static inline void block(V &a, V &b, V &c, V &d, const Words &m, const uint32_t *k) {
        const V a0 = a;
        const V b0 = b;
        const V c0 = c;
        const V d0 = d;
        // Round 1
        step<Ops::f, 7, 0>(a, b, c, d, m[0], k);
        step<Ops::f, 12, 1>(d, a, b, c, m[1], k);
        step<Ops::f, 17, 2>(c, d, a, b, m[2], k);
        step<Ops::f, 22, 3>(b, c, d, a, m[3], k);
        step<Ops::f, 7, 4>(a, b, c, d, m[4], k);
        step<Ops::f, 12, 5>(d, a, b, c, m[5], k);
        step<Ops::f, 17, 6>(c, d, a, b, m[6], k);
        step<Ops::f, 22, 7>(b, c, d, a, m[7], k);
        step<Ops::f, 7, 8>(a, b, c, d, m[8], k);
        step<Ops::f, 12, 9>(d, a, b, c, m[9], k);
        step<Ops::f, 17, 10>(c, d, a, b, m[10], k);
        step<Ops::f, 22, 11>(b, c, d, a, m[11], k);
        step<Ops::f, 7, 12>(a, b, c, d, m[12], k);
        step<Ops::f, 12, 13>(d, a, b, c, m[13], k);
        step<Ops::f, 17, 14>(c, d, a, b, m[14], k);
        step<Ops::f, 22, 15>(b, c, d, a, m[15], k);
        // Round 2
        step<Ops::g, 5, 16>(a, b, c, d, m[1], k);
        step<Ops::g, 9, 17>(d, a, b, c, m[6], k);
        step<Ops::g, 14, 18>(c, d, a, b, m[11], k);
        step<Ops::g, 20, 19>(b, c, d, a, m[0], k);
        step<Ops::g, 5, 20>(a, b, c, d, m[5], k);
        step<Ops::g, 9, 21>(d, a, b, c, m[10], k);
        step<Ops::g, 14, 22>(c, d, a, b, m[15], k);
        step<Ops::g, 20, 23>(b, c, d, a, m[4], k);
        step<Ops::g, 5, 24>(a, b, c, d, m[9], k);
        step<Ops::g, 9, 25>(d, a, b, c, m[14], k);
        step<Ops::g, 14, 26>(c, d, a, b, m[3], k);
        step<Ops::g, 20, 27>(b, c, d, a, m[8], k);
        step<Ops::g, 5, 28>(a, b, c, d, m[13], k);
        step<Ops::g, 9, 29>(d, a, b, c, m[2], k);
        step<Ops::g, 14, 30>(c, d, a, b, m[7], k);
        step<Ops::g, 20, 31>(b, c, d, a, m[12], k);
        // Round 3
        step<Ops::h, 4, 32>(a, b, c, d, m[5], k);
        step<Ops::h, 11, 33>(d, a, b, c, m[8], k);
        step<Ops::h, 16, 34>(c, d, a, b, m[11], k);
        step<Ops::h, 23, 35>(b, c, d, a, m[14], k);
        step<Ops::h, 4, 36>(a, b, c, d, m[1], k);
        step<Ops::h, 11, 37>(d, a, b, c, m[4], k);
        step<Ops::h, 16, 38>(c, d, a, b, m[7], k);
        step<Ops::h, 23, 39>(b, c, d, a, m[10], k);
        step<Ops::h, 4, 40>(a, b, c, d, m[13], k);
        step<Ops::h, 11, 41>(d, a, b, c, m[0], k);
        step<Ops::h, 16, 42>(c, d, a, b, m[3], k);
        step<Ops::h, 23, 43>(b, c, d, a, m[6], k);
        step<Ops::h, 4, 44>(a, b, c, d, m[9], k);
        step<Ops::h, 11, 45>(d, a, b, c, m[12], k);
        step<Ops::h, 16, 46>(c, d, a, b, m[15], k);
        step<Ops::h, 23, 47>(b, c, d, a, m[2], k);
        // Round 4
        step<Ops::i, 6, 48>(a, b, c, d, m[0], k);
        step<Ops::i, 10, 49>(d, a, b, c, m[7], k);
        step<Ops::i, 15, 50>(c, d, a, b, m[14], k);
        step<Ops::i, 21, 51>(b, c, d, a, m[5], k);
        step<Ops::i, 6, 52>(a, b, c, d, m[12], k);
        step<Ops::i, 10, 53>(d, a, b, c, m[3], k);
        step<Ops::i, 15, 54>(c, d, a, b, m[10], k);
        step<Ops::i, 21, 55>(b, c, d, a, m[1], k);
        step<Ops::i, 6, 56>(a, b, c, d, m[8], k);
        step<Ops::i, 10, 57>(d, a, b, c, m[15], k);
        step<Ops::i, 15, 58>(c, d, a, b, m[6], k);
        step<Ops::i, 21, 59>(b, c, d, a, m[13], k);
        step<Ops::i, 6, 60>(a, b, c, d, m[4], k);
        step<Ops::i, 10, 61>(d, a, b, c, m[11], k);
        step<Ops::i, 15, 62>(c, d, a, b, m[2], k);
        step<Ops::i, 21, 63>(b, c, d, a, m[9], k);
        a = Ops::add(a, a0);
        b = Ops::add(b, b0);
        c = Ops::add(c, c0);
        d = Ops::add(d, d0);
    }
};

}  // namespace zelvo
