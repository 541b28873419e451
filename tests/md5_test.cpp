/*
 * Checks the MD5 functions in core/md5.hpp against fixed vectors and against digests from
 * oracle_md5 and Oracle. Small helpers run the same message through MD5_Init, a series of
 * MD5_Update calls and one MD5_Final, each cutting it differently, and return the digest as hex so
 * that the results compare as strings. Other tests look into the context itself, at its raw bytes
 * or at count_lo and count_hi, since a wrong state there need not show in a digest.
 */
#include "core/md5.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "support.hpp"

namespace {

// Ends the context's use: MD5_Final also wipes it, so it needs MD5_Init before another message.
std::string finish(md5_context &ctx) {
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    return model::hex(digest);
}

std::string in_one_call(std::span<const uint8_t> m) {
    md5_context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, m.data(), m.size());
    return finish(ctx);
}

// The piece size must not be 0, or the loop would never advance. An empty message skips the loop,
// so its digest comes from MD5_Init and MD5_Final alone.
std::string in_pieces(std::span<const uint8_t> m, size_t piece) {
    md5_context ctx;
    MD5_Init(&ctx);
    for (size_t i = 0; i < m.size(); i += piece) {
        MD5_Update(&ctx, m.data() + i, std::min(piece, m.size() - i));
    }
    return finish(ctx);
}

std::string in_random_splits(std::span<const uint8_t> m, uint32_t seed) {
    std::mt19937 rng(seed);
    md5_context ctx;
    MD5_Init(&ctx);
    size_t i = 0;
    while (i < m.size()) {
        // Mostly short pieces, sometimes long ones, so both the buffered and
        // the in-place paths are taken at every alignment.
        const size_t limit = rng() % 4 == 0 ? 5000 : 70;
        // The draw runs from 0 to limit inclusive, so empty feeds turn up among the others; the
        // cap keeps the last piece inside the message.
        const size_t n = std::min<size_t>(rng() % (limit + 1), m.size() - i);
        MD5_Update(&ctx, m.data() + i, n);
        i += n;
    }
    return finish(ctx);
}

void expect_all_ways(std::span<const uint8_t> m, const std::string &expected) {
    SCOPED_TRACE("length " + std::to_string(m.size()));
    EXPECT_EQ(in_one_call(m), expected);
    EXPECT_EQ(in_pieces(m, 1), expected);
    // Seeding with the length makes the same cuts on every run, so a failure can be repeated.
    EXPECT_EQ(in_random_splits(m, static_cast<uint32_t>(m.size())), expected);
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char *message;
        const char *digest;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &v : vectors) {
        expect_all_ways(text_bytes(v.message), v.digest);
    }
}

TEST(Md5, LengthsAroundBlockAndBufferEdgesMatchOpenssl) {
    std::vector<size_t> lengths;
    // Padding takes at least 9 bytes, a 0x80 and the 8-byte length: 55 bytes still close in one
    // block, 56 need a second, and 119 and 120 repeat that edge one block later.
    for (size_t n = 0; n <= 130; n++) {
        lengths.push_back(n);
    }
    for (const size_t n : std::initializer_list<size_t>{4095, 4096, 4097, 8191, 8192, 8193}) {
        lengths.push_back(n);
    }
    std::mt19937 rng(1321);
    for (int i = 0; i < 20; i++) {
        lengths.push_back(rng() % 200000);
    }
    for (const size_t n : lengths) {
        const Bytes m = random_bytes(n, static_cast<uint32_t>(n) * 7919u);
        expect_all_ways(m, oracle_md5(m));
    }
}

TEST(Md5, FixedPieceSizesMatchOneCall) {
    const Bytes m = random_bytes(20000, 5);
    const std::string expected = oracle_md5(m);
    // Pieces of 64 stay on block boundaries, while 63 and 65 shift by one byte each time and so
    // pass through every offset in a block.
    for (const size_t piece : std::initializer_list<size_t>{1, 63, 64, 65, 4096}) {
        EXPECT_EQ(in_pieces(m, piece), expected) << "pieces of " << piece;
    }
}

TEST(Md5, FeedingNothingChangesNothing) {
    const Bytes m = random_bytes(300, 9);
    // Zeroed first because memcmp below reads the whole struct, including buffer bytes that no
    // feed has written yet.
    md5_context ctx{};
    MD5_Init(&ctx);
    size_t fed = 0;
    for (const size_t cut : std::initializer_list<size_t>{0, 1, 63, 64, 100, 300}) {
        // Everything up to the cut, then an empty feed: the context stays byte for byte.
        MD5_Update(&ctx, m.data() + fed, cut - fed);
        fed = cut;
        md5_context before;
        std::memcpy(&before, &ctx, sizeof ctx);
        // At the last cut this pointer is one past the end of the message: valid to form, but not
        // to read.
        MD5_Update(&ctx, m.data() + cut, 0);
        EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << "after " << cut << " bytes";
    }
    EXPECT_EQ(finish(ctx), oracle_md5(m));
}

TEST(Md5, ContextIsWipedByFinal) {
    for (const size_t n : std::initializer_list<size_t>{0, 3, 64, 1000}) {
        const Bytes m = random_bytes(n, 11);
        md5_context ctx;
        // A nonzero pattern first, so that a byte which no call writes shows up instead of passing
        // as zero by luck.
        std::memset(&ctx, 0xa5, sizeof ctx);
        MD5_Init(&ctx);
        MD5_Update(&ctx, m.data(), m.size());
        uint8_t digest[16];
        MD5_Final(digest, &ctx);
        const md5_context zero{};
        EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0) << n << " bytes";
    }
}

// Chains handed on at a block boundary, to MD5_Blocks or to SIMD lanes, go on
// from a, b, c and d alone: a block that MD5_Update completed must be in them
// already, not waiting in the buffer, however the pieces fell.
TEST(Md5, CompletedBlocksAreInTheChainAtOnce) {
    // One block for MD5_Update, two for MD5_Blocks and a 5-byte tail, 197 bytes in all.
    const Bytes m = random_bytes(64 + 128 + 5, 13);
    const std::vector<std::vector<size_t>> splits = {{64}, {10, 54}, {1, 63}, {63, 1}, {30, 30, 4}};
    for (const std::vector<size_t> &pieces : splits) {
        md5_context ctx;
        MD5_Init(&ctx);
        size_t fed = 0;
        for (const size_t n : pieces) {
            MD5_Update(&ctx, m.data() + fed, n);
            fed += n;
        }
        SCOPED_TRACE(::testing::PrintToString(pieces));
        ASSERT_EQ(fed, 64u);
        // MD5_Blocks is given a count of blocks, MD5_Account one of bytes: 2 * 64 = 128. The
        // length that closes the digest must cover these bytes too.
        MD5_Blocks(&ctx, m.data() + 64, 2);
        MD5_Account(&ctx, 128);
        MD5_Update(&ctx, m.data() + 192, 5);
        EXPECT_EQ(finish(ctx), oracle_md5(m));
    }
}

// Past 2^29 bytes the byte count carries into count_hi; the length block must
// still hold the full bit count.
TEST(Md5, MessagesPastTheCountCarry) {
    constexpr uint64_t carry = uint64_t{1} << 29;
    {
        // Many moderate feeds, the carry happening inside one of them.
        const Bytes zeros(MiB, 0);
        md5_context ctx;
        MD5_Init(&ctx);
        Oracle o;
        const uint64_t total = carry + zeros.size() + 7;
        MD5_Update(&ctx, zeros.data(), 7);
        o.update({zeros.data(), 7});
        // Starting at 7, 513 feeds of a MiB end exactly at total; the 512th crosses 2^29, and one
        // more leaves a MiB and 7 bytes in count_lo.
        for (uint64_t fed = 7; fed < total; fed += zeros.size()) {
            MD5_Update(&ctx, zeros.data(), zeros.size());
            o.update(zeros);
        }
        EXPECT_EQ(ctx.count_hi, 1u);
        EXPECT_EQ(ctx.count_lo, zeros.size() + 7);
        EXPECT_EQ(finish(ctx), o.hex());
    }
    {
        // One feed longer than 2^29 bytes, after a ragged start.
        const uint64_t size = carry + 100;
        auto *big = static_cast<uint8_t *>(calloc(size, 1));
        ASSERT_NE(big, nullptr);
        // A nonzero last byte among zeros makes the digest depend on where the long feed ends.
        big[size - 1] = 0x5a;
        md5_context ctx;
        MD5_Init(&ctx);
        Oracle o;
        MD5_Update(&ctx, big, 3);
        o.update({big, 3});
        MD5_Update(&ctx, big + 3, size - 3);
        o.update({big + 3, size - 3});
        EXPECT_EQ(ctx.count_hi, 1u);
        EXPECT_EQ(ctx.count_lo, 100u);
        EXPECT_EQ(finish(ctx), o.hex());
        free(big);
    }
}

}  // namespace
