// OpenSSL's MD5 as the fuzz targets' oracle.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string hex(const uint8_t *digest, size_t n) {
    std::string s;
    // Two hex digits and the NUL that snprintf writes.
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        s += two;
    }
    return s;
}

// Digest of `head`, followed by `fill_count` copies of `fill`.
inline std::string openssl_md5(const uint8_t *head, size_t head_size, uint64_t fill_count = 0,
                               uint8_t fill = 0) {
    // Shared by all calls and refilled in each, since fill may differ from the last call's; two
    // threads must not be in here at once.
    static uint8_t run[1 << 16];
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        abort();
    }
    EVP_DigestUpdate(ctx, head, head_size);
    for (size_t i = 0; i < sizeof run; i++) {
        run[i] = fill;
    }
    // Feeds the fill in runs of at most 65536 bytes, so its length costs no memory: 100000 goes in
    // as 65536, then 34464.
    while (fill_count != 0) {
        const uint64_t n = fill_count < sizeof run ? fill_count : sizeof run;
        EVP_DigestUpdate(ctx, run, n);
        fill_count -= n;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    // len is 16 for MD5; the rest of digest is never written.
    return hex(digest, len);
}
