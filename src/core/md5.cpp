#include "core/md5.hpp"

#include <bit>
#include <cstring>

namespace {

// F and G are RFC 1321's selection functions rewritten with one operation fewer.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Message word n of a block, least significant byte first, read in place.
inline uint32_t word(const uint8_t *block, size_t n) {
    const uint8_t *p = block + 4 * n;
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
}

template <uint32_t (*f)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t &w, uint32_t x, uint32_t y, uint32_t z, uint32_t m, uint32_t k, int s) {
    w += f(x, y, z) + m + k;
    w = std::rotl(w, s) + x;
}

// Compresses size bytes (a non-zero multiple of 64) and returns the position behind them.
const uint8_t *MD5_body(md5_context *ctx, const uint8_t *block, uint64_t size) {
    uint32_t a = ctx->a;
    uint32_t b = ctx->b;
    uint32_t c = ctx->c;
    uint32_t d = ctx->d;
    do {
        const uint32_t a0 = a;
        const uint32_t b0 = b;
        const uint32_t c0 = c;
        const uint32_t d0 = d;

        // Round 1
        step<F>(a, b, c, d, word(block, 0), 0xd76aa478, 7);
        step<F>(d, a, b, c, word(block, 1), 0xe8c7b756, 12);
        step<F>(c, d, a, b, word(block, 2), 0x242070db, 17);
        step<F>(b, c, d, a, word(block, 3), 0xc1bdceee, 22);
        step<F>(a, b, c, d, word(block, 4), 0xf57c0faf, 7);
        step<F>(d, a, b, c, word(block, 5), 0x4787c62a, 12);
        step<F>(c, d, a, b, word(block, 6), 0xa8304613, 17);
        step<F>(b, c, d, a, word(block, 7), 0xfd469501, 22);
        step<F>(a, b, c, d, word(block, 8), 0x698098d8, 7);
        step<F>(d, a, b, c, word(block, 9), 0x8b44f7af, 12);
        step<F>(c, d, a, b, word(block, 10), 0xffff5bb1, 17);
        step<F>(b, c, d, a, word(block, 11), 0x895cd7be, 22);
        step<F>(a, b, c, d, word(block, 12), 0x6b901122, 7);
        step<F>(d, a, b, c, word(block, 13), 0xfd987193, 12);
        step<F>(c, d, a, b, word(block, 14), 0xa679438e, 17);
        step<F>(b, c, d, a, word(block, 15), 0x49b40821, 22);
        // Round 2
        step<G>(a, b, c, d, word(block, 1), 0xf61e2562, 5);
        step<G>(d, a, b, c, word(block, 6), 0xc040b340, 9);
        step<G>(c, d, a, b, word(block, 11), 0x265e5a51, 14);
        step<G>(b, c, d, a, word(block, 0), 0xe9b6c7aa, 20);
        step<G>(a, b, c, d, word(block, 5), 0xd62f105d, 5);
        step<G>(d, a, b, c, word(block, 10), 0x02441453, 9);
        step<G>(c, d, a, b, word(block, 15), 0xd8a1e681, 14);
        step<G>(b, c, d, a, word(block, 4), 0xe7d3fbc8, 20);
        step<G>(a, b, c, d, word(block, 9), 0x21e1cde6, 5);
        step<G>(d, a, b, c, word(block, 14), 0xc33707d6, 9);
        step<G>(c, d, a, b, word(block, 3), 0xf4d50d87, 14);
        step<G>(b, c, d, a, word(block, 8), 0x455a14ed, 20);
        step<G>(a, b, c, d, word(block, 13), 0xa9e3e905, 5);
        step<G>(d, a, b, c, word(block, 2), 0xfcefa3f8, 9);
        step<G>(c, d, a, b, word(block, 7), 0x676f02d9, 14);
        step<G>(b, c, d, a, word(block, 12), 0x8d2a4c8a, 20);
        // Round 3
        step<H>(a, b, c, d, word(block, 5), 0xfffa3942, 4);
        step<H>(d, a, b, c, word(block, 8), 0x8771f681, 11);
        step<H>(c, d, a, b, word(block, 11), 0x6d9d6122, 16);
        step<H>(b, c, d, a, word(block, 14), 0xfde5380c, 23);
        step<H>(a, b, c, d, word(block, 1), 0xa4beea44, 4);
        step<H>(d, a, b, c, word(block, 4), 0x4bdecfa9, 11);
        step<H>(c, d, a, b, word(block, 7), 0xf6bb4b60, 16);
        step<H>(b, c, d, a, word(block, 10), 0xbebfbc70, 23);
        step<H>(a, b, c, d, word(block, 13), 0x289b7ec6, 4);
        step<H>(d, a, b, c, word(block, 0), 0xeaa127fa, 11);
        step<H>(c, d, a, b, word(block, 3), 0xd4ef3085, 16);
        step<H>(b, c, d, a, word(block, 6), 0x04881d05, 23);
        step<H>(a, b, c, d, word(block, 9), 0xd9d4d039, 4);
        step<H>(d, a, b, c, word(block, 12), 0xe6db99e5, 11);
        step<H>(c, d, a, b, word(block, 15), 0x1fa27cf8, 16);
        step<H>(b, c, d, a, word(block, 2), 0xc4ac5665, 23);
        // Round 4
        step<I>(a, b, c, d, word(block, 0), 0xf4292244, 6);
        step<I>(d, a, b, c, word(block, 7), 0x432aff97, 10);
        step<I>(c, d, a, b, word(block, 14), 0xab9423a7, 15);
        step<I>(b, c, d, a, word(block, 5), 0xfc93a039, 21);
        step<I>(a, b, c, d, word(block, 12), 0x655b59c3, 6);
        step<I>(d, a, b, c, word(block, 3), 0x8f0ccc92, 10);
        step<I>(c, d, a, b, word(block, 10), 0xffeff47d, 15);
        step<I>(b, c, d, a, word(block, 1), 0x85845dd1, 21);
        step<I>(a, b, c, d, word(block, 8), 0x6fa87e4f, 6);
        step<I>(d, a, b, c, word(block, 15), 0xfe2ce6e0, 10);
        step<I>(c, d, a, b, word(block, 6), 0xa3014314, 15);
        step<I>(b, c, d, a, word(block, 13), 0x4e0811a1, 21);
        step<I>(a, b, c, d, word(block, 4), 0xf7537e82, 6);
        step<I>(d, a, b, c, word(block, 11), 0xbd3af235, 10);
        step<I>(c, d, a, b, word(block, 2), 0x2ad7d2bb, 15);
        step<I>(b, c, d, a, word(block, 9), 0xeb86d391, 21);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        block += 64;
        size -= 64;
    } while (size != 0);
    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
    return block;
}

void store_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void MD5_Init(md5_context *ctx) {
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->count_lo = 0;
    ctx->count_hi = 0;
}

void MD5_Account(md5_context *ctx, uint64_t size) {
    const uint32_t saved = ctx->count_lo;
    ctx->count_lo = (saved + static_cast<uint32_t>(size)) & 0x1fffffff;
    if (ctx->count_lo < saved) {
        ctx->count_hi++;
    }
    ctx->count_hi += static_cast<uint32_t>(size >> 29);
}

void MD5_Blocks(md5_context *ctx, const void *data, uint64_t blocks) {
    if (blocks != 0) {
        MD5_body(ctx, static_cast<const uint8_t *>(data), blocks * 64);
    }
}

void MD5_Update(md5_context *ctx, const void *data, uint64_t size) {
    const uint32_t saved = ctx->count_lo;
    MD5_Account(ctx, size);
    if (size == 0) {
        return;
    }

    const auto *in = static_cast<const uint8_t *>(data);
    const uint32_t used = saved % 64;
    if (used != 0) {
        const uint32_t free = 64 - used;
        if (size < free) {
            std::memcpy(&ctx->buffer[used], in, size);
            return;
        }
        std::memcpy(&ctx->buffer[used], in, free);
        MD5_body(ctx, ctx->buffer, 64);
        in += free;
        size -= free;
    }
    if (size >= 64) {
        in = MD5_body(ctx, in, size & ~uint64_t{63});
        size &= 63;
    }
    if (size != 0) {
        std::memcpy(ctx->buffer, in, size);
    }
}

void MD5_Final(uint8_t *result, md5_context *ctx) {
    uint32_t used = ctx->count_lo % 64;
    ctx->buffer[used++] = 0x80;
    uint32_t free = 64 - used;
    if (free < 8) {
        std::memset(&ctx->buffer[used], 0, free);
        MD5_body(ctx, ctx->buffer, 64);
        used = 0;
        free = 64;
    }
    std::memset(&ctx->buffer[used], 0, free - 8);

    ctx->count_lo *= 8;
    store_le32(&ctx->buffer[56], ctx->count_lo);
    store_le32(&ctx->buffer[60], ctx->count_hi);
    MD5_body(ctx, ctx->buffer, 64);

    store_le32(&result[0], ctx->a);
    store_le32(&result[4], ctx->b);
    store_le32(&result[8], ctx->c);
    store_le32(&result[12], ctx->d);
    std::memset(ctx, 0, sizeof *ctx);
}
