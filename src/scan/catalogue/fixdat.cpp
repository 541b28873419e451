/*
 * Appends to the caller's string a Logiqx XML DAT of the roms that a matcher reports missing, in
 * the order the catalogues were loaded. The header joins the names of all the catalogues, then one
 * pass over the games asks the matcher for each game's status and, in those with gaps, for each
 * rom's. Nothing here changes the matcher or clears the string, so text already in it stays in
 * front.
 */
#include <string>

#include "scan/catalogue/match.hpp"
#include "scan/catalogue/report_forms.hpp"

namespace zelvo::scan {

namespace {

// Puts its own space first, so calls can follow a tag name or one another directly. Only the value
// goes through markup(); the name is written as it stands and must already be valid XML.
void xml_attribute(std::string &out, const char *name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    report_text::markup(out, value);
    out += '"';
}

}  // namespace

void write_fixdat(const Matcher &matcher, std::string &out) {
    const Catalogues &catalogues = matcher.catalogues();
    std::string name = "fixdat of ";
    std::string version;
    for (size_t d = 0; d < catalogues.dats.size(); d++) {
        name += d == 0 ? "" : "; ";
        name += catalogues.dats[d].name;
        // A version is kept only when one catalogue is loaded; with two, "A" and "B", the name
        // becomes "fixdat of A; B" and the version element is left out.
        version = catalogues.dats.size() == 1 ? catalogues.dats[d].version : "";
    }
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
        "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
        "<datafile>\n\t<header>\n\t\t<name>";
    report_text::markup(out, name);
    out += "</name>\n\t\t<description>";
    report_text::markup(out, "the roms missing from the collection scanned");
    out += "</description>\n";
    if (!version.empty()) {
        out += "\t\t<version>";
        report_text::markup(out, version);
        out += "</version>\n";
    }
    out += "\t</header>\n";
    for (uint32_t g = 0; g < catalogues.games.size(); g++) {
        const GameStatus s = matcher.game_tally(g).status;
        // Passing over the other statuses here keeps game elements with no rom to list out of the
        // result.
        if (s != GameStatus::partial && s != GameStatus::missing) {
            continue;
        }
        const CatalogueGame &game = catalogues.games[g];
        out += "\t<game";
        xml_attribute(out, "name", game.name);
        out += ">\n\t\t<description>";
        report_text::markup(out, game.description.empty() ? game.name : game.description);
        out += "</description>\n";
        // A game's roms lie side by side in the shared list: first_rom 10 and rom_count 3 visit
        // 10, 11 and 12.
        for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
            if (matcher.rom_status(r) != RomStatus::missing) {
                continue;
            }
            const CatalogueRom &rom = catalogues.roms[r];
            out += "\t\t<rom";
            xml_attribute(out, "name", rom.name);
            // Tests whether a size is stated, not its value, so a rom of zero bytes still gets
            // size="0".
            if (rom.size) {
                xml_attribute(out, "size", std::to_string(*rom.size));
            }
            if (rom.crc) {
                xml_attribute(out, "crc", report_text::crc(*rom.crc));
            }
            if (rom.md5) {
                xml_attribute(out, "md5", report_text::hex(*rom.md5));
            }
            if (rom.sha1) {
                xml_attribute(out, "sha1", report_text::hex(*rom.sha1));
            }
            out += "/>\n";
        }
        out += "\t</game>\n";
    }
    out += "</datafile>\n";
}

}  // namespace zelvo::scan
