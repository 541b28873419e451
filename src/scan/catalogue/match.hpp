// Naming what a scan finds from catalogues: each image looked up as its
// lines come out, in walk order, on the thread that prints; where each rom
// was found kept, an image's place once however many roms it holds, so
// memory grows with the catalogues and the images they name, never with the
// rest of the collection.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/image.hpp"
#include "scan/catalogue/dat.hpp"
#include "scan/pool/pool.hpp"

namespace zelvo::scan {

class Matcher final : public Namer {
  public:
    Matcher(const Catalogues &catalogues, bool names);

    bool needs_crc32() const override { return catalogues_.needs_crc32(); }
    bool needs_crc32(uint64_t size) const override { return catalogues_.needs_crc32(size); }
    // Writes the outcome's name lines (with --names) and notes its matches.
    bool take(const Outcome &o, std::string &out) override;

    // "NAME: G games complete, P partial, M missing; F files matched, U unknown"
    std::vector<std::string> summary() const;
    // Whether a game that could be found was not, whole.
    bool incomplete() const;
    // One row per game, RFC 4180; its columns are read by scripts, so new
    // ones go at the end.
    void write_report(std::string &out) const;
    // A Logiqx datafile of the roms not found, by game; empty when none is missing.
    void write_fixdat(std::string &out) const;

  private:
    // In the report's words; unmatchable: none of its roms can be looked for.
    enum class State { complete, partial, missing, unmatchable };
    State state(const CatalogueGame &game, uint32_t &found, uint32_t &roms) const;

    const Catalogues &catalogues_;
    bool names_;
    std::vector<std::string> places_;  // each image that holds a rom, as in hash lines
    // Per rom, the images that hold it (indices into places_), in walk order.
    std::vector<std::vector<size_t>> holders_;
    std::vector<uint64_t> matched_, unknown_;  // files, per catalogue
    std::vector<uint32_t> hits_;               // the current image's, reused
    std::vector<uint8_t> seen_;                // per catalogue, for the current image
    std::array<uint8_t, 16> empty_md5_{};
};

}  // namespace zelvo::scan
