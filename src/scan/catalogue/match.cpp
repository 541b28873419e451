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
    const std::string place = where(o);
    if (!hits_.empty()) {
        places_.push_back(place);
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
                        " missing; " + std::to_string(matched_[d]) + " files matched, " +
                        std::to_string(unknown_[d]) + " unknown");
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
