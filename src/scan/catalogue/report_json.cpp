/*
 * Writes the report as one JSON object with three arrays: the catalogues with their games and roms
 * nested inside, the further copies, and the images no catalogue names. json appends to the output
 * as it walks the matcher's model, with no tree in between, so the commas, the brackets and the
 * order of the calls are what keep the document well formed. Names and paths go through
 * json_string, which brings its own quotes, while hex digits and status words are put between
 * plain ones.
 */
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
    // For descriptions and versions. Names and files go to json_string directly, so an empty one
    // stays a string.
    return text.empty() ? std::string("null") : json_string(text);
}

// Escapes nothing, which is enough for the hex digits it is given; other text belongs in
// json_string.
std::string quoted(const std::string &text) { return '"' + text + '"'; }

void place_object(const Place &place, std::string &out) {
    out.append("{\"path\":").append(json_string(place.path));
    // in_archive decides, not the member's length: null means that the path is the image itself,
    // while a member with an empty name would still be a string.
    out.append(",\"member\":").append(place.in_archive ? json_string(place.member) : "null");
    out.append(",\"without_header\":")
        .append(place.header.empty() ? "null" : json_string(place.header));
    out += '}';
}

void rom_object(const Matcher &matcher, uint32_t r, std::string &out) {
    const CatalogueRom &rom = matcher.catalogues().roms[r];
    out.append("{\"name\":").append(json_string(rom.name));
    // Here and for the hashes the test is whether the DAT gave a value, so a size of 0 is written
    // as 0 and not as null.
    out.append(",\"size\":").append(rom.size ? std::to_string(*rom.size) : "null");
    out.append(",\"crc\":").append(rom.crc ? quoted(report_text::crc(*rom.crc)) : "null");
    out.append(",\"md5\":").append(rom.md5 ? quoted(report_text::hex(*rom.md5)) : "null");
    out.append(",\"sha1\":").append(rom.sha1 ? quoted(report_text::hex(*rom.sha1)) : "null");
    out.append(",\"sha256\":").append(rom.sha256 ? quoted(report_text::hex(*rom.sha256)) : "null");
    out.append(",\"status\":\"").append(status_name(matcher.rom_status(r)));
    out.append("\",\"found_at\":[");
    bool first = true;
    // Lists all the holders, so a rom with further copies has them here as well as in the
    // duplicates array.
    for (const size_t p : matcher.holders(r)) {
        out.append(first ? "" : ",");
        place_object(matcher.places()[p], out);
        first = false;
    }
    out.append("]}");
}

// Each further copy of a rom, with the rom and the copy found first.
void duplicates(const Matcher &matcher, std::string &out) {
    const Catalogues &catalogues = matcher.catalogues();
    bool first = true;
    for (uint32_t r = 0; r < catalogues.roms.size(); r++) {
        const std::span<const size_t> holders = matcher.holders(r);
        const CatalogueRom &rom = catalogues.roms[r];
        // A rom leads to its game and the game to its DAT, so one pass over the roms of all
        // catalogues can name all three.
        const CatalogueGame &game = catalogues.games[rom.game];
        // Three holders give two objects, both with the first holder as copy_of.
        for (size_t k = 1; k < holders.size(); k++) {
            out.append(first ? "\n" : ",\n").append("{\"dat\":");
            out.append(json_string(catalogues.dats[game.dat].name));
            out.append(",\"file\":").append(json_string(catalogues.dats[game.dat].file));
            out.append(",\"game\":").append(json_string(game.name));
            out.append(",\"rom\":").append(json_string(rom.name));
            out.append(",\"place\":");
            place_object(matcher.places()[holders[k]], out);
            out.append(",\"copy_of\":");
            place_object(matcher.places()[holders[0]], out);
            out += '}';
            first = false;
        }
    }
}

}  // namespace

// A newline before each game keeps a large report fit for grep and diff.
void json(const Matcher &matcher, std::string &out) {
    const Catalogues &catalogues = matcher.catalogues();
    out += "{\"dats\":[";
    for (size_t d = 0; d < catalogues.dats.size(); d++) {
        const Catalogue &dat = catalogues.dats[d];
        // The tally as the matcher gives it: a game with a mismatched rom stays under partial or
        // missing here, while the HTML bar moves it to a segment of its own.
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
            // Game indexes run on from one catalogue to the next, so the first game is told by
            // first_game and not by 0: with first_game 5 and two games, 5 goes without a comma and
            // 6 gets one.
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
    // An array with nothing in it comes out as its two brackets with a line break between them,
    // which is still valid JSON.
    out.append("\n],\"duplicates\":[");
    duplicates(matcher, out);
    out.append("\n],\"unknown\":[");
    for (size_t u = 0; u < matcher.unknown_places().size(); u++) {
        out.append(u == 0 ? "\n" : ",\n");
        place_object(matcher.unknown_places()[u], out);
    }
    out.append("\n]}\n");
}

}  // namespace zelvo::scan::report_writers
