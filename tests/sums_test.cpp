// The sums taken beside an image's digests: of the whole image, and of what
// follows its header, found by the built-in rows or by a rule file. The
// expected values are OpenSSL's digests and zlib's CRC-32 of the bytes the
// test cuts out itself.
#include "scan/sums/sums.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support.hpp"

namespace {

using namespace zelvo::scan::sums;
using namespace std::string_view_literals;

std::string oracle(const EVP_MD *md, std::span<const uint8_t> bytes) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1) {
        ADD_FAILURE() << "OpenSSL refused a digest";
    }
    return model::hex({digest, length});
}

uint32_t oracle_crc(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

template <size_t N>
std::string hex_of(const std::optional<std::array<uint8_t, N>> &digest) {
    return digest ? model::hex(*digest) : "none";
}

// Random bytes with `prefix` over their start.
Bytes image_of(std::string_view prefix, size_t size, uint32_t seed) {
    Bytes b = random_bytes(size, seed);
    std::copy_n(prefix.begin(), std::min(prefix.size(), size), b.begin());
    return b;
}

struct Expected {
    std::string header;
    uint64_t skip;
    uint64_t end = to_eof;
};

struct Outcome {
    Set whole;
    std::optional<Headerless> headerless;
};

Outcome sum(const Bytes &image, Wanted wanted, size_t chunk, bool size_known) {
    if (size_known) {
        wanted.size = image.size();
    }
    Sums sums(wanted);
    for (size_t at = 0; at < image.size(); at += chunk) {
        sums.bytes(std::span(image).subspan(at, std::min(chunk, image.size() - at)));
    }
    sums.finish();
    return {sums.whole(), sums.headerless()};
}

void expect_whole(const Outcome &o, const Bytes &image, const Wanted &w) {
    EXPECT_EQ(o.whole.size, image.size());
    EXPECT_EQ(o.whole.crc32, w.crc32 ? std::optional(oracle_crc(image)) : std::nullopt);
    EXPECT_EQ(hex_of(o.whole.md5), "none");
    EXPECT_EQ(hex_of(o.whole.sha1), w.sha1 ? oracle(EVP_sha1(), image) : "none");
    EXPECT_EQ(hex_of(o.whole.sha256), w.sha256 ? oracle(EVP_sha256(), image) : "none");
}

void expect_headerless(const Outcome &o, const Bytes &image, const Wanted &w,
                       const std::optional<Expected> &e) {
    if (!e) {
        EXPECT_FALSE(o.headerless) << "found " << o.headerless->header;
        return;
    }
    ASSERT_TRUE(o.headerless);
    const Headerless &h = *o.headerless;
    EXPECT_EQ(h.header, e->header);
    EXPECT_EQ(h.skip, e->skip);
    const auto slice = std::span(image).subspan(
        e->skip, static_cast<size_t>(std::min<uint64_t>(e->end, image.size()) - e->skip));
    EXPECT_EQ(h.sums.size, slice.size());
    EXPECT_EQ(hex_of(h.sums.md5), oracle(EVP_md5(), slice));
    EXPECT_EQ(h.sums.crc32, oracle_crc(slice));
    EXPECT_EQ(hex_of(h.sums.sha1), w.headerless_sha1 ? oracle(EVP_sha1(), slice) : "none");
    EXPECT_EQ(hex_of(h.sums.sha256), w.headerless_sha256 ? oracle(EVP_sha256(), slice) : "none");
}

constexpr size_t KiB = 1024;
// Pieces that split every header, and a read's worth.
constexpr size_t chunks[] = {1, 7, 64 * KiB};

struct BuiltinCase {
    const char *name;
    std::string_view prefix;
    size_t size;
    std::optional<Expected> expected;
};

// Each built-in row at a size its images have, split anywhere, with the size
// known before the bytes or only after them; and images they leave alone.
TEST(Sums, BuiltInHeadersAreLeftOutHoweverTheBytesCome) {
    const BuiltinCase cases[] = {
        {"game.nes", "NES\x1a\x02\x01"sv, 16 + 32 * KiB, Expected{"iNES", 16}},
        {"disk.fds", "FDS\x1a\x01"sv, 16 + 65536, Expected{"FDS", 16}},
        {"game.lnx", "LYNX\0\x02"sv, 64 + 128 * KiB, Expected{"Lynx", 64}},
        {"game.a78",
         "\x01"
         "ATARI7800"sv,
         128 + 64 * KiB, Expected{"Atari 7800", 128}},
        {"GAME.SMC", ""sv, 512 + 256 * KiB, Expected{"copier", 512}},
        {"game.fig", ""sv, 512 + 8 * KiB, Expected{"copier", 512}},
        // The copier's size, but no SNES name; a SNES name, no copier's size.
        {"game.bin", ""sv, 512 + 256 * KiB, std::nullopt},
        {"game.sfc", ""sv, 256 * KiB, std::nullopt},
        // The signature, but nothing after the header or not all of it.
        {"short.nes", "NES\x1a"sv, 12, std::nullopt},
        {"bare.nes", "NES\x1a"sv, 16, std::nullopt},
        {"plain.nes", "NES\x1b"sv, 16 + 32 * KiB, std::nullopt},
    };
    Wanted w;
    w.crc32 = w.sha1 = w.sha256 = w.headerless = w.headerless_sha1 = w.headerless_sha256 = true;
    uint32_t seed = 1;
    for (const BuiltinCase &c : cases) {
        const Bytes image = image_of(c.prefix, c.size, seed++);
        w.name = c.name;
        for (const size_t chunk : chunks) {
            for (const bool size_known : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(chunk) +
                             (size_known ? ", size known" : ", size unknown"));
                const Outcome o = sum(image, w, chunk, size_known);
                expect_whole(o, image, w);
                expect_headerless(o, image, w, c.expected);
            }
        }
    }
}

// Only what is asked for is taken; the headerless MD5 and CRC-32 always.
TEST(Sums, OnlyWhatIsWantedIsTaken) {
    const Bytes image = image_of("NES\x1a", 16 + 16 * KiB, 7);
    for (const int mask : {0, 1, 2, 4, 7, 8, 16, 31}) {
        Wanted w;
        w.crc32 = (mask & 1) != 0;
        w.sha1 = (mask & 2) != 0;
        w.sha256 = (mask & 4) != 0;
        w.headerless_sha1 = (mask & 8) != 0;
        w.headerless_sha256 = (mask & 16) != 0;
        w.name = "a.nes";
        for (const bool headerless : {false, true}) {
            SCOPED_TRACE(std::to_string(mask) + (headerless ? " with headerless" : ""));
            w.headerless = headerless;
            const Outcome o = sum(image, w, 4096, true);
            expect_whole(o, image, w);
            expect_headerless(o, image, w,
                              headerless ? std::optional(Expected{"iNES", 16}) : std::nullopt);
        }
    }
}

// A size given in advance is what the header was told by: bytes of another
// size leave no headerless sums, only the whole's.
TEST(Sums, AnImageOfAnotherSizeThanAnnouncedHasNoHeaderlessSums) {
    const Bytes image = image_of("", 512 + 8 * KiB, 9);
    Wanted w;
    w.crc32 = w.headerless = true;
    w.name = "a.sfc";
    for (const uint64_t announced : {image.size() - 1024, image.size() + 1024}) {
        w.size = announced;
        Sums sums(w);
        sums.bytes(image);
        sums.finish();
        EXPECT_EQ(sums.whole().crc32, oracle_crc(image));
        EXPECT_FALSE(sums.headerless());
    }
}

std::string detector(const std::string &rules) {
    return "<?xml version=\"1.0\"?>\n<detector>\n  <name>Test</name>\n"
           "  <author>zelvohash</author>\n  <version>1.0</version>\n" +
           rules + "</detector>\n";
}

RuleSet loaded(const std::string &file_name, const std::string &xml,
               std::string *warning = nullptr) {
    RuleSet set;
    std::string error;
    std::string said;
    EXPECT_TRUE(load_rules(file_name, text_bytes(xml), set, error, said)) << error;
    if (warning != nullptr) {
        *warning = said;
    } else {
        EXPECT_EQ(said, "");
    }
    return set;
}

struct RuleCase {
    const char *what;
    std::string rules;
    const char *name;
    Bytes image;
    std::optional<Expected> expected;
};

Bytes with_bytes(Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
}

// The rules of one file, judged on images they take and images they leave.
TEST(Sums, RuleFilesTellTheHeader) {
    const std::string nes =
        "<rule start_offset=\"10\" end_offset=\"EOF\" operation=\"none\">"
        "<data offset=\"0\" value=\"4E45531A\" result=\"true\"/></rule>";
    const std::string masks =
        "<rule start_offset=\"10\"><and offset=\"7\" mask=\"0C\" value=\"08\"/>"
        "<or offset=\"8\" mask=\"80\" value=\"FF\"/><xor offset=\"9\" mask=\"ff\" value=\"00\"/>"
        "</rule>";
    const std::string sizes =
        "<rule start_offset=\"200\"><data offset=\"0\" value=\"AA\"/><file size=\"8200\"/></rule>"
        "<rule start_offset=\"100\"><data offset=\"0\" value=\"AA\"/>"
        "<file size=\"PO2\" result=\"false\"/></rule>"
        "<rule start_offset=\"40\"><file size=\"10000\" operator=\"less\"/></rule>"
        "<rule start_offset=\"20\"><file size=\"10000\" operator=\"greater\"/></rule>";
    const std::string unlike =
        "<rule start_offset=\"80\"><data value=\"C0FFEE00\" result=\"false\"/></rule>";
    const std::string far =
        "<rule start_offset=\"2000\"><data offset=\"1000\" value=\"C0DE\"/></rule>";
    const Bytes masked = with_bytes(random_bytes(16 + 8 * KiB, 3), 7, {0x0A, 0x7F, 0xFF});
    const RuleCase cases[] = {
        {"a No-Intro NES rule", nes, "x.bin", image_of("NES\x1a", 16 + 32 * KiB, 1),
         Expected{"No-Intro_NES.xml", 16}},
        {"no NES signature", nes, "x.bin", image_of("NES\x1b", 16 + 32 * KiB, 1), std::nullopt},
        {"the rule file before the built-in row", "<rule start_offset=\"20\"/>", "x.nes",
         image_of("NES\x1a", 16 + 32 * KiB, 1), Expected{"No-Intro_NES.xml", 32}},
        {"and, or, xor all hold", masks, "x.bin", masked, Expected{"No-Intro_NES.xml", 16}},
        {"and fails", masks, "x.bin", with_bytes(masked, 7, {0x04}), std::nullopt},
        {"or fails", masks, "x.bin", with_bytes(masked, 8, {0x3F}), std::nullopt},
        {"xor fails", masks, "x.bin", with_bytes(masked, 9, {0xFE}), std::nullopt},
        {"result false holds", unlike, "x.bin", image_of("\xC0\xFF\xEE\x01", 128 + 4 * KiB, 2),
         Expected{"No-Intro_NES.xml", 128}},
        {"result false fails", unlike, "x.bin", image_of("\xC0\xFF\xEE\x00"sv, 128 + 4 * KiB, 2),
         std::nullopt},
        {"size equal", sizes, "x.bin", image_of("\xAA", 0x8200, 4),
         Expected{"No-Intro_NES.xml", 0x200}},
        {"size not a power of two", sizes, "x.bin", image_of("\xAA", 0x8100, 4),
         Expected{"No-Intro_NES.xml", 0x100}},
        {"size less", sizes, "x.bin", image_of("\xAA", 0x8000, 4),
         Expected{"No-Intro_NES.xml", 0x40}},
        {"size greater", sizes, "x.bin", image_of("\xAA", 0x20000, 4),
         Expected{"No-Intro_NES.xml", 0x20}},
        {"no size holds", sizes, "x.bin", image_of("\xAA", 0x10000, 4), std::nullopt},
        {"an end before the file's", "<rule start_offset=\"10\" end_offset=\"4010\"/>", "x.bin",
         image_of("", 16 + 32 * KiB, 5), Expected{"No-Intro_NES.xml", 16, 0x4010}},
        {"an end past the file's", "<rule start_offset=\"10\" end_offset=\"FFFFFF\"/>", "x.bin",
         image_of("", 16 + 32 * KiB, 5), Expected{"No-Intro_NES.xml", 16, 0xFFFFFF}},
        {"a test and a header past the first bytes", far, "x.bin",
         with_bytes(random_bytes(0x2000 + 4 * KiB, 6), 0x1000, {0xC0, 0xDE}),
         Expected{"No-Intro_NES.xml", 0x2000}},
        {"a test past a short image", far, "x.bin", image_of("", 0x800, 6), std::nullopt},
    };
    Wanted w;
    w.crc32 = w.sha1 = w.sha256 = w.headerless = w.headerless_sha1 = w.headerless_sha256 = true;
    for (const RuleCase &c : cases) {
        const RuleSet set = loaded("/some/where/No-Intro_NES.xml", detector(c.rules));
        const RuleSet *const list[] = {&set};
        w.rules = list;
        w.name = c.name;
        for (const size_t chunk : chunks) {
            for (const bool size_known : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(chunk) +
                             (size_known ? ", size known" : ", size unknown"));
                const Outcome o = sum(c.image, w, chunk, size_known);
                expect_whole(o, c.image, w);
                expect_headerless(o, c.image, w, c.expected);
            }
        }
    }
}

// What no sum here can follow is loaded, so that the rules after it keep
// their place, but never matches, and the load says so once for the file.
TEST(Sums, RulesThatCannotMatchHereAreKeptAndSaidSo) {
    std::string warning;
    const RuleSet set = loaded(
        "No-Intro_N64.xml",
        detector("<rule start_offset=\"0\" operation=\"byteswap\"><data value=\"37\"/></rule>"
                 "<rule start_offset=\"0\" operation=\"wordswap\"/>"
                 "<rule start_offset=\"8\"><data offset=\"10000\" value=\"00\"/></rule>"
                 "<rule start_offset=\"40\"><data value=\"37\"/></rule>"),
        &warning);
    EXPECT_NE(warning.find("No-Intro_N64.xml"), std::string::npos) << warning;
    EXPECT_NE(warning.find("byteswap"), std::string::npos) << warning;
    EXPECT_NE(warning.find("wordswap"), std::string::npos) << warning;
    EXPECT_NE(warning.find("rule 3"), std::string::npos) << warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
    EXPECT_EQ(set.bytes_needed(), 1u);
    const Bytes image = image_of("\x37", 0x40 + 4 * KiB, 8);
    const std::optional<Header> h = set.detect(image, image.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "No-Intro_N64.xml");
    EXPECT_EQ(h->skip, 0x40u);
}

// A file that is no rule file is refused, saying where, and what was loaded
// before stays.
TEST(Sums, MalformedRuleFilesAreRefused) {
    const std::pair<std::string, const char *> cases[] = {
        {"<detector><rule>", "line 1"},
        {"<datafile/>", "<datafile>"},
        {detector("<rule start_offset=\"1G\"/>"), "'1G' is not a hex number"},
        {detector("<rule end_offset=\"-1\"/>"), "'-1' is not a hex number"},
        {detector("<rule><data offset=\"zz\" value=\"00\"/></rule>"), "'zz' is not a hex number"},
        {detector("<rule><data value=\"ABC\"/></rule>"), "'ABC' is not pairs of hex digits"},
        {detector("<rule><data/></rule>"), "no value"},
        {detector("<rule><and value=\"00\" mask=\"0000\"/></rule>"), "not of one length"},
        {detector("<rule><or value=\"00\"/></rule>"), "no mask"},
        {detector("<rule><data value=\"00\" result=\"maybe\"/></rule>"), "'maybe'"},
        {detector("<rule><file size=\"10\" operator=\"near\"/></rule>"), "'near'"},
        {detector("<rule><file size=\"PO2\" operator=\"less\"/></rule>"), "PO2"},
        {detector("<rule><file/></rule>"), "no size"},
        {detector("<rule operation=\"rotate\"/>"), "'rotate' is unknown"},
        {detector("<rule><crc value=\"00\"/></rule>"), "<crc>"},
    };
    RuleSet set = loaded("Good.xml", detector("<rule start_offset=\"10\"/>"));
    for (const auto &[xml, said] : cases) {
        SCOPED_TRACE(xml);
        std::string error;
        std::string warning;
        EXPECT_FALSE(load_rules("dir/Bad.xml", text_bytes(xml), set, error, warning));
        EXPECT_EQ(error.rfind("Bad.xml: line ", 0), 0u) << error;
        EXPECT_NE(error.find(said), std::string::npos) << error;
        EXPECT_EQ(set.name(), "Good.xml");
    }
}

}  // namespace

namespace {

// Each source of headers gives its own cut, and sources that cut alike
// share one: a catalogue takes the cut of the rule file it names.
TEST(Sums, EachSourceCutsOnItsOwn) {
    const Bytes image = image_of("NES\x1a", 16 + 32 * KiB, 11);
    const std::string skip32 =
        "<rule start_offset=\"20\"><data offset=\"0\" value=\"4E45531A\"/></rule>";
    const std::string skip16 =
        "<rule start_offset=\"10\"><data offset=\"0\" value=\"4E45531A\"/></rule>";
    const RuleSet a = loaded("a.xml", detector(skip32));
    const RuleSet b = loaded("b.xml", detector(skip16));
    const RuleSet *const list[] = {&a, &b};
    Wanted w;
    w.headerless = true;
    w.rules = list;
    w.name = "a.nes";
    w.size = image.size();
    Sums sums(w);
    for (size_t at = 0; at < image.size(); at += 4096) {
        sums.bytes(std::span(image).subspan(at, std::min<size_t>(4096, image.size() - at)));
    }
    sums.finish();
    const std::vector<Headerless> &cuts = sums.cuts();
    ASSERT_EQ(cuts.size(), 3u);
    const std::pair<const char *, size_t> expected[] = {{"a.xml", 32}, {"b.xml", 16}, {"iNES", 16}};
    for (size_t i = 0; i < cuts.size(); i++) {
        EXPECT_EQ(cuts[i].header, expected[i].first);
        EXPECT_EQ(cuts[i].source, i);
        EXPECT_EQ(cuts[i].skip, expected[i].second);
        EXPECT_EQ(hex_of(cuts[i].sums.md5),
                  oracle(EVP_md5(), std::span(image).subspan(expected[i].second)));
    }
}

}  // namespace
