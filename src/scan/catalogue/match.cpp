#include "scan/catalogue/match.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/md5.hpp"
#include "core/methods.hpp"
#include "engine/file.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/lists/utf8.hpp"

namespace zelvo::scan {

namespace {

constexpr auto plain = static_cast<uint8_t>(zelvo_method_count - 1);
static_assert(zelvo_rules[plain] == &zelvo_plain_rule);

// Where an image is, as its hash lines have it.
std::string where(const Outcome &o) {
    return o.in_archive ? escape(o.path) + '\t' + escape(o.member) : escape(o.path);
}

// A cell as spreadsheets should take it: one that a spreadsheet would run
// as a formula is led by a quote, and a byte that is no part of a UTF-8
// character is written \xHH, as the hash lines write control bytes, so
// that the file is UTF-8 whatever the names hold.
void csv_field(std::string &out, std::string_view field) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string cell;
    if (!field.empty() &&
        std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) {
        cell += '\'';
    }
    for (size_t i = 0; i < field.size();) {
        const auto c = static_cast<unsigned char>(field[i]);
        const size_t n = c < 0x80 ? 1 : utf8_length(field, i);
        if (n == 0) {
            cell.append("\\x").append({digits[c >> 4], digits[c & 15]});
            i++;
        } else {
            cell.append(field.substr(i, n));
            i += n;
        }
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        out += cell;
        return;
    }
    out += '"';
    for (const char c : cell) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

// Text that XML 1.0 can hold: markup escaped, and what it has no character
// for (control characters, bytes that are no UTF-8) written as U+FFFD.
void xml_text(std::string &out, std::string_view text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                case '\t':
                    out += "&#9;";
                    break;
                case '\n':
                    out += "&#10;";
                    break;
                case '\r':
                    out += "&#13;";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\xEF\xBF\xBD";
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            i++;
            continue;
        }
        const size_t len = utf8_length(text, i);
        // U+FFFE and U+FFFF are no characters of XML's.
        const bool ok =
            len != 0 && !(len == 3 && c == 0xEF && s[i + 1] == 0xBF && s[i + 2] >= 0xBE);
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
}

void xml_attribute(std::string &out, const char *name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    xml_text(out, value);
    out += '"';
}

template <size_t N>
std::string hex(const std::array<uint8_t, N> &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

Matcher::Matcher(const Catalogues &catalogues, bool names, Report *report)
    : catalogues_(catalogues),
      names_(names),
      report_(report),
      holders_(catalogues.roms.size()),
      matched_(catalogues.dats.size()),
      unknown_(catalogues.dats.size()),
      headerless_(catalogues.dats.size()),
      mismatched_(catalogues.dats.size()),
      seen_(catalogues.dats.size()) {
    // An empty file gives no hash line, yet a DAT may list one.
    md5_context ctx;
    MD5_Init(&ctx);
    MD5_Final(empty_md5_.data(), &ctx);
}

namespace {

// What an image is known by: its bytes whole, or what follows its header.
struct View {
    uint64_t size = 0;
    std::optional<std::array<uint8_t, 16>> md5;
    std::optional<uint32_t> crc32;
    std::optional<std::array<uint8_t, 20>> sha1;
    std::optional<std::array<uint8_t, 32>> sha256;
    std::string_view header;  // empty: the whole image
};

template <size_t N>
std::array<uint8_t, 16> key_of(const std::array<uint8_t, N> &hash) {
    std::array<uint8_t, 16> key{};
    std::copy_n(hash.begin(), key.size(), key.begin());
    return key;
}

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

bool Matcher::take(const Outcome &o, std::string &out) {
    hits_.clear();
    misses_.clear();
    const bool empty = o.size == 0 && o.digests.count == 0;
    View views[2];
    size_t view_count = 1;
    View &whole = views[0];
    whole.size = o.size;
    whole.crc32 = o.sums.crc32;
    whole.sha1 = o.sums.sha1;
    whole.sha256 = o.sums.sha256;
    for (size_t i = 0; i < o.digests.count; i++) {
        if (o.digests.method[i] == plain) {
            whole.md5 = o.digests.digest[i];
        }
    }
    if (empty) {
        whole.md5 = empty_md5_;
    }
    if (o.headerless) {
        View &h = views[view_count++];
        const sums::Set &sums = o.headerless->sums;
        h.size = sums.size;
        h.md5 = sums.md5;
        h.crc32 = sums.crc32;
        h.sha1 = sums.sha1;
        h.sha256 = sums.sha256;
        h.header = o.headerless->header;
    }
    for (size_t v = 0; v < view_count; v++) {
        const View &view = views[v];
        auto look = [&](uint8_t kind, const std::array<uint8_t, 16> &hash) {
            for (const CatalogueKey &key : catalogues_.keys_for(kind, hash)) {
                if (key.sized && key.size != view.size) {
                    continue;
                }
                const CatalogueRom &rom = catalogues_.roms[key.rom];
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
    const std::string place = where(o);
    size_t place_of[2] = {0, 0};
    for (size_t v = 0; v < view_count; v++) {
        if (std::any_of(hits_.begin(), hits_.end(), [&](const Hit &h) { return h.view == v; })) {
            places_.push_back(place);
            place_headers_.emplace_back(views[v].header);
            place_of[v] = places_.size() - 1;
        }
    }
    for (const Hit &hit : hits_) {
        const CatalogueRom &rom = catalogues_.roms[hit.rom];
        const CatalogueGame &game = catalogues_.games[rom.game];
        seen_[game.dat] |= hit.view == 0 ? 1 : 2;
        holders_[hit.rom].push_back(place_of[hit.view]);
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
        if ((i > 0 && misses_[i - 1].rom == m.rom) ||
            std::any_of(hits_.begin(), hits_.end(), [&](const Hit &h) { return h.rom == m.rom; })) {
            continue;
        }
        const CatalogueRom &rom = catalogues_.roms[m.rom];
        const CatalogueGame &game = catalogues_.games[rom.game];
        mismatched_[game.dat]++;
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
            headerless_[d] += seen_[d] == 2 ? 1u : 0u;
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

Matcher::State Matcher::state(const CatalogueGame &game, uint32_t &found, uint32_t &roms) const {
    found = 0;
    roms = 0;
    for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
        if (catalogues_.roms[r].matchable) {
            roms++;
            found += holders_[r].empty() ? 0u : 1u;
        }
    }
    return roms == 0       ? State::unmatchable
           : found == roms ? State::complete
           : found != 0    ? State::partial
                           : State::missing;
}

std::vector<std::string> Matcher::summary() const {
    std::vector<std::string> lines;
    for (size_t d = 0; d < catalogues_.dats.size(); d++) {
        const Catalogue &dat = catalogues_.dats[d];
        uint64_t complete = 0;
        uint64_t partial = 0;
        uint64_t missing = 0;
        for (uint32_t g = dat.first_game; g < dat.first_game + dat.game_count; g++) {
            uint32_t found = 0;
            uint32_t roms = 0;
            switch (state(catalogues_.games[g], found, roms)) {
                case State::complete:
                    complete++;
                    break;
                case State::partial:
                    partial++;
                    break;
                case State::missing:
                    missing++;
                    break;
                case State::unmatchable:
                    break;
            }
        }
        lines.push_back(escape(dat.name) + ": " + std::to_string(complete) + " games complete, " +
                        std::to_string(partial) + " partial, " + std::to_string(missing) +
                        " missing; " + std::to_string(matched_[d]) + " files matched" +
                        (headerless_[d] != 0
                             ? " (" + std::to_string(headerless_[d]) + " without their header)"
                             : std::string()) +
                        ", " + std::to_string(unknown_[d]) + " unknown" +
                        (mismatched_[d] != 0 ? ", " + std::to_string(mismatched_[d]) + " mismatched"
                                             : std::string()));
    }
    return lines;
}

bool Matcher::incomplete() const {
    uint32_t found = 0;
    uint32_t roms = 0;
    return std::any_of(catalogues_.games.begin(), catalogues_.games.end(),
                       [&](const CatalogueGame &g) {
                           const State s = state(g, found, roms);
                           return s == State::partial || s == State::missing;
                       });
}

void Matcher::write_report(std::string &out) const {
    out += "dat,game,status,found,roms,paths,duplicates,dat_file,dat_version\r\n";
    std::vector<size_t> first;
    std::vector<size_t> further;
    for (const CatalogueGame &game : catalogues_.games) {
        uint32_t found = 0;
        uint32_t roms = 0;
        const State s = state(game, found, roms);
        static constexpr const char *names[] = {"complete", "partial", "missing", "unmatchable"};
        first.clear();
        further.clear();
        uint64_t duplicates = 0;
        for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
            const std::vector<size_t> &holders = holders_[r];
            if (holders.empty()) {
                continue;
            }
            duplicates += holders.size() - 1;
            first.push_back(holders.front());
            further.insert(further.end(), holders.begin() + 1, holders.end());
        }
        // The images that make the game up come before its spare copies; an
        // image is named once, as roms of one game often share an archive.
        // Places are numbered in walk order, so sorting keeps that order.
        std::sort(first.begin(), first.end());
        first.erase(std::unique(first.begin(), first.end()), first.end());
        std::sort(further.begin(), further.end());
        further.erase(std::unique(further.begin(), further.end()), further.end());
        std::string paths;
        for (const std::vector<size_t> *part : {&first, &further}) {
            for (const size_t p : *part) {
                if (part == &further && std::binary_search(first.begin(), first.end(), p)) {
                    continue;
                }
                paths += paths.empty() ? "" : "\n";
                paths += places_[p];
            }
        }
        const Catalogue &dat = catalogues_.dats[game.dat];
        csv_field(out, dat.name);
        out += ',';
        csv_field(out, game.name);
        out += ',';
        out += names[static_cast<size_t>(s)];
        out += ',' + std::to_string(found) + ',' + std::to_string(roms) + ',';
        csv_field(out, paths);
        out += ',' + std::to_string(duplicates) + ',';
        // Two versions of one set share a header's name: the file and the
        // version tell their rows apart.
        csv_field(out, dat.file);
        out += ',';
        csv_field(out, dat.version);
        out += "\r\n";
    }
}

void Matcher::write_fixdat(std::string &out) const {
    std::string name = "fixdat of ";
    std::string version;
    for (size_t d = 0; d < catalogues_.dats.size(); d++) {
        name += d == 0 ? "" : "; ";
        name += catalogues_.dats[d].name;
        version = catalogues_.dats.size() == 1 ? catalogues_.dats[d].version : "";
    }
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
        "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
        "<datafile>\n\t<header>\n\t\t<name>";
    xml_text(out, name);
    out += "</name>\n\t\t<description>";
    xml_text(out, "the roms missing from the collection scanned");
    out += "</description>\n";
    if (!version.empty()) {
        out += "\t\t<version>";
        xml_text(out, version);
        out += "</version>\n";
    }
    out += "\t</header>\n";
    for (const CatalogueGame &game : catalogues_.games) {
        uint32_t found = 0;
        uint32_t roms = 0;
        const State s = state(game, found, roms);
        if (s != State::partial && s != State::missing) {
            continue;
        }
        out += "\t<game";
        xml_attribute(out, "name", game.name);
        out += ">\n\t\t<description>";
        xml_text(out, game.description.empty() ? game.name : game.description);
        out += "</description>\n";
        for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
            const CatalogueRom &rom = catalogues_.roms[r];
            if (!rom.matchable || !holders_[r].empty()) {
                continue;
            }
            out += "\t\t<rom";
            xml_attribute(out, "name", rom.name);
            if (rom.size) {
                xml_attribute(out, "size", std::to_string(*rom.size));
            }
            if (rom.crc) {
                char crc[9];
                (void)snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(*rom.crc));
                xml_attribute(out, "crc", crc);
            }
            if (rom.md5) {
                xml_attribute(out, "md5", hex(*rom.md5));
            }
            if (rom.sha1) {
                xml_attribute(out, "sha1", hex(*rom.sha1));
            }
            out += "/>\n";
        }
        out += "\t</game>\n";
    }
    out += "</datafile>\n";
}

}  // namespace zelvo::scan
