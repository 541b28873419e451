#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "scan/catalogue/match.hpp"
#include "scan/catalogue/report_forms.hpp"
#include "scan/output/formats.hpp"

namespace zelvo::scan::report_writers {

namespace {

// What a DAT leaves out is null rather than absent or empty, so that every
// object of a kind has the same keys.
std::string text_or_null(std::string_view text) {
    return text.empty() ? std::string("null") : json_string(text);
}

std::string quoted(const std::string &text) { return '"' + text + '"'; }

void rom_object(const Matcher &matcher, uint32_t r, std::string &out) {
    const CatalogueRom &rom = matcher.catalogues().roms[r];
    out.append("{\"name\":").append(json_string(rom.name));
    out.append(",\"size\":").append(rom.size ? std::to_string(*rom.size) : "null");
    out.append(",\"crc\":").append(rom.crc ? quoted(report_text::crc(*rom.crc)) : "null");
    out.append(",\"md5\":").append(rom.md5 ? quoted(report_text::hex(*rom.md5)) : "null");
    out.append(",\"sha1\":").append(rom.sha1 ? quoted(report_text::hex(*rom.sha1)) : "null");
    out.append(",\"sha256\":").append(rom.sha256 ? quoted(report_text::hex(*rom.sha256)) : "null");
    out.append(",\"status\":\"").append(status_name(matcher.rom_status(r)));
    out.append("\",\"found_at\":[");
    bool first = true;
    for (const size_t p : matcher.holders(r)) {
        const Place &place = matcher.places()[p];
        out.append(first ? "" : ",").append("{\"path\":").append(json_string(place.path));
        out.append(",\"member\":").append(place.in_archive ? json_string(place.member) : "null");
        out.append(",\"without_header\":")
            .append(place.header.empty() ? "null" : json_string(place.header));
        out += '}';
        first = false;
    }
    out.append("]}");
}

}  // namespace

// A newline before each game keeps a large report fit for grep and diff.
void json(const Matcher &matcher, std::string &out) {
    const Catalogues &catalogues = matcher.catalogues();
    out += "{\"dats\":[";
    for (size_t d = 0; d < catalogues.dats.size(); d++) {
        const Catalogue &dat = catalogues.dats[d];
        const DatTally t = matcher.dat_tally(d);
        out.append(d == 0 ? "\n" : ",\n").append("{\"name\":").append(json_string(dat.name));
        out.append(",\"description\":").append(text_or_null(dat.description));
        out.append(",\"file\":").append(json_string(dat.file));
        out.append(",\"version\":").append(text_or_null(dat.version));
        out.append(",\"counts\":{\"complete\":").append(std::to_string(t.complete));
        out.append(",\"partial\":").append(std::to_string(t.partial));
        out.append(",\"missing\":").append(std::to_string(t.missing));
        out.append(",\"unmatchable\":").append(std::to_string(t.unmatchable));
        out.append("},\"images\":{\"matched\":").append(std::to_string(t.matched));
        out.append(",\"unknown\":").append(std::to_string(t.unknown));
        out.append("},\"games\":[");
        for (uint32_t g = dat.first_game; g < dat.first_game + dat.game_count; g++) {
            const CatalogueGame &game = catalogues.games[g];
            const GameTally tally = matcher.game_tally(g);
            out.append(g == dat.first_game ? "\n" : ",\n");
            out.append("{\"name\":").append(json_string(game.name));
            out.append(",\"description\":").append(text_or_null(game.description));
            out.append(",\"status\":\"").append(status_name(tally.status));
            out.append("\",\"found\":").append(std::to_string(tally.found));
            out.append(",\"matchable\":").append(std::to_string(tally.matchable));
            out.append(",\"roms\":[");
            for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
                out.append(r == game.first_rom ? "" : ",");
                rom_object(matcher, r, out);
            }
            out.append("]}");
        }
        out.append("\n]}");
    }
    out.append("\n]}\n");
}

}  // namespace zelvo::scan::report_writers
