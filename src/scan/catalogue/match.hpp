// Naming what a scan finds from catalogues: each image looked up as its
// lines come out, in walk order, on the thread that prints; where each rom
// was found kept, an image's place once however many roms it holds, so
// memory grows with the catalogues and the images they name, never with the
// rest of the collection. What is found is read back through the model below
// by every form of report and by the fixdat, none of which matches anything.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image.hpp"
#include "scan/catalogue/dat.hpp"
#include "scan/pool/pool.hpp"
#include "scan/report/report.hpp"

namespace zelvo::scan {

// Unmatchable: none of the game's roms can be looked for.
enum class GameStatus : uint8_t { complete, partial, missing, unmatchable };
// A rom that is not looked for says why: the DAT knows no good dump of it,
// or gives it no md5, sha1 or sha256, nor crc and size.
enum class RomStatus : uint8_t { found, missing, nodump, nohash };

// The words every report writes for them, which scripts compare.
std::string_view status_name(GameStatus status);
std::string_view status_name(RomStatus status);

// Where an image that holds a rom is, its names as the walk found them.
struct Place {
    std::string path;
    std::string member;  // with in_archive alone
    bool in_archive = false;
    std::string header;         // the header it was found without; empty: found whole
    uint64_t skip = 0;          // that header's length, which the catalogue's bytes leave out
    uint64_t dev = 0, ino = 0;  // the file's identity, 0 and 0 when unknown
    // A loose image's identity at the scan, and whether it was quiet then:
    // a file of that identity later holds the bytes matched.
    zelvo_identity identity{};
    bool quiet = false;
};

struct GameTally {
    GameStatus status = GameStatus::unmatchable;
    uint32_t found = 0;       // of the roms below
    uint32_t matchable = 0;   // roms that can be looked for
    uint32_t mismatched = 0;  // of those not found, roms an image had one sum of but not another
};

struct DatTally {
    uint64_t complete = 0, partial = 0, missing = 0, unmatchable = 0;  // games
    uint64_t matched = 0, unknown = 0;                                 // images
    uint64_t headerless = 0;  // of the matched, those found without their header
    // Of the partial and missing games, those with a rom that an image had
    // one sum of but not another: a bad dump, or a wrong catalogue.
    uint64_t mismatched = 0;
};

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

    // The model, by the indices of the catalogues' own vectors.
    const Catalogues &catalogues() const { return catalogues_; }
    DatTally dat_tally(size_t dat) const;
    GameTally game_tally(uint32_t game) const;
    RomStatus rom_status(uint32_t rom) const;
    // The images that hold the rom, as indices into places(), in walk order:
    // the first is where it was first found, the others further copies.
    std::span<const size_t> holders(uint32_t rom) const { return holders_[rom]; }
    // Each image that holds a rom, numbered in walk order.
    const std::vector<Place> &places() const { return places_; }
    // Images that no catalogue names (an empty file is none).
    uint64_t unknown() const { return unknown_images_; }
    // Where each of them is, in walk order, once keep_unknown() was called
    // before the scan: a report or a set that lists them holds them all,
    // and a scan that asks neither keeps no more than the counts.
    void keep_unknown() { keep_unknown_ = true; }
    const std::vector<Place> &unknown_places() const { return unknown_places_; }

  private:
    const Catalogues &catalogues_;
    bool names_;
    Report *report_;
    std::vector<Place> places_;
    std::vector<std::vector<size_t>> holders_;  // per rom
    std::vector<uint64_t> matched_, unknown_;   // images, per catalogue
    uint64_t unknown_images_ = 0;               // of every catalogue
    bool keep_unknown_ = false;
    std::vector<Place> unknown_places_;
    std::vector<uint64_t> headerless_;  // of the matched, those without their header
    std::vector<uint32_t> denied_;      // per rom: images one sum found and another denied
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
