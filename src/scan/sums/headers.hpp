// The headers that copiers and emulators put in front of an image, which the
// catalogues of those systems leave out of what they list: a few told by
// their signature alone, and the rule files that ROM managers read for the
// rest (a catalogue names its own, <clrmamepro header="No-Intro_NES.xml"/>).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::scan::sums {

inline constexpr uint64_t to_eof = UINT64_MAX;

// The most leading bytes held to tell a header by. Every image of a scan
// would have to hold a test's bytes until they arrive, so a rule that looks
// past these never matches, and loading it says so.
inline constexpr size_t max_leading = size_t{64} * 1024;

struct Header {
    std::string_view name;  // a built-in row's, or its rule set's (valid while the set is)
    uint64_t skip = 0;      // where the image starts
    uint64_t end = to_eof;  // where it ends, exclusive, when not at the end of the file
};

// A test on the file's size, which a member of a stream archive tells only
// once its last byte is read.
struct SizeTest {
    // copier: the size of a SNES image with a copier's 512 bytes in front,
    // a whole number of KiB and a half; no rule file can say that.
    enum class Op : uint8_t { equal, less, greater, power_of_two, copier };
    Op op = Op::equal;
    bool result = true;  // false: the test holds where the comparison does not
    uint64_t value = 0;
    bool holds(uint64_t size) const;
};

// A header that the leading bytes allow, if the size passes its tests.
struct Candidate {
    Header header;
    std::span<const SizeTest> size_tests;  // each must hold
    bool holds(uint64_t size) const;
};

// The headers the leading bytes allow, in the order they win: the first
// whose size tests hold is the image's. Nothing comes after one that asks
// nothing of the size, so with the size known there is one at most.
struct Candidates {
    // Beyond the one that wins outright, only rules that test the size of an
    // image whose size is not yet known add more, and no rule file we know
    // has more than one or two.
    static constexpr size_t capacity = 4;
    std::array<Candidate, capacity> at{};
    size_t count = 0;
    bool settled = false;     // the last one asks nothing of the size
    bool overflowed = false;  // candidates were left out: when none here holds, none is known
    void add(const Candidate &candidate);
};

// The built-in rows: iNES and NES 2.0, FDS, Lynx and Atari 7800 by their
// signatures, and a copier's 512 bytes by the size, for SNES names alone.
inline constexpr size_t builtin_bytes_needed = 10;  // "ATARI7800" at offset 1
// The lengths of the built-in headers: what follows one is that much
// shorter than the image.
inline constexpr uint64_t builtin_skips[] = {16, 64, 128, 512};
bool has_snes_extension(std::string_view file_name);
void builtin_candidates(bool snes_name, std::span<const uint8_t> first_bytes,
                        std::optional<uint64_t> size, Candidates &out);
std::optional<Header> builtin_header(std::string_view file_name,
                                     std::span<const uint8_t> first_bytes, uint64_t size);

// A header-skipper rule file: the first of its rules whose tests all hold
// gives the header. `first_bytes` are the image's first bytes_needed() bytes,
// or all of it when shorter.
class RuleSet {
  public:
    // The file's base name, as catalogues name it.
    const std::string &name() const { return name_; }
    size_t bytes_needed() const { return bytes_needed_; }
    std::optional<Header> detect(std::span<const uint8_t> first_bytes, uint64_t size) const;
    void candidates(std::span<const uint8_t> first_bytes, std::optional<uint64_t> size,
                    Candidates &out) const;

  private:
    class Reader;
    friend bool load_rules(std::string_view file_name, std::span<const uint8_t> xml, RuleSet &out,
                           std::string &error, std::string &warning, std::string_view label);

    struct ByteTest {
        enum class Op : uint8_t { data, bit_or, bit_xor, bit_and };
        Op op = Op::data;
        bool result = true;
        uint64_t offset = 0;
        size_t value = 0;  // where the value, then the mask, start in bytes_
        size_t length = 0;
        bool holds(std::span<const uint8_t> first_bytes, const uint8_t *pool) const;
    };
    struct Rule {
        uint64_t skip = 0;
        uint64_t end = to_eof;
        bool never = false;  // an operation not supported, or a test past max_leading
        size_t byte_tests = 0, byte_count = 0;
        size_t size_tests = 0, size_count = 0;
    };

    std::string name_;
    std::vector<Rule> rules_;
    std::vector<ByteTest> byte_tests_;
    std::vector<SizeTest> size_tests_;
    std::vector<uint8_t> bytes_;  // the tests' values and masks
    size_t bytes_needed_ = 0;
};

// Reads a rule file into `out`. False, with `error` saying where and why,
// when it cannot be read as one; `out` is then as it was. Rules that never
// match here leave one message for the file in `warning` (else empty).
// Messages begin with `label`, or the file's base name when it is empty.
bool load_rules(std::string_view file_name, std::span<const uint8_t> xml, RuleSet &out,
                std::string &error, std::string &warning, std::string_view label = {});

}  // namespace zelvo::scan::sums
