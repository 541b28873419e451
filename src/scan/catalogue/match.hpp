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
#include "scan/report/report.hpp"

namespace zelvo::scan {

class Matcher final : public Namer {
  public:
    // Says on `report` (when given) each image that one of a rom's sums
    // finds and another denies.
    Matcher(const Catalogues &catalogues, bool names, Report *report = nullptr);

    bool needs_sums() const override { return catalogues_.needs_sums(); }
    sums::Wanted sums_for(std::string_view name, std::optional<uint64_t> size) const override {
        return catalogues_.sums_for(name, size);
    }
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
    Report *report_;
    std::vector<std::string> places_;  // each image that holds a rom, as in hash lines
    // Per place, the header it was found without; empty: found whole.
    std::vector<std::string> place_headers_;
    // Per rom, the images that hold it (indices into places_), in walk order.
    std::vector<std::vector<size_t>> holders_;
    std::vector<uint64_t> matched_, unknown_;  // files, per catalogue
    std::vector<uint64_t> headerless_;         // of the matched, those without their header
    std::vector<uint64_t> mismatched_;         // roms one sum found and another denied
    // The current image's, reused: roms found, by the view (0: whole,
    // 1: without its header), and those denied, by what differs.
    struct Hit {
        uint32_t rom;
        uint8_t view;
        bool operator<(const Hit &o) const { return rom != o.rom ? rom < o.rom : view < o.view; }
    };
    struct Miss {
        uint32_t rom;
        uint8_t view;
        uint8_t found_by;   // the key's kind
        const char *field;  // the sum that differs
    };
    std::vector<Hit> hits_;
    std::vector<Miss> misses_;
    std::vector<uint8_t> seen_;  // per catalogue, for the current image
    std::array<uint8_t, 16> empty_md5_{};
};

}  // namespace zelvo::scan
