/*
 * Looks up each scanned image in the catalogues and keeps the results for the reports.
 * Matcher::take() gathers hits and misses for one image, then turns them into places, holders per
 * rom, counts per catalogue, name lines and notes. The tallies and statuses below are worked out
 * from holders_ and denied_ whenever they are asked for, so they are final only after the last
 * take(). Roms, games and catalogues are referred to throughout by their index in the catalogues'
 * vectors.
 */
#include "scan/catalogue/match.hpp"

#include <algorithm>

#include "core/md5.hpp"
#include "core/methods.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan {

namespace {

// Digests and keys carry the method as a number; the assert makes the build fail if the plain rule
// is no longer the last one.
constexpr auto plain = static_cast<uint8_t>(zelvo_method_count - 1);
static_assert(zelvo_rules[plain] == &zelvo_plain_rule);

// Where an image is, as its hash lines have it.
std::string where(const Outcome &o) {
    return o.in_archive ? escape(o.path) + '\t' + escape(o.member) : escape(o.path);
}

}  // namespace

// The vectors per rom and per catalogue get their size here and are indexed later without a check,
// so the catalogues must be completely read before a Matcher is made and must not grow after.
Matcher::Matcher(const Catalogues &catalogues, bool names, Report *report)
    : catalogues_(catalogues),
      names_(names),
      report_(report),
      holders_(catalogues.roms.size()),
      matched_(catalogues.dats.size()),
      unknown_(catalogues.dats.size()),
      headerless_(catalogues.dats.size()),
      denied_(catalogues.roms.size()),
      seen_(catalogues.dats.size()) {
    // An empty file gives no hash line, yet a DAT may list one.
    md5_context ctx;
    MD5_Init(&ctx);
    MD5_Final(empty_md5_.data(), &ctx);
}

namespace {

// What an image is known by: its bytes whole, or what follows its header.
struct View {
    // A sum left unset was not taken: it is neither looked up nor held against a rom.
    uint64_t size = 0;
    std::optional<std::array<uint8_t, 16>> md5;
    std::optional<uint32_t> crc32;
    std::optional<std::array<uint8_t, 20>> sha1;
    std::optional<std::array<uint8_t, 32>> sha256;
    std::string_view header;  // empty: the whole image
    uint64_t skip = 0;        // the header's length
};

// Keys are 16 bytes for every kind, so a SHA-1 or SHA-256 is looked up by its first 16 bytes
// alone. For a rom that is not from a list, disagreement() then compares the full hash.
template <size_t N>
std::array<uint8_t, 16> key_of(const std::array<uint8_t, N> &hash) {
    std::array<uint8_t, 16> key{};
    std::copy_n(hash.begin(), key.size(), key.begin());
    return key;
}

// Puts the highest byte first and leaves the rest zero: 0x12345678 gives 12 34 56 78 and twelve
// zero bytes.
std::array<uint8_t, 16> key_of(uint32_t crc) {
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < 4; i++) {
        key[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    return key;
}

const char *sum_name(uint8_t kind) {
    return kind == Catalogues::crc_kind      ? "crc"
           : kind == Catalogues::sha1_kind   ? "sha1"
           : kind == Catalogues::sha256_kind ? "sha256"
                                             : "md5";
}

// The first of the rom's sums that the image's differs from, or none: a
// rom found by one sum is the image only when every other it gives and the
// image has agrees too.
const char *disagreement(const CatalogueRom &rom, const View &v) {
    // A value missing on either side is no disagreement. Where several differ, the order of these
    // tests decides which one the note names, the size before any sum.
    if (rom.size && *rom.size != v.size) {
        return "size";
    }
    if (rom.md5 && v.md5 && *rom.md5 != *v.md5) {
        return "md5";
    }
    if (rom.crc && v.crc32 && *rom.crc != *v.crc32) {
        return "crc";
    }
    if (rom.sha1 && v.sha1 && *rom.sha1 != *v.sha1) {
        return "sha1";
    }
    if (rom.sha256 && v.sha256 && *rom.sha256 != *v.sha256) {
        return "sha256";
    }
    return nullptr;
}

}  // namespace

// Must be called in walk order, as places_ and holders_ are only appended to. hits_ and misses_
// hold one image's findings and are cleared first. The result tells whether name lines are written
// at all, not whether this image matched.
bool Matcher::take(const Outcome &o, std::string &out) {
    hits_.clear();
    misses_.clear();
    const bool empty = o.size == 0 && o.digests.count == 0;
    const std::span<const sums::Headerless> cuts =
        o.sums ? std::span<const sums::Headerless>(o.sums->cuts)
               : std::span<const sums::Headerless>();
    // View 0 is the whole image and view v is cuts[v - 1]. The vector gets its full size at once,
    // so the reference to view 0 below stays valid.
    std::vector<View> views(1 + cuts.size());
    const size_t view_count = views.size();
    View &whole = views[0];
    whole.size = o.size;
    if (o.sums) {
        whole.crc32 = o.sums->whole.crc32;
        whole.sha1 = o.sums->whole.sha1;
        whole.sha256 = o.sums->whole.sha256;
    }
    for (size_t i = 0; i < o.digests.count; i++) {
        if (o.digests.method[i] == plain) {
            whole.md5 = o.digests.digest[i];
        }
    }
    if (empty) {
        whole.md5 = empty_md5_;
    }
    for (size_t c = 0; c < cuts.size(); c++) {
        View &h = views[1 + c];
        const sums::Set &sums = cuts[c].sums;
        h.size = sums.size;
        h.md5 = sums.md5;
        h.crc32 = sums.crc32;
        h.sha1 = sums.sha1;
        h.sha256 = sums.sha256;
        h.header = cuts[c].header;
        h.skip = cuts[c].skip;
    }
    // A catalogue takes the cut of the rule file its header names, where
    // that file cut the image, else the built-in rows'.
    const std::span<const sums::RuleSet *const> rules = catalogues_.named_rules();
    auto takes = [&](const CatalogueRom &rom, size_t v) {
        if (v == 0) {
            return true;
        }
        const std::string &named = catalogues_.dats[catalogues_.games[rom.game].dat].header_rules;
        auto by_named = [&](const sums::Headerless &cut) {
            return cut.source < rules.size() && rules[cut.source]->name() == named;
        };
        const sums::Headerless &cut = cuts[v - 1];
        // With two rule files, sources 0 and 1 are theirs and 2 or above is the built-in rows'. A
        // file's cut serves only catalogues that name that file; a built-in cut serves a catalogue
        // only when no cut of this image came from the file it names.
        return cut.source < rules.size() ? by_named(cut)
                                         : std::none_of(cuts.begin(), cuts.end(), by_named);
    };
    for (size_t v = 0; v < view_count; v++) {
        const View &view = views[v];
        // One rom may be recorded several times, once for each kind of sum and each view that
        // reaches it; the sorting further down brings that back to one.
        auto look = [&](uint8_t kind, const std::array<uint8_t, 16> &hash) {
            for (const CatalogueKey &key : catalogues_.keys_for(kind, hash)) {
                const CatalogueRom &rom = catalogues_.roms[key.rom];
                if (!takes(rom, v)) {
                    continue;
                }
                // A CRC-32 finds a rom only with its size; a digest of
                // another size is one the catalogue gives wrong.
                if (key.sized && key.size != view.size) {
                    // A CRC-32 with another size is dropped silently, since 32 bits can agree by
                    // chance. A longer digest with another size is kept as a miss, except for a
                    // listed rom.
                    if (kind != Catalogues::crc_kind && !rom.listed) {
                        misses_.push_back({key.rom, static_cast<uint8_t>(v), kind, "size"});
                    }
                    continue;
                }
                const char *differs = rom.listed ? nullptr : disagreement(rom, view);
                if (differs == nullptr) {
                    hits_.push_back({key.rom, static_cast<uint8_t>(v)});
                } else {
                    misses_.push_back({key.rom, static_cast<uint8_t>(v), kind, differs});
                }
            }
        };
        if (v == 0) {
            // A list's lines find an image by any method's digest.
            for (size_t i = 0; i < o.digests.count; i++) {
                // The plain MD5 is looked up through view.md5 below, which also covers the cuts
                // and the empty file, so it is left out here.
                if (o.digests.method[i] != plain) {
                    look(o.digests.method[i], o.digests.digest[i]);
                }
            }
        }
        if (view.md5) {
            look(plain, *view.md5);
        }
        if (view.crc32) {
            look(Catalogues::crc_kind, key_of(*view.crc32));
        }
        if (view.sha1) {
            look(Catalogues::sha1_kind, key_of(*view.sha1));
        }
        if (view.sha256) {
            look(Catalogues::sha256_kind, key_of(*view.sha256));
        }
    }
    // A rom found both ways is found whole.
    std::sort(hits_.begin(), hits_.end());
    hits_.erase(std::unique(hits_.begin(), hits_.end(),
                            [](const Hit &a, const Hit &b) { return a.rom == b.rom; }),
                hits_.end());
    std::fill(seen_.begin(), seen_.end(), uint8_t{0});
    const std::string place = names_ ? where(o) : std::string();
    std::vector<size_t> place_of(view_count);
    for (size_t v = 0; v < view_count; v++) {
        // Asked after the duplicates are gone, so a view whose roms were all found whole gets no
        // place. Its entry in place_of stays 0 and is never read, as no hit has that view.
        if (std::any_of(hits_.begin(), hits_.end(), [&](const Hit &h) { return h.view == v; })) {
            Place &p = places_.emplace_back();
            p.path = o.path;
            p.member = o.in_archive ? o.member : std::string();
            p.in_archive = o.in_archive;
            p.header = views[v].header;
            p.skip = views[v].skip;
            p.dev = o.dev;
            p.ino = o.ino;
            p.identity = o.identity;
            // The file's identity speaks for a loose image's bytes, so a member of an archive is
            // never marked quiet.
            p.quiet = o.quiet && !o.in_archive;
            place_of[v] = places_.size() - 1;
        }
    }
    for (const Hit &hit : hits_) {
        const CatalogueRom &rom = catalogues_.roms[hit.rom];
        const CatalogueGame &game = catalogues_.games[rom.game];
        // Bit 1 means some rom was found whole and bit 2 without a header, so 3 means both.
        seen_[game.dat] |= hit.view == 0 ? 1 : 2;
        // Another name of a file that holds the rom already (a hard link)
        // is no further copy of it.
        const Place &here = places_[place_of[hit.view]];
        // An inode of 0 means the identity is unknown, and such a place is never taken for a link.
        // The member is compared as well, since two members of one archive share its inode yet are
        // separate copies. A linked hit still gets its name line and counts as matched.
        const bool linked =
            here.ino != 0 &&
            std::any_of(holders_[hit.rom].begin(), holders_[hit.rom].end(), [&](size_t p) {
                const Place &other = places_[p];
                return other.dev == here.dev && other.ino == here.ino &&
                       other.in_archive == here.in_archive && other.member == here.member;
            });
        if (!linked) {
            holders_[hit.rom].push_back(place_of[hit.view]);
        }
        if (names_) {
            out += escape(catalogues_.dats[game.dat].name);
            out += '\t';
            out += escape(game.name);
            out += '\t';
            out += escape(rom.name);
            if (hit.view != 0) {
                out += " (without its header: ";
                out += escape(views[hit.view].header);
                out += ')';
            }
            out += '\t';
            out += place;
            out += '\n';
        }
    }
    // A rom that one sum finds and another denies is a bad dump or a wrong
    // catalogue: said, and never counted found.
    std::stable_sort(misses_.begin(), misses_.end(),
                     [](const Miss &a, const Miss &b) { return a.rom < b.rom; });
    for (size_t i = 0; i < misses_.size(); i++) {
        const Miss &m = misses_[i];
        // An image denies a rom at most once, and not at all if another sum or view found it. With
        // misses on roms 4, 4 and 9 and a hit on 9, only rom 4 is noted and its count rises by
        // one.
        if ((i > 0 && misses_[i - 1].rom == m.rom) ||
            std::any_of(hits_.begin(), hits_.end(), [&](const Hit &h) { return h.rom == m.rom; })) {
            continue;
        }
        const CatalogueRom &rom = catalogues_.roms[m.rom];
        const CatalogueGame &game = catalogues_.games[rom.game];
        denied_[m.rom]++;
        if (report_ != nullptr) {
            std::string note =
                o.in_archive ? escape(o.path) + ": " + escape(o.member) : escape(o.path);
            note += m.view != 0 ? " without its header (" + escape(views[m.view].header) + ")"
                                : std::string();
            note += ": has the " + std::string(sum_name(m.found_by)) + " of " +
                    escape(catalogues_.dats[game.dat].name) + ": " + escape(game.name) + ": " +
                    escape(rom.name) + " but not its " + m.field +
                    ": a bad dump, or a wrong catalogue";
            report_->note(note);
        }
    }
    // An empty file gives no hash line and is in no list: where no rom names
    // it, it is no unknown image, and --names gives it no line either.
    for (size_t d = 0; d < seen_.size(); d++) {
        if (seen_[d] != 0) {
            matched_[d]++;
            // Only the value 2 counts: an image that also gave this catalogue a rom whole is not
            // headerless for it.
            headerless_[d] += seen_[d] == 2 ? 1u : 0u;
        } else if (!empty) {
            // Counted for each catalogue by itself: an image that one catalogue names is still
            // unknown to the others, while unknown_images_ below needs a hit in none.
            unknown_[d]++;
        }
    }
    unknown_images_ += hits_.empty() && !empty ? 1u : 0u;
    if (keep_unknown_ && hits_.empty() && !empty) {
        unknown_places_.push_back(
            {o.path, o.in_archive ? o.member : std::string(), o.in_archive, {}, 0, o.dev, o.ino});
    }
    if (names_ && hits_.empty() && !empty) {
        // Three question marks fill the catalogue, game and rom columns, so the place stands in
        // the same column as on a matched line.
        out += "?\t?\t?\t";
        out += place;
        out += '\n';
    }
    return names_;
}

std::string_view status_name(GameStatus status) {
    // Indexed by the enum's value, so the words must stay in the order of GameStatus.
    static constexpr std::string_view names[] = {"complete", "partial", "missing", "unmatchable"};
    return names[static_cast<size_t>(status)];
}

std::string_view status_name(RomStatus status) {
    // The same holds here for the order of RomStatus.
    static constexpr std::string_view names[] = {"found", "missing", "nodump", "nohash"};
    return names[static_cast<size_t>(status)];
}

// Roms that cannot be looked for are left out: a game of three roms, one of them without a usable
// sum, is complete once the other two are found. Several copies of a rom count once.
GameTally Matcher::game_tally(uint32_t game) const {
    const CatalogueGame &g = catalogues_.games[game];
    GameTally t;
    for (uint32_t r = g.first_rom; r < g.first_rom + g.rom_count; r++) {
        if (catalogues_.roms[r].matchable) {
            t.matchable++;
            t.found += holders_[r].empty() ? 0u : 1u;
            // A rom that some image holds is not mismatched, however many other images were denied
            // it.
            t.mismatched += holders_[r].empty() && denied_[r] != 0 ? 1u : 0u;
        }
    }
    // The test for no matchable roms must come first, or 0 found of 0 would read as complete.
    t.status = t.matchable == 0         ? GameStatus::unmatchable
               : t.found == t.matchable ? GameStatus::complete
               : t.found != 0           ? GameStatus::partial
                                        : GameStatus::missing;
    return t;
}

RomStatus Matcher::rom_status(uint32_t rom) const {
    const CatalogueRom &r = catalogues_.roms[rom];
    // A holder settles it before anything else is asked, and nodump matters only for a rom that is
    // not matchable.
    return !holders_[rom].empty() ? RomStatus::found
           : r.matchable          ? RomStatus::missing
           : r.nodump             ? RomStatus::nodump
                                  : RomStatus::nohash;
}

// Relies on a catalogue's games standing together in the games vector, from first_game on.
DatTally Matcher::dat_tally(size_t dat) const {
    const Catalogue &d = catalogues_.dats[dat];
    DatTally t;
    for (uint32_t g = d.first_game; g < d.first_game + d.game_count; g++) {
        const GameTally game = game_tally(g);
        // Counts games, not roms: a game with three denied roms adds one.
        t.mismatched += game.mismatched != 0 ? 1u : 0u;
        switch (game.status) {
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
    // These three count images and were kept by take(); they cannot be summed from the games, as
    // one image may hold roms of several.
    t.matched = matched_[dat];
    t.unknown = unknown_[dat];
    t.headerless = headerless_[dat];

    return t;
}

// Gives one line per catalogue, in their order. Unmatchable games are not mentioned, and the parts
// on headers and mismatches appear only when their counts are not zero.
std::vector<std::string> Matcher::summary() const {
    std::vector<std::string> lines;
    for (size_t d = 0; d < catalogues_.dats.size(); d++) {
        const DatTally t = dat_tally(d);
        lines.push_back(
            escape(catalogues_.dats[d].name) + ": " + std::to_string(t.complete) +
            " games complete, " + std::to_string(t.partial) + " partial, " +
            std::to_string(t.missing) + " missing; " + std::to_string(t.matched) +
            " files matched" +
            (t.headerless != 0 ? " (" + std::to_string(t.headerless) + " without their header)"
                               : std::string()) +
            ", " + std::to_string(t.unknown) + " unknown" +
            (t.mismatched != 0 ? "; " + std::to_string(t.mismatched) + " games with a mismatch"
                               : std::string()));
    }
    return lines;
}

// Stops at the first game that is partial or missing. Unmatchable games do not make a scan
// incomplete, and neither does having no games at all.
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
