#include "scan/catalogue/match.hpp"

#include <algorithm>

#include "core/md5.hpp"
#include "core/methods.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan {

namespace {

constexpr auto plain = static_cast<uint8_t>(zelvo_method_count - 1);
static_assert(zelvo_rules[plain] == &zelvo_plain_rule);

// Where an image is, as its hash lines have it.
std::string where(const Outcome &o) {
    return o.in_archive ? escape(o.path) + '\t' + escape(o.member) : escape(o.path);
}

}  // namespace

Matcher::Matcher(const Catalogues &catalogues, bool names)
    : catalogues_(catalogues),
      names_(names),
      holders_(catalogues.roms.size()),
      matched_(catalogues.dats.size()),
      unknown_(catalogues.dats.size()),
      seen_(catalogues.dats.size()) {
    // An empty file gives no hash line, yet a DAT may list one.
    md5_context ctx;
    MD5_Init(&ctx);
    MD5_Final(empty_md5_.data(), &ctx);
}

bool Matcher::take(const Outcome &o, std::string &out) {
    hits_.clear();
    auto look = [&](uint8_t kind, const std::array<uint8_t, 16> &hash) {
        for (const CatalogueKey &key : catalogues_.keys_for(kind, hash)) {
            if (!key.sized || key.size == o.size) {
                hits_.push_back(key.rom);
            }
        }
    };
    for (size_t i = 0; i < o.digests.count; i++) {
        look(o.digests.method[i], o.digests.digest[i]);
    }
    const bool empty = o.size == 0 && o.digests.count == 0;
    if (empty) {
        look(plain, empty_md5_);
    }
    if (catalogues_.needs_crc32(o.size)) {
        std::array<uint8_t, 16> hash{};
        for (size_t i = 0; i < 4; i++) {
            hash[i] = static_cast<uint8_t>(o.crc32 >> (24 - 8 * i));
        }
        look(Catalogues::crc_kind, hash);
    }
    std::sort(hits_.begin(), hits_.end());
    hits_.erase(std::unique(hits_.begin(), hits_.end()), hits_.end());
    std::fill(seen_.begin(), seen_.end(), uint8_t{0});
    const std::string place = names_ ? where(o) : std::string();
    if (!hits_.empty()) {
        places_.push_back({o.path, o.in_archive ? o.member : std::string(), o.in_archive});
    }
    for (const uint32_t id : hits_) {
        const CatalogueRom &rom = catalogues_.roms[id];
        const CatalogueGame &game = catalogues_.games[rom.game];
        seen_[game.dat] = 1;
        holders_[id].push_back(places_.size() - 1);
        if (names_) {
            out += escape(catalogues_.dats[game.dat].name);
            out += '\t';
            out += escape(game.name);
            out += '\t';
            out += escape(rom.name);
            out += '\t';
            out += place;
            out += '\n';
        }
    }
    // An empty file gives no hash line and is in no list: where no rom names
    // it, it is no unknown image, and --names gives it no line either.
    for (size_t d = 0; d < seen_.size(); d++) {
        if (seen_[d] != 0) {
            matched_[d]++;
        } else if (!empty) {
            unknown_[d]++;
        }
    }
    if (names_ && hits_.empty() && !empty) {
        out += "?\t?\t?\t";
        out += place;
        out += '\n';
    }
    return names_;
}

std::string_view status_name(GameStatus status) {
    static constexpr std::string_view names[] = {"complete", "partial", "missing", "unmatchable"};
    return names[static_cast<size_t>(status)];
}

std::string_view status_name(RomStatus status) {
    static constexpr std::string_view names[] = {"found", "missing", "nodump", "nohash"};
    return names[static_cast<size_t>(status)];
}

GameTally Matcher::game_tally(uint32_t game) const {
    const CatalogueGame &g = catalogues_.games[game];
    GameTally t;
    for (uint32_t r = g.first_rom; r < g.first_rom + g.rom_count; r++) {
        if (catalogues_.roms[r].matchable) {
            t.matchable++;
            t.found += holders_[r].empty() ? 0u : 1u;
        }
    }
    t.status = t.matchable == 0         ? GameStatus::unmatchable
               : t.found == t.matchable ? GameStatus::complete
               : t.found != 0           ? GameStatus::partial
                                        : GameStatus::missing;
    return t;
}

RomStatus Matcher::rom_status(uint32_t rom) const {
    const CatalogueRom &r = catalogues_.roms[rom];
    return !holders_[rom].empty() ? RomStatus::found
           : r.matchable          ? RomStatus::missing
           : r.nodump             ? RomStatus::nodump
                                  : RomStatus::nohash;
}

DatTally Matcher::dat_tally(size_t dat) const {
    const Catalogue &d = catalogues_.dats[dat];
    DatTally t;
    for (uint32_t g = d.first_game; g < d.first_game + d.game_count; g++) {
        switch (game_tally(g).status) {
            case GameStatus::complete:
                t.complete++;
                break;
            case GameStatus::partial:
                t.partial++;
                break;
            case GameStatus::missing:
                t.missing++;
                break;
            case GameStatus::unmatchable:
                t.unmatchable++;
                break;
        }
    }
    t.matched = matched_[dat];
    t.unknown = unknown_[dat];
    return t;
}

std::vector<std::string> Matcher::summary() const {
    std::vector<std::string> lines;
    for (size_t d = 0; d < catalogues_.dats.size(); d++) {
        const DatTally t = dat_tally(d);
        lines.push_back(escape(catalogues_.dats[d].name) + ": " + std::to_string(t.complete) +
                        " games complete, " + std::to_string(t.partial) + " partial, " +
                        std::to_string(t.missing) + " missing; " + std::to_string(t.matched) +
                        " files matched, " + std::to_string(t.unknown) + " unknown");
    }
    return lines;
}

bool Matcher::incomplete() const {
    for (uint32_t g = 0; g < catalogues_.games.size(); g++) {
        const GameStatus s = game_tally(g).status;
        if (s == GameStatus::partial || s == GameStatus::missing) {
            return true;
        }
    }
    return false;
}

}  // namespace zelvo::scan
