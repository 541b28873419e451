#include <algorithm>
#include <string>
#include <vector>

#include "scan/catalogue/match.hpp"
#include "scan/catalogue/report_forms.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan::report_writers {

namespace {

// A cell as spreadsheets should take it: one that a spreadsheet would run
// as a formula is led by a quote, and a byte that is no part of a UTF-8
// character is written \xHH, as the hash lines write control bytes, so
// that the file is UTF-8 whatever the names hold.
void csv_field(std::string &out, std::string_view field) {
    std::string cell;
    if (!field.empty() &&
        std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) {
        cell += '\'';
    }
    cell += report_text::utf8_or_hex(field);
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

// Where an image is, as its hash lines have it.
std::string where(const Place &p) {
    return p.in_archive ? escape(p.path) + '\t' + escape(p.member) : escape(p.path);
}

// One row. `counts` is written as it is: the found and roms cells, or none.
// Two versions of one set share a header's name: the file and the version
// tell their rows apart.
void row(std::string &out, std::string_view dat, std::string_view game, std::string_view status,
         std::string_view counts, std::string_view paths, std::string_view duplicates,
         std::string_view dat_file, std::string_view dat_version) {
    csv_field(out, dat);
    out += ',';
    csv_field(out, game);
    out += ',';
    out += status;
    out += ',';
    out += counts.empty() ? "," : counts;
    out += ',';
    csv_field(out, paths);
    out += ',';
    out += duplicates;
    out += ',';
    csv_field(out, dat_file);
    out += ',';
    csv_field(out, dat_version);
    out += "\r\n";
}

}  // namespace

// Its columns are read by scripts, so new ones go at the end. One row per
// game comes first; after them, one per spare copy of a game's roms
// (status duplicate, in game order) and one per image no catalogue names
// (status unknown), each naming its image in paths and leaving the counts
// empty, so that a script that reads the games alone stops at the first
// row of neither.
void csv(const Matcher &matcher, std::string &out) {
    const Catalogues &catalogues = matcher.catalogues();
    out += "dat,game,status,found,roms,paths,duplicates,dat_file,dat_version\r\n";
    std::vector<size_t> first;
    std::vector<size_t> further;
    std::string spares;  // the duplicate rows, written after the games'
    for (uint32_t g = 0; g < catalogues.games.size(); g++) {
        const CatalogueGame &game = catalogues.games[g];
        const GameTally tally = matcher.game_tally(g);
        first.clear();
        further.clear();
        uint64_t duplicates = 0;
        for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
            const std::span<const size_t> holders = matcher.holders(r);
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
        const Catalogue &dat = catalogues.dats[game.dat];
        for (const std::vector<size_t> *part : {&first, &further}) {
            for (const size_t p : *part) {
                if (part == &further && std::binary_search(first.begin(), first.end(), p)) {
                    continue;
                }
                paths += paths.empty() ? "" : "\n";
                paths += where(matcher.places()[p]);
                if (part == &further) {
                    row(spares, dat.name, game.name, "duplicate", {}, where(matcher.places()[p]),
                        {}, dat.file, dat.version);
                }
            }
        }
        row(out, dat.name, game.name, status_name(tally.status),
            std::to_string(tally.found) + ',' + std::to_string(tally.matchable), paths,
            std::to_string(duplicates), dat.file, dat.version);
    }
    out += spares;
    for (const Place &p : matcher.unknown_places()) {
        row(out, {}, {}, "unknown", {}, where(p), {}, {}, {});
    }
}

}  // namespace zelvo::scan::report_writers
