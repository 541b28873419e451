// Naming what a scan finds from catalogues: each image looked up as its
// lines come out, in walk order, on the thread that prints; what was found
// kept per rom, so memory grows with the catalogues, not the collection.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/image.hpp"
#include "scan/dat.hpp"
#include "scan/options.hpp"
#include "scan/scan.hpp"

namespace zelvo::scan {

// The CRC-32 that DATs give beside (or instead of) an MD5, taken in the same
// read as the digests.
class Crc32 final : public engine::Image::Observer {
  public:
    void bytes(std::span<const uint8_t> bytes) override {
        while (!bytes.empty()) {
            const size_t n = std::min<size_t>(bytes.size(), uInt{1} << 30);
            value_ = crc32(value_, bytes.data(), static_cast<uInt>(n));
            bytes = bytes.subspan(n);
        }
    }
    uint32_t value() const { return static_cast<uint32_t>(value_); }

  private:
    uLong value_ = 0;
};

class Matcher {
  public:
    Matcher(const Catalogues &catalogues, bool names);

    bool needs_crc32() const { return catalogues_.needs_crc32(); }
    // Whether an image of this size may be found by its CRC-32.
    bool needs_crc32(uint64_t size) const { return catalogues_.needs_crc32(size); }

    // Writes the outcome's name lines (with --names) and notes its matches;
    // false: the outcome gives its hash lines as usual.
    bool take(const Outcome &o, std::string &out);

    // "NAME: G games complete, P partial, M missing; F files matched, U unknown"
    std::vector<std::string> summary() const;
    // Whether a game that could be found was not, whole.
    bool incomplete() const;
    // One row per game, RFC 4180.
    void write_report(std::string &out) const;
    // A Logiqx datafile of the roms not found, by game; empty when none is missing.
    void write_fixdat(std::string &out) const;

  private:
    // In the report's words; unmatchable: none of its roms can be looked for.
    enum class State { complete, partial, missing, unmatchable };
    State state(const CatalogueGame &game, uint32_t &found, uint32_t &roms) const;

    struct Found {
        uint32_t copies = 0;
        std::string holder;  // where the first copy was, as in hash lines
    };
    const Catalogues &catalogues_;
    bool names_;
    std::vector<Found> found_;                 // per rom
    std::vector<uint64_t> matched_, unknown_;  // files, per catalogue
    std::vector<uint32_t> hits_;               // the current image's, reused
    std::vector<uint8_t> seen_;                // per catalogue, for the current image
    std::array<uint8_t, 16> empty_md5_{};
};

// Scans with --dat: loads the catalogues (status 2 when one cannot be used),
// names what the walk finds, and writes the summary, report and fixdat.
int run_catalogue_scan(const Options &options, const Filters &filters, const Limits &limits,
                       const engine::Kernel &kernel, Report &report);

}  // namespace zelvo::scan
