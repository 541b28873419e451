// MD5's 64 steps over a vector of lanes. Ops is a struct in an unnamed namespace
// of the including file, so each instantiation stays inside the one file that is
// built for its instructions and the linker cannot pick it for another.
#pragma once

#include <cstdint>

namespace zelvo::engine {

// Ops provides V, add(V, V), set1(uint32_t), rotl<s>(V) and f, g, h, i(V, V, V).
template <class Ops>
struct Md5Steps {
    using V = typename Ops::V;

    // m + k + w is ready before the previous step ends; only f waits for it.
    template <V (*f)(V, V, V), int s, uint32_t k>
    static inline void step(V &w, V x, V y, V z, V m) {
        const V early = Ops::add(Ops::add(w, m), Ops::set1(k));
        w = Ops::add(Ops::template rotl<s>(Ops::add(early, f(x, y, z))), x);
    }

    // Compresses one block of message words m[0..15] into a, b, c and d.
    static inline void block(V &a, V &b, V &c, V &d, const V *m) {
        const V a0 = a;
        const V b0 = b;
        const V c0 = c;
        const V d0 = d;
        // Round 1
        step<Ops::f, 7, 0xd76aa478>(a, b, c, d, m[0]);
        step<Ops::f, 12, 0xe8c7b756>(d, a, b, c, m[1]);
        step<Ops::f, 17, 0x242070db>(c, d, a, b, m[2]);
        step<Ops::f, 22, 0xc1bdceee>(b, c, d, a, m[3]);
        step<Ops::f, 7, 0xf57c0faf>(a, b, c, d, m[4]);
        step<Ops::f, 12, 0x4787c62a>(d, a, b, c, m[5]);
        step<Ops::f, 17, 0xa8304613>(c, d, a, b, m[6]);
        step<Ops::f, 22, 0xfd469501>(b, c, d, a, m[7]);
        step<Ops::f, 7, 0x698098d8>(a, b, c, d, m[8]);
        step<Ops::f, 12, 0x8b44f7af>(d, a, b, c, m[9]);
        step<Ops::f, 17, 0xffff5bb1>(c, d, a, b, m[10]);
        step<Ops::f, 22, 0x895cd7be>(b, c, d, a, m[11]);
        step<Ops::f, 7, 0x6b901122>(a, b, c, d, m[12]);
        step<Ops::f, 12, 0xfd987193>(d, a, b, c, m[13]);
        step<Ops::f, 17, 0xa679438e>(c, d, a, b, m[14]);
        step<Ops::f, 22, 0x49b40821>(b, c, d, a, m[15]);
        // Round 2
        step<Ops::g, 5, 0xf61e2562>(a, b, c, d, m[1]);
        step<Ops::g, 9, 0xc040b340>(d, a, b, c, m[6]);
        step<Ops::g, 14, 0x265e5a51>(c, d, a, b, m[11]);
        step<Ops::g, 20, 0xe9b6c7aa>(b, c, d, a, m[0]);
        step<Ops::g, 5, 0xd62f105d>(a, b, c, d, m[5]);
        step<Ops::g, 9, 0x02441453>(d, a, b, c, m[10]);
        step<Ops::g, 14, 0xd8a1e681>(c, d, a, b, m[15]);
        step<Ops::g, 20, 0xe7d3fbc8>(b, c, d, a, m[4]);
        step<Ops::g, 5, 0x21e1cde6>(a, b, c, d, m[9]);
        step<Ops::g, 9, 0xc33707d6>(d, a, b, c, m[14]);
        step<Ops::g, 14, 0xf4d50d87>(c, d, a, b, m[3]);
        step<Ops::g, 20, 0x455a14ed>(b, c, d, a, m[8]);
        step<Ops::g, 5, 0xa9e3e905>(a, b, c, d, m[13]);
        step<Ops::g, 9, 0xfcefa3f8>(d, a, b, c, m[2]);
        step<Ops::g, 14, 0x676f02d9>(c, d, a, b, m[7]);
        step<Ops::g, 20, 0x8d2a4c8a>(b, c, d, a, m[12]);
        // Round 3
        step<Ops::h, 4, 0xfffa3942>(a, b, c, d, m[5]);
        step<Ops::h, 11, 0x8771f681>(d, a, b, c, m[8]);
        step<Ops::h, 16, 0x6d9d6122>(c, d, a, b, m[11]);
        step<Ops::h, 23, 0xfde5380c>(b, c, d, a, m[14]);
        step<Ops::h, 4, 0xa4beea44>(a, b, c, d, m[1]);
        step<Ops::h, 11, 0x4bdecfa9>(d, a, b, c, m[4]);
        step<Ops::h, 16, 0xf6bb4b60>(c, d, a, b, m[7]);
        step<Ops::h, 23, 0xbebfbc70>(b, c, d, a, m[10]);
        step<Ops::h, 4, 0x289b7ec6>(a, b, c, d, m[13]);
        step<Ops::h, 11, 0xeaa127fa>(d, a, b, c, m[0]);
        step<Ops::h, 16, 0xd4ef3085>(c, d, a, b, m[3]);
        step<Ops::h, 23, 0x04881d05>(b, c, d, a, m[6]);
        step<Ops::h, 4, 0xd9d4d039>(a, b, c, d, m[9]);
        step<Ops::h, 11, 0xe6db99e5>(d, a, b, c, m[12]);
        step<Ops::h, 16, 0x1fa27cf8>(c, d, a, b, m[15]);
        step<Ops::h, 23, 0xc4ac5665>(b, c, d, a, m[2]);
        // Round 4
        step<Ops::i, 6, 0xf4292244>(a, b, c, d, m[0]);
        step<Ops::i, 10, 0x432aff97>(d, a, b, c, m[7]);
        step<Ops::i, 15, 0xab9423a7>(c, d, a, b, m[14]);
        step<Ops::i, 21, 0xfc93a039>(b, c, d, a, m[5]);
        step<Ops::i, 6, 0x655b59c3>(a, b, c, d, m[12]);
        step<Ops::i, 10, 0x8f0ccc92>(d, a, b, c, m[3]);
        step<Ops::i, 15, 0xffeff47d>(c, d, a, b, m[10]);
        step<Ops::i, 21, 0x85845dd1>(b, c, d, a, m[1]);
        step<Ops::i, 6, 0x6fa87e4f>(a, b, c, d, m[8]);
        step<Ops::i, 10, 0xfe2ce6e0>(d, a, b, c, m[15]);
        step<Ops::i, 15, 0xa3014314>(c, d, a, b, m[6]);
        step<Ops::i, 21, 0x4e0811a1>(b, c, d, a, m[13]);
        step<Ops::i, 6, 0xf7537e82>(a, b, c, d, m[4]);
        step<Ops::i, 10, 0xbd3af235>(d, a, b, c, m[11]);
        step<Ops::i, 15, 0x2ad7d2bb>(c, d, a, b, m[2]);
        step<Ops::i, 21, 0xeb86d391>(b, c, d, a, m[9]);
        a = Ops::add(a, a0);
        b = Ops::add(b, b0);
        c = Ops::add(c, c0);
        d = Ops::add(d, d0);
    }
};

}  // namespace zelvo::engine
