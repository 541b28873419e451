// Streaming MD5 (RFC 1321): reset, feed any number of times, finish.
#pragma once

#include <cstdint>

struct md5_context {
    uint32_t count_lo;  // bytes fed, modulo 2^29
    uint32_t count_hi;  // bytes fed, divided by 2^29
    uint32_t a, b, c, d;
    uint8_t buffer[64];  // the incomplete block: count_lo % 64 bytes in use
};

void MD5_Init(md5_context *ctx);
void MD5_Update(md5_context *ctx, const void *data, uint64_t size);
// For chains whose whole blocks are compressed elsewhere (in SIMD lanes, say):
// MD5_Blocks compresses whole 64-byte blocks into a, b, c and d without
// counting them; MD5_Account adds bytes to the length without compressing.
void MD5_Blocks(md5_context *ctx, const void *data, uint64_t blocks);
void MD5_Account(md5_context *ctx, uint64_t size);
// Writes the 16-byte digest and wipes the context; MD5_Init it before reuse.
void MD5_Final(uint8_t *result, md5_context *ctx);
