// The sums that catalogues list beside an image's MD5, taken in the same
// read: CRC-32, SHA-1 and SHA-256 of the whole image, and, for the systems
// whose catalogues list images without the header in front, every sum of
// what follows the header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/md5.hpp"
#include "engine/image.hpp"
#include "scan/sums/headers.hpp"
#include "scan/sums/sha.hpp"

namespace zelvo::scan::sums {

struct Wanted {
    bool crc32 = false, sha1 = false, sha256 = false;  // of the whole image
    // Of what follows a header: MD5 and CRC-32 always, the SHAs as asked.
    bool headerless = false, headerless_sha1 = false, headerless_sha256 = false;
    // Asked before the built-in rows, in this order: a catalogue that names
    // a rule file lists its images as that file cuts them. The sets, and the
    // list, must outlive the Sums.
    std::span<const RuleSet *const> rules;
    std::string_view name;  // the image's, which the SNES row asks
    // The image's size, when known before its bytes (a file's, not a
    // stream archive's member's). Trusted: an image that turns out to be of
    // another size has no headerless sums.
    std::optional<uint64_t> size;
    // Asked before the catalogues were known: all that is cheap to take,
    // and none of the SHAs, which the image may have to be read again for.
    bool provisional = false;
};

struct Set {
    std::optional<uint32_t> crc32;
    std::optional<std::array<uint8_t, 16>> md5;  // headerless alone: the engine has the whole's
    std::optional<std::array<uint8_t, 20>> sha1;
    std::optional<std::array<uint8_t, 32>> sha256;
    uint64_t size = 0;
};

struct Headerless {
    std::string header;  // the built-in row's name, or the rule set's
    // Which cut it: an index into Wanted::rules, or rules.size() for the
    // built-in rows.
    size_t source = 0;
    uint64_t skip = 0;
    Set sums;  // MD5 and CRC-32 always, SHA-1 and SHA-256 as wanted
};

// Holds back no more than the first bytes that tell the header, and only
// until they have come. Where a header depends on the size that only the
// end of the image tells, each header the leading bytes allow is digested
// from its own start until then, as Candidates bounds them.
class Sums final : public engine::Image::Observer {
  public:
    explicit Sums(const Wanted &wanted);
    Sums(const Sums &) = delete;
    Sums &operator=(const Sums &) = delete;

    void bytes(std::span<const uint8_t> bytes) override;
    // The MD5 of the first cuts goes in the lanes, beside the image's own.
    size_t segments(engine::Segment *out, size_t room) override;
    // After the last byte; the sums are ready then.
    void finish();
    const Set &whole() const { return whole_; }
    // What each source of headers (each rule set, then the built-in rows)
    // cut, in that order; none that found no header, or nothing after it.
    // A catalogue that names a rule set takes that one's cut.
    const std::vector<Headerless> &cuts() const { return cuts_; }
    // The first of them: the cut of the first source that found a header.
    std::optional<Headerless> headerless() const {
        return cuts_.empty() ? std::nullopt : std::optional(cuts_.front());
    }

  private:
    // The sums of one candidate's bytes, [skip, end).
    struct Chain {
        uint64_t skip = 0, end = to_eof;
        md5_context md5{};
        bool lanes = false;  // its MD5 is digested in the lanes, not by feed
        uint32_t crc32 = 0;
        std::optional<Sha1> sha1;
        std::optional<Sha256> sha256;
        // The part of `bytes`, which begin at `at`, that it digests.
        std::span<const uint8_t> window(std::span<const uint8_t> bytes, uint64_t at) const;
        void feed(std::span<const uint8_t> bytes, uint64_t at);
    };

    void decide(std::optional<uint64_t> size);
    void digest_rest();

    bool want_sha1_, want_sha256_;
    bool want_headerless_;
    bool snes_name_;
    std::span<const RuleSet *const> rules_;
    std::optional<uint64_t> announced_;

    uint64_t at_ = 0;  // bytes seen
    // The bytes seen last that the chains have not had from first_, and where
    // they begin, for segments().
    std::span<const uint8_t> rest_;
    uint64_t rest_at_ = 0;
    std::optional<uint32_t> crc32_;
    std::optional<Sha1> sha1_;
    std::optional<Sha256> sha256_;

    size_t lead_ = 0;  // the first bytes held until the header is known
    std::vector<uint8_t> first_;
    bool decided_ = false;
    // Per source (each rule set, then the built-in rows): the headers its
    // tests allow, and each one's chain. Sources that cut alike share one.
    struct Source {
        Candidates candidates;
        std::array<size_t, Candidates::capacity> chain_of{};
    };
    std::vector<Source> sources_;
    std::vector<Chain> chains_;

    Set whole_;
    std::vector<Headerless> cuts_;
};

}  // namespace zelvo::scan::sums
