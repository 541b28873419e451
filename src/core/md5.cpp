/*
 * Computes MD5 digests incrementally over input that arrives in pieces of any size. The context
 * carries the four state words, a byte count and a partly filled block from call to call. Updates
 * top up that block first, compress whole blocks straight from the caller's memory and keep the
 * tail; finishing adds the padding and bit length. MD5_Init has to come first, since nothing else
 * sets the starting state.
 */
#include "core/md5.hpp"

#include <bit>
#include <cstring>

#include "core/md5_steps.hpp"

namespace {

// MD5's steps over one 32-bit lane: the same body as the SIMD kernels'.
struct Scalar {
    using V = uint32_t;
    static V add(V x, V y) { return x + y; }
    static V set1(uint32_t v) { return v; }
    template <int s>
    static V rotl(V x) {
        return std::rotl(x, s);
    }
    // F and G are RFC 1321's selection functions rewritten with one operation fewer.
    static V f(V x, V y, V z) { return z ^ (x & (y ^ z)); }
    // Takes x's bit where z is set and y's bit elsewhere.
    static V g(V x, V y, V z) { return y ^ (z & (x ^ y)); }
    static V h(V x, V y, V z) { return x ^ y ^ z; }
    static V i(V x, V y, V z) { return y ^ (x | ~z); }
};
using Steps = zelvo::Md5Steps<Scalar>;

// The message words of a block, least significant byte first, read in place.
struct Words {
    const uint8_t *block;
    uint32_t operator[](size_t n) const {
        const uint8_t *p = block + 4 * n;
        if constexpr (std::endian::native == std::endian::little) {
            uint32_t v;
            // Copying through memcpy lets the block start at any address, aligned or not.
            std::memcpy(&v, p, sizeof v);
            return v;
        } else {
            return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                   uint32_t{p[3]} << 24;
        }
    }
};

// Compresses size bytes (a non-zero multiple of 64) and returns the position behind them.
const uint8_t *MD5_body(md5_context *ctx, const uint8_t *block, uint64_t size) {
    uint32_t a = ctx->a;
    uint32_t b = ctx->b;
    uint32_t c = ctx->c;
    uint32_t d = ctx->d;
    do {
        // The constants in sight: a scalar step takes them as immediates.
        Steps::block(a, b, c, d, Words{block}, Steps::constants);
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
    // The masked sum is smaller than before exactly when it passed 2^29: 0x1ffffff0 plus 0x20
    // leaves 0x10 and carries one.
    if (ctx->count_lo < saved) {
        ctx->count_hi++;
    }
    ctx->count_hi += static_cast<uint32_t>(size >> 29);
}

void MD5_Blocks(md5_context *ctx, const void *data, uint64_t blocks) {
    // MD5_body tests its size after the first block, so zero blocks must not reach it.
    if (blocks != 0) {
        MD5_body(ctx, static_cast<const uint8_t *>(data), blocks * 64);
    }
}

void MD5_Update(md5_context *ctx, const void *data, uint64_t size) {
    // The buffer's fill is taken from the old count, so it is saved before MD5_Account moves it.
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
    // The length needs 8 bytes. A tail of 55 leaves exactly 8 after the 0x80 byte; a tail of 56
    // leaves 7, so the padding spills into a second block.
    uint32_t free = 64 - used;
    if (free < 8) {
        std::memset(&ctx->buffer[used], 0, free);
        MD5_body(ctx, ctx->buffer, 64);
        used = 0;
        free = 64;
    }
    std::memset(&ctx->buffer[used], 0, free - 8);

    // Turns bytes into bits without overflow, as the count is below 2^29; count_hi, in units of
    // 2^29 bytes, already is the high word of the bit length.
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
