/*
 * Calls the five hashers directly, in the test's own process, and compares their text with digests
 * that the model or the oracle works out from the same bytes. Two tables drive the window and
 * header tests: a row gives a file's size and the stretch expected to be hashed, the file is
 * written to a temporary directory, and call() turns the hasher's answer into an optional. The
 * other tests cover what carries over between calls: a kept digest must match the file at hand,
 * and after zelvo_run_begin() the hashers must keep meeting one version of one file. Failures that
 * end the process are checked in death tests, whose child process takes the exit.
 */
#include "cli/hashers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

using Hasher = const char *(*)(const char *);

// A null answer becomes nullopt, meaning that the method prints no line. Other text is copied into
// the string, so two results can be held side by side whatever later calls do with the returned
// pointer.
std::optional<std::string> call(Hasher h, const std::filesystem::path &p) {
    const char *text = h(p.c_str());
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// The bytes [begin, end) of content, then fill bytes up to pad_to.
std::string expected_md5(const Bytes &content, size_t begin, size_t end, size_t pad_to,
                         uint8_t fill) {
    // A pad_to of 0 adds nothing, since the stream is never shorter than that.
    return model::digest({"", begin, end, pad_to, fill}, content);
}

TEST(HashStr, TwoLowercaseDigitsPerByte) {
    // 0x00 and 0x0a fail if a leading zero is dropped, 0xff and 0xab if the digits are uppercase.
    const uint8_t digest[16] = {0x00, 0x0a, 0xff, 0x10, 0xab, 0x01, 0x02, 0x03,
                                0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xcd, 0xef};
    EXPECT_STREQ(hash_str(digest), "000aff10ab010203040506070809cdef");
}

// Where line is false the hasher must return null, and begin, end and pad_to are not read.
struct WindowCase {
    const char *method;
    Hasher hasher;
    size_t size;
    bool line;
    size_t begin, end, pad_to;  // the stream: file[begin, end), zero bytes up to pad_to
};

// Sizes sit just below, at and just above each limit. SNES fills to 8 MiB and Genesis to 6 MiB,
// and a file already that long is hashed whole with no fill. Lynx skips 64 bytes and hashes at
// most 512: 64 bytes leave nothing and give no line, 65 leave one byte, and 5000 stop at 576.
const WindowCase window_cases[] = {
    {"plain", zelvo_hash_generic, 0, false, 0, 0, 0},
    {"plain", zelvo_hash_generic, 1, true, 0, 1, 0},
    {"plain", zelvo_hash_generic, 4095, true, 0, 4095, 0},
    {"plain", zelvo_hash_generic, 4096, true, 0, 4096, 0},
    {"plain", zelvo_hash_generic, 4097, true, 0, 4097, 0},
    {"plain", zelvo_hash_generic, 8193, true, 0, 8193, 0},
    {"SNES", zelvo_hash_snes, 0, false, 0, 0, 0},
    {"SNES", zelvo_hash_snes, 1, true, 0, 1, 8 * MiB},
    {"SNES", zelvo_hash_snes, 8 * MiB - 1, true, 0, 8 * MiB - 1, 8 * MiB},
    {"SNES", zelvo_hash_snes, 8 * MiB, true, 0, 8 * MiB, 0},
    {"SNES", zelvo_hash_snes, 8 * MiB + 1, true, 0, 8 * MiB + 1, 0},
    {"Genesis", zelvo_hash_genesis, 0, false, 0, 0, 0},
    {"Genesis", zelvo_hash_genesis, 4097, true, 0, 4097, 6 * MiB},
    {"Genesis", zelvo_hash_genesis, 6 * MiB - 1, true, 0, 6 * MiB - 1, 6 * MiB},
    {"Genesis", zelvo_hash_genesis, 6 * MiB, true, 0, 6 * MiB, 0},
    {"Genesis", zelvo_hash_genesis, 6 * MiB + 1, true, 0, 6 * MiB + 1, 0},
    {"Lynx", zelvo_hash_lynx, 0, false, 0, 0, 0},
    {"Lynx", zelvo_hash_lynx, 63, false, 0, 0, 0},
    {"Lynx", zelvo_hash_lynx, 64, false, 0, 0, 0},
    {"Lynx", zelvo_hash_lynx, 65, true, 64, 65, 0},
    {"Lynx", zelvo_hash_lynx, 100, true, 64, 100, 0},
    {"Lynx", zelvo_hash_lynx, 575, true, 64, 575, 0},
    {"Lynx", zelvo_hash_lynx, 576, true, 64, 576, 0},
    {"Lynx", zelvo_hash_lynx, 5000, true, 64, 576, 0},
};

TEST(Hashers, WindowsAndZeroFillAtEverySizeEdge) {
    TempDir dir;
    for (const WindowCase &c : window_cases) {
        SCOPED_TRACE(std::string(c.method) + ", " + std::to_string(c.size) + " bytes");
        const Bytes content = random_bytes(c.size, static_cast<uint32_t>(c.size));
        const auto path = dir.write("image", content);
        const auto got = call(c.hasher, path);
        if (!c.line) {
            EXPECT_EQ(got, std::nullopt);
            continue;
        }
        // An empty optional compares unequal to a string, so an unexpected null fails here without
        // being dereferenced.
        EXPECT_EQ(got, expected_md5(content, c.begin, c.end, c.pad_to, 0x00));
    }
}

TEST(Hashers, PaddedOnDiskAndTrimmedImagesShareTheSnesHash) {
    TempDir dir;
    const Bytes trimmed = random_bytes(3 * MiB + 17, 77);
    Bytes padded = trimmed;
    padded.resize(8 * MiB, 0x00);
    const auto a = dir.write("trimmed.sfc", trimmed);
    const auto b = dir.write("padded.sfc", padded);
    const auto snes_a = call(zelvo_hash_snes, a);
    // Two empty optionals would compare equal, so a value is required before the two files are
    // compared.
    ASSERT_TRUE(snes_a.has_value());
    EXPECT_EQ(snes_a, call(zelvo_hash_snes, b));
    EXPECT_EQ(snes_a, oracle_md5(padded));
    // The plain hash adds no fill, so the 5 MiB or so of extra zeros must change it.
    EXPECT_NE(call(zelvo_hash_generic, a), call(zelvo_hash_generic, b));
}

// Past the program's readability check a path that cannot be looked at is a
// failure, never a method that does not apply.
TEST(HashersDeathTest, MissingFileEndsTheRun) {
    for (const Hasher h :
         {zelvo_hash_generic, zelvo_hash_snes, zelvo_hash_genesis, zelvo_hash_lynx}) {
        // The first four hashers fail under the name zelvo_eval_md5(), while the NES one reports
        // under its own. The anchors make the pattern cover the whole of stderr.
        EXPECT_EXIT(h("/nonexistent/zelvohash/image.sfc"), testing::ExitedWithCode(1),
                    "^zelvo_eval_md5\\(\\): No such file or directory\n$");
    }
    EXPECT_EXIT(zelvo_hash_nes("/nonexistent/zelvohash/image.nes"), testing::ExitedWithCode(1),
                "^zelvo_hash_nes\\(\\): No such file or directory\n$");
}

TEST(Hashers, NoRegularFileGivesNoLine) {
    TempDir dir;
    for (const Hasher h : {zelvo_hash_generic, zelvo_hash_snes, zelvo_hash_genesis, zelvo_hash_lynx,
                           zelvo_hash_nes}) {
        EXPECT_EQ(h(dir.path().c_str()), nullptr);
        // This device never reaches an end of file, so a hasher that tried to read it through
        // would not return.
        EXPECT_EQ(h("/dev/zero"), nullptr);
    }
}

// The digest after a whole file is kept for the next whole-file method; it
// must never answer for another file or another version of the same one.
TEST(Hashers, SharedReadNeverAnswersForAnotherFile) {
    TempDir dir;
    const Bytes a = random_bytes(5000, 1);
    const Bytes b = random_bytes(5000, 2);
    const auto pa = dir.write("a.sfc", a);
    const auto pb = dir.write("b.sfc", b);
    // Times that lie in an earlier clock tick let the read be kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The order matters: a is read first, then b must not receive a's digest, then a is asked for
    // again after b.
    EXPECT_EQ(call(zelvo_hash_snes, pa), expected_md5(a, 0, a.size(), 8 * MiB, 0));
    EXPECT_EQ(call(zelvo_hash_generic, pb), oracle_md5(b));
    EXPECT_EQ(call(zelvo_hash_generic, pa), oracle_md5(a));
    // Rewritten in place, same size, at once: read afresh.
    for (int round = 0; round < 20; round++) {
        // Seeds 10 to 29 differ from those of a and b, and the size stays 5000, so the size alone
        // cannot reveal the rewrite.
        const Bytes v = random_bytes(5000, static_cast<uint32_t>(10 + round));
        dir.write("a.sfc", v);
        ASSERT_EQ(call(zelvo_hash_generic, pa), oracle_md5(v)) << round;
        // Follows the plain hash of the same version, so a digest shared between the two must
        // still get the fill up to 6 MiB.
        ASSERT_EQ(call(zelvo_hash_genesis, pa), expected_md5(v, 0, v.size(), 6 * MiB, 0)) << round;
    }
}

// Within a run every hasher must meet the version that the first look found:
// another file, the same file rewritten, or a file where there was none.
TEST(HashersDeathTest, ARunHoldsOneVersion) {
    TempDir dir;
    const auto a = dir.write("a.sfc", random_bytes(5000, 1));
    const auto b = dir.write("b.sfc", random_bytes(5000, 2));
    fs::create_directory(dir.path() / "folder");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a rewrite moves the times
    const std::string changed = "^zelvo_eval_md5\\(\\): the file changed while it was read\n$";
    // The block runs in a child process, so the run it begins does not reach the later cases or
    // the calls at the end of the test.
    EXPECT_EXIT(
        {
            zelvo_run_begin();
            (void)zelvo_hash_snes(a.c_str());
            (void)zelvo_hash_generic(b.c_str());
        },
        testing::ExitedWithCode(1), changed);
    // The child's rewrite of a.sfc stays on disk, unlike its memory. What follows must therefore
    // not count on the bytes of seed 1.
    EXPECT_EXIT(
        {
            zelvo_run_begin();
            (void)zelvo_hash_generic(a.c_str());
            dir.write("a.sfc", random_bytes(5000, 3));
            (void)zelvo_hash_genesis(a.c_str());
        },
        testing::ExitedWithCode(1), changed);
    // The first look finds a directory, which gives no line but still fixes what the run saw, so a
    // regular file afterwards counts as a change.
    EXPECT_EXIT(
        {
            zelvo_run_begin();
            (void)zelvo_hash_generic((dir.path() / "folder").c_str());
            (void)zelvo_hash_generic(a.c_str());
        },
        testing::ExitedWithCode(1), changed);
    // Each call outside a run is a run of its own.
    EXPECT_TRUE(call(zelvo_hash_generic, a).has_value());
    // If the call before had left its version of a in force, this one would end the test process.
    EXPECT_TRUE(call(zelvo_hash_generic, b).has_value());
}

// b4, b6 and b7 are the header bytes at those offsets. begin may lie past the end of the file.
struct NesCase {
    const char *what;
    const char *magic;
    uint8_t b4, b6, b7;
    size_t size;  // whole file, header included
    bool line;
    size_t begin;   // where the hashed data starts
    size_t length;  // the stream's length; 0: from begin to the end of the file, no fill
};

// Byte 4 counts banks, with 0 read as 256, and is rounded up to a power of two: 3 gives 4, 129
// gives 256. The mapper joins the high nibbles of bytes 7 and 6, so 0x30 and 0x50 make 0x35, which
// is 53. Mappers 53, 198 and 228 take the count as it stands, and there 0 means the rest of the
// file. Bit 0x04 of byte 6 moves the start from 16 to 32; 0x0b sets the other low bits and must
// leave it at 16.
const NesCase nes_cases[] = {
    {"15 bytes with the magic", "NES\x1a", 1, 0, 0, 15, false, 0, 0},
    {"wrong magic", "NES\x1b", 1, 0, 0, 16 + bank, false, 0, 0},
    {"lowercase magic", "nes\x1a", 1, 0, 0, 16 + bank, false, 0, 0},
    {"header alone, 1 bank", "NES\x1a", 1, 0x00, 0x00, 16, true, 16, bank},
    {"header alone, 1 bank, trainer", "NES\x1a", 1, 0x04, 0x00, 16, true, 32, bank},
    {"48 bytes, trainer skips 16 to 31", "NES\x1a", 1, 0x04, 0x00, 48, true, 32, bank},
    {"1 bank of data", "NES\x1a", 1, 0x00, 0x00, 16 + bank, true, 16, bank},
    {"3 banks round to 4", "NES\x1a", 3, 0x00, 0x00, 16 + 3 * bank, true, 16, 4 * bank},
    {"5 banks round to 8", "NES\x1a", 5, 0x00, 0x00, 16 + 100, true, 16, 8 * bank},
    {"129 banks round to 256", "NES\x1a", 129, 0x10, 0x00, 16 + 100, true, 16, 256 * bank},
    {"byte 4 = 0 means 256", "NES\x1a", 0, 0x00, 0x00, 16 + 100, true, 16, 256 * bank},
    {"byte 4 = 255 rounds to 256", "NES\x1a", 255, 0x00, 0x00, 16 + 100, true, 16, 256 * bank},
    {"low nibbles of 6 and 7 unused", "NES\x1a", 3, 0x0b, 0x0f, 16 + 100, true, 16, 4 * bank},
    {"data longer than the banks", "NES\x1a", 2, 0x00, 0x00, 16 + 5 * bank + 3, true, 16, 2 * bank},
    {"mapper 53 unrounded", "NES\x1a", 3, 0x50, 0x30, 16 + 3 * bank + 9, true, 16, 3 * bank},
    {"mapper 53 with trainer", "NES\x1a", 3, 0x54, 0x30, 16 + 2 * bank, true, 32, 3 * bank},
    {"mapper 198 unrounded", "NES\x1a", 20, 0x60, 0xc0, 16 + 100, true, 16, 20 * bank},
    {"mapper 228 unrounded", "NES\x1a", 255, 0x40, 0xe0, 16 + 100, true, 16, 255 * bank},
    {"mapper 0x35 needs both nibbles", "NES\x1a", 3, 0x50, 0x00, 16 + 100, true, 16, 4 * bank},
    {"mapper 228, zero banks, data", "NES\x1a", 0, 0x40, 0xe0, 16 + 1000, true, 16, 0},
    {"mapper 53, zero banks, trainer", "NES\x1a", 0, 0x54, 0x30, 16 + 1000, true, 32, 0},
    {"mapper 198, zero banks, header alone", "NES\x1a", 0, 0x60, 0xc0, 16, true, 16, 0},
    {"mapper 228, zero banks, trainer past the end", "NES\x1a", 0, 0x44, 0xe0, 24, true, 32, 0},
};

TEST(Hashers, NesHeaderCases) {
    TempDir dir;
    for (const NesCase &c : nes_cases) {
        SCOPED_TRACE(c.what);
        // Adding b4 to the seed gives rows of equal size but different bank counts different
        // seeds.
        Bytes file = random_bytes(c.size, static_cast<uint32_t>(c.size) + c.b4);
        const uint8_t header[8] = {static_cast<uint8_t>(c.magic[0]),
                                   static_cast<uint8_t>(c.magic[1]),
                                   static_cast<uint8_t>(c.magic[2]),
                                   static_cast<uint8_t>(c.magic[3]),
                                   c.b4,
                                   0,
                                   c.b6,
                                   c.b7};
        // The limit keeps the copy inside a file of under eight bytes; the shortest row has 15.
        std::copy(header, header + std::min<size_t>(8, c.size), file.begin());
        const auto path = dir.write("game.nes", file);
        const auto got = call(zelvo_hash_nes, path);
        if (!c.line) {
            EXPECT_EQ(got, std::nullopt);
            continue;
        }
        // With a 24-byte file and a start of 32, begin becomes 24 and the stream is empty, not a
        // range running backwards.
        const size_t begin = std::min(c.begin, file.size());
        // The end is counted from the unclamped start. For 48 bytes with a trainer and one bank,
        // the stream is bytes 32 to 47, then 0xff up to one bank. With data longer than the banks,
        // it stops at 16 + 2 * bank.
        const size_t end = c.length == 0 ? file.size() : std::min(file.size(), c.begin + c.length);
        EXPECT_EQ(got, expected_md5(file, begin, end, c.length, 0xff));
    }
}

}  // namespace
