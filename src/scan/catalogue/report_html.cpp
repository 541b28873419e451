/*
 * Writes the report as a single page: fixed head, style and script around a section per catalogue,
 * then the duplicates and the unknown images. html appends the pieces in page order, and since the
 * fixed pieces open and close each other's elements, they cannot change places. dat_section goes
 * from a catalogue down to its games, rom_item from a rom down to its places, both reading the
 * matcher and adding to the same string. Names pass through text on their way out; status words
 * and numbers need no escaping. The script finds games by the classes and data attributes written
 * here, so the two have to change together.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "scan/catalogue/match.hpp"
#include "scan/catalogue/report_forms.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan::report_writers {

namespace {

// The page is opened from a disk, mailed and archived: it fetches nothing,
// and the policy says so to the browser too, so that no name in a DAT could
// ever make it reach out.
constexpr std::string_view head = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="zelvohash-scan">
<title>)";

// Closes the title that head leaves open and breaks off inside the status list, after its first
// choice. html writes the title before it and the other choices after it.
constexpr std::string_view style = R"(</title>
<style>
:root { --complete: #2e7d32; --partial: #f2a900; --missing: #c62828; --mismatched: #6a1b9a;
        --unmatchable: #8a8a8a; --line: #d0d0d0; color-scheme: light dark; }
body { font: 15px/1.45 system-ui, sans-serif; margin: 1.5em auto; max-width: 80em; padding: 0 1em; }
h1 { font-size: 1.5em; margin: 0 0 .5em; }
h2 { font-size: 1.25em; margin: 1.5em 0 .25em; }
#filter { display: flex; flex-wrap: wrap; gap: 1em; margin-bottom: 1em; }
#filter[hidden], [hidden] { display: none; }
.about { margin: 0 0 .5em; opacity: .8; }
.bar { display: flex; height: 1.25em; border: 1px solid var(--line); border-radius: 3px;
       overflow: hidden; background: var(--line); }
.segment.complete, .legend .complete::before, .tag.complete { background: var(--complete); }
.segment.partial, .legend .partial::before, .tag.partial { background: var(--partial); }
.segment.missing, .legend .missing::before, .tag.missing { background: var(--missing); }
.segment.mismatched, .legend .mismatched::before { background: var(--mismatched); }
.legend .unmatchable::before, .tag.unmatchable, .tag.nodump, .tag.nohash { background: var(--unmatchable); }
.legend { list-style: none; display: flex; flex-wrap: wrap; gap: 1.25em; padding: 0; margin: .4em 0 1em; }
.legend li::before { content: ""; display: inline-block; width: .8em; height: .8em; margin-right: .35em;
                     border-radius: 2px; }
.legend .images::before { display: none; }
.count { font-weight: 600; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: .3em .5em; border-bottom: 1px solid var(--line); }
.tag { color: #fff; border-radius: 3px; padding: 0 .4em; font-size: .85em; white-space: nowrap; }
.tag.found { background: var(--complete); }
.tag.partial { color: #000; }
.description { font-size: .85em; opacity: .75; }
ul.roms, ul.places { margin: 0; padding-left: 1.1em; }
ul.places { list-style: circle; }
.place code { word-break: break-all; }
.place .member::before { content: " \203A  "; }
.hashes { font-size: .8em; opacity: .7; font-family: ui-monospace, monospace; }
</style>
</head>
<body>
<h1>Catalogue report</h1>
<form id="filter" hidden>
<label>Status <select name="status"><option value="">any</option>)";

// Filters the games by status and by name, with the choice in the page's
// address (#status=partial&name=mario), so that a filtered view can be kept
// and passed on. Without script nothing is hidden and the form stays away.
constexpr std::string_view script = R"(<script>
(function () {
  var form = document.getElementById('filter');
  var rows = document.querySelectorAll('tr.game');
  function apply() {
    var status = form.elements.status.value, name = form.elements.name.value;
    var needle = name.toLowerCase();
    rows.forEach(function (row) {
      var title = row.querySelector('.game-name').textContent.toLowerCase();
      row.hidden = (status !== '' && row.dataset.status !== status) || title.indexOf(needle) < 0;
    });
    document.querySelectorAll('section.dat').forEach(function (dat) {
      dat.dataset.shown = dat.querySelectorAll('tr.game:not([hidden])').length;
    });
    var wanted = new URLSearchParams();
    if (status !== '') wanted.set('status', status);
    if (name !== '') wanted.set('name', name);
    try { history.replaceState(null, '', '#' + wanted.toString()); } catch (e) {}
  }
  var given = new URLSearchParams(location.hash.slice(1));
  form.elements.status.value = given.get('status') || '';
  form.elements.name.value = given.get('name') || '';
  form.hidden = false;
  form.addEventListener('input', apply);
  form.addEventListener('change', apply);
  form.addEventListener('submit', function (e) { e.preventDefault(); });
  apply();
})();
</script>
</body>
</html>
)";

// The choices of the status filter, in their order. Mismatched is not among them, as it is a
// segment of the bar and not a status of a game: such a game is found under partial or missing.
constexpr GameStatus game_statuses[] = {GameStatus::complete, GameStatus::partial,
                                        GameStatus::missing, GameStatus::unmatchable};

// The bar's segments, in its order. A game left partial or missing because
// an image had one sum of a rom but not another is shown mismatched instead,
// so that the segments still add up to the games.
struct Segment {
    // Goes out unescaped as a class, as the tail of a data attribute and as the word the reader
    // sees, so it has to match the style's class names and be a plain word.
    std::string_view status;
    uint64_t DatTally::*count;  // null: none counted
};
constexpr Segment segments[] = {{"complete", &DatTally::complete},
                                {"partial", &DatTally::partial},
                                {"missing", &DatTally::missing},
                                {"mismatched", &DatTally::mismatched}};

// Takes each mismatched game out of the count its status put it in, on a copy of the matcher's
// tally. With 4 complete, 3 partial, 2 missing and 2 mismatched, one of these partial and one
// missing, the bar gets 4, 2, 1 and 2: 9 games, as before.
DatTally bar_tally(const Matcher &matcher, size_t d) {
    DatTally t = matcher.dat_tally(d);
    const Catalogue &dat = matcher.catalogues().dats[d];
    for (uint32_t g = dat.first_game; g < dat.first_game + dat.game_count; g++) {
        const GameTally game = matcher.game_tally(g);
        // One step down per game, however large its own mismatched count is. This relies on such a
        // game being partial or missing, as whatever is not partial is taken from missing.
        if (game.mismatched != 0) {
            (game.status == GameStatus::partial ? t.partial : t.missing)--;
        }
    }
    return t;
}

uint64_t count_of(const DatTally &t, const Segment &s) {
    return s.count == nullptr ? 0 : t.*s.count;
}

// A byte of a name that is no UTF-8 is shown \xHH, as the CSV report and
// the hash lines show it, rather than lost to U+FFFD: the reader can still
// tell which file is meant.
void text(std::string &out, std::string_view t) {
    // The order matters: markup run first would already have put U+FFFD in place of the bytes that
    // utf8_or_hex spells out.
    report_text::markup(out, report_text::utf8_or_hex(t));
}

// Brings its own leading space, so that calls can follow one another inside an open tag. The value
// is escaped, quotes included, and can be a name from a DAT; the attribute's name is written as it
// is.
void attribute(std::string &out, std::string_view name, std::string_view value) {
    out.append(" ").append(name).append("=\"");
    text(out, value);
    out += '"';
}

void attribute(std::string &out, std::string_view name, uint64_t value) {
    attribute(out, name, std::to_string(value));
}

// The word is both the class that the style's .tag rules go by and the text shown. It is not
// escaped, so it has to be a plain word.
void tag(std::string &out, std::string_view status) {
    out.append("<span class=\"tag ").append(status).append("\">").append(status).append("</span>");
}

// Writes a bare list item, so the caller has to open a list around it. Path and member are escaped
// twice for two purposes: escape gives them the form of the hash lines, then text makes that form
// fit for the page.
void place_item(const Place &place, std::string &out) {
    out.append("<li class=\"place\"><code class=\"path\">");
    text(out, escape(place.path));
    out.append("</code>");
    if (place.in_archive) {
        out.append("<code class=\"member\">");
        text(out, escape(place.member));
        out.append("</code>");
    }
    if (!place.header.empty()) {
        out.append(" <span class=\"headerless\">without its header: ");
        text(out, place.header);
        out.append("</span>");
    }
    out.append("</li>");
}

// The rom index runs across all catalogues, and the holders it leads to are themselves indexes
// into places().
void rom_item(const Matcher &matcher, uint32_t r, std::string &out) {
    const CatalogueRom &rom = matcher.catalogues().roms[r];
    const std::string_view status = status_name(matcher.rom_status(r));
    out.append("<li class=\"rom\"");
    attribute(out, "data-status", status);
    out.append("><span class=\"rom-name\">");
    text(out, rom.name);
    out.append("</span> ");
    tag(out, status);
    // Gathered apart, so that a value the DAT leaves out leaves no stray space and a rom with none
    // gets no span. A size of 16 and a CRC of 0x1a2b give "16 bytes crc 00001a2b"; a size of 0 is
    // still written, as the test is for its presence.
    std::string hashes;
    if (rom.size) {
        hashes.append(std::to_string(*rom.size)).append(" bytes");
    }
    if (rom.crc) {
        hashes.append(hashes.empty() ? "" : " ").append("crc ").append(report_text::crc(*rom.crc));
    }
    if (rom.md5) {
        hashes.append(hashes.empty() ? "" : " ").append("md5 ").append(report_text::hex(*rom.md5));
    }
    if (rom.sha1) {
        hashes.append(hashes.empty() ? "" : " ")
            .append("sha1 ")
            .append(report_text::hex(*rom.sha1));
    }
    if (!hashes.empty()) {
        out.append(" <span class=\"hashes\">").append(hashes).append("</span>");
    }
    const std::span<const size_t> holders = matcher.holders(r);
    if (!holders.empty()) {
        out.append("<ul class=\"places\">");
        for (const size_t p : holders) {
            place_item(matcher.places()[p], out);
        }
        out.append("</ul>");
    }
    out.append("</li>\n");
}

// After the catalogues: the further copies of roms found, by the rom and
// the copy found first, and the images no catalogue names.
void others(const Matcher &matcher, std::string &out) {
    const Catalogues &catalogues = matcher.catalogues();
    // The rows are gathered first because their count stands in the section's tag and text, ahead
    // of them.
    std::string rows;
    uint64_t count = 0;
    for (uint32_t r = 0; r < catalogues.roms.size(); r++) {
        const std::span<const size_t> holders = matcher.holders(r);
        const CatalogueRom &rom = catalogues.roms[r];
        const CatalogueGame &game = catalogues.games[rom.game];
        // Starts at 1, as holders[0] is the copy the others are shown against: three holders give
        // two rows, one or none gives no row.
        for (size_t k = 1; k < holders.size(); k++) {
            count++;
            rows.append("<tr class=\"duplicate\"><td><ul class=\"places\">");
            place_item(matcher.places()[holders[k]], rows);
            rows.append("</ul></td><td>");
            text(rows, catalogues.dats[game.dat].name);
            rows.append(": ");
            text(rows, game.name);
            rows.append(": <span class=\"rom-name\">");
            text(rows, rom.name);
            rows.append("</span></td><td><ul class=\"places\">");
            place_item(matcher.places()[holders[0]], rows);
            rows.append("</ul></td></tr>\n");
        }
    }
    out.append("<section class=\"duplicates\"");
    attribute(out, "data-count", count);
    out.append(">\n<h2>Duplicates</h2>\n<p class=\"about\"><span class=\"count\">")
        .append(std::to_string(count))
        .append("</span> further copies of roms found</p>\n");
    if (count != 0) {
        out.append(
               "<table>\n<thead><tr><th scope=\"col\">Copy</th><th scope=\"col\">Rom</th>"
               "<th scope=\"col\">Found first</th></tr></thead>\n<tbody>\n")
            .append(rows)
            .append("</tbody>\n</table>\n");
    }
    const std::vector<Place> &unknown = matcher.unknown_places();
    out.append("</section>\n<section class=\"unknown\"");
    attribute(out, "data-count", unknown.size());
    out.append(">\n<h2>Unknown images</h2>\n<p class=\"about\"><span class=\"count\">")
        .append(std::to_string(unknown.size()))
        .append("</span> files and members that no catalogue names</p>\n");
    if (!unknown.empty()) {
        out.append("<ul class=\"places\">");
        for (const Place &p : unknown) {
            place_item(p, out);
        }
        out.append("</ul>\n");
    }
    out.append("</section>\n");
}

// Games and roms lie in runs: a catalogue has game_count games from first_game on, a game has
// rom_count roms from first_rom on. Both indexes run across all catalogues and are passed to the
// matcher as they are.
void dat_section(const Matcher &matcher, size_t d, std::string &out) {
    const Catalogues &catalogues = matcher.catalogues();
    const Catalogue &dat = catalogues.dats[d];
    const DatTally t = bar_tally(matcher, d);
    // The games that the percentage is taken of; unmatchable ones are not in the sum. With 199
    // complete and 1 missing it is 200, and the percentage is 19900 / 200 = 99. A catalogue with
    // nothing to look for leaves 0 here and shows 0%, without a division.
    uint64_t looked_for = 0;
    for (const Segment &s : segments) {
        looked_for += count_of(t, s);
    }
    out.append("<section class=\"dat\"");
    // Numbered from 1 by position and not by name, so that two catalogues of the same name still
    // get different ids.
    attribute(out, "id", "dat-" + std::to_string(d + 1));
    attribute(out, "data-games", dat.game_count);
    for (const Segment &s : segments) {
        attribute(out, "data-" + std::string(s.status), count_of(t, s));
    }
    attribute(out, "data-unmatchable", t.unmatchable);
    attribute(out, "data-matched", t.matched);
    attribute(out, "data-unknown", t.unknown);
    out.append(">\n<h2>");
    text(out, dat.name);
    out.append("</h2>\n<p class=\"about\">");
    if (!dat.description.empty() && dat.description != dat.name) {
        text(out, dat.description);
        out.append(" &middot; ");
    }
    out.append("<code class=\"file\">");
    text(out, dat.file);
    out.append("</code>");
    if (!dat.version.empty()) {
        out.append(" &middot; version <span class=\"version\">");
        text(out, dat.version);
        out.append("</span>");
    }
    out.append("</p>\n");
    // The bar holds no text, so this is what a screen reader has to say of it: "4 complete, 2
    // partial, 1 missing, 2 mismatched".
    std::string label;
    for (const Segment &s : segments) {
        label.append(label.empty() ? "" : ", ")
            .append(std::to_string(count_of(t, s)))
            .append(" ")
            .append(s.status);
    }
    out.append("<div class=\"bar\" role=\"img\"");
    attribute(out, "aria-label", label);
    out.append(">");
    for (const Segment &s : segments) {
        const uint64_t n = count_of(t, s);
        out.append("<span class=\"segment ").append(s.status).append("\"");
        attribute(out, "data-count", n);
        // The browser shares out the bar by these numbers: 3 against 1 gives three quarters and
        // one quarter, and a 0 takes no room. It needs the inline styles that the head's policy
        // allows.
        attribute(out, "style", "flex-grow: " + std::to_string(n));
        attribute(out, "title", std::to_string(n) + " " + std::string(s.status));
        out.append("></span>");
    }
    out.append("</div>\n<ul class=\"legend\">");
    for (const Segment &s : segments) {
        out.append("<li class=\"").append(s.status).append("\"><span class=\"count\">");
        out.append(std::to_string(count_of(t, s))).append("</span> ").append(s.status);
        out.append("</li>");
    }
    out.append("<li class=\"unmatchable\"><span class=\"count\">")
        .append(std::to_string(t.unmatchable))
        .append("</span> unmatchable, nothing to look for</li>");
    // Floor, so that 100% is never shown for a set that lacks a game.
    const uint64_t percent = looked_for == 0 ? 0 : t.complete * 100 / looked_for;
    out.append("<li class=\"images\"><span class=\"percent\">")
        .append(std::to_string(percent))
        .append("%</span> complete; ")
        .append(std::to_string(t.matched))
        .append(" images matched, ")
        .append(std::to_string(t.unknown))
        .append(" unknown</li></ul>\n");
    out.append(
        "<table class=\"games\">\n<thead><tr><th scope=\"col\">Game</th>"
        "<th scope=\"col\">Status</th><th scope=\"col\">Found</th>"
        "<th scope=\"col\">Roms, and where each was found</th></tr></thead>\n<tbody>\n");
    for (uint32_t g = dat.first_game; g < dat.first_game + dat.game_count; g++) {
        const CatalogueGame &game = catalogues.games[g];
        const GameTally tally = matcher.game_tally(g);
        const std::string_view status = status_name(tally.status);
        out.append("<tr class=\"game\"");
        // The script compares this with the chosen option. It is the game's own status, even where
        // the bar counts the game as mismatched.
        attribute(out, "data-status", status);
        attribute(out, "data-found", tally.found);
        attribute(out, "data-matchable", tally.matchable);
        out.append("><td><span class=\"game-name\">");
        text(out, game.name);
        out.append("</span>");
        if (!game.description.empty() && game.description != game.name) {
            out.append("<div class=\"description\">");
            text(out, game.description);
            out.append("</div>");
        }
        out.append("</td><td>");
        tag(out, status);
        out.append("</td><td class=\"found\">")
            .append(std::to_string(tally.found))
            .append(" of ")
            .append(std::to_string(tally.matchable))
            .append("</td><td><ul class=\"roms\">\n");
        for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
            rom_item(matcher, r, out);
        }
        out.append("</ul></td></tr>\n");
    }
    out.append("</tbody>\n</table>\n</section>\n");
}

}  // namespace

void html(const Matcher &matcher, std::string &out) {
    const Catalogues &catalogues = matcher.catalogues();
    out.append(head);
    // The names are joined as they are and escaped once, by text, after the loop; escaping them
    // here as well would show the reader the escapes. Catalogues A and B give "Catalogue report:
    // A; B".
    std::string title = "Catalogue report";
    for (size_t d = 0; d < catalogues.dats.size(); d++) {
        title.append(d == 0 ? ": " : "; ").append(catalogues.dats[d].name);
    }
    text(out, title);
    out.append(style);
    // An option without a value attribute has its text as its value, so these have to be the words
    // that data-status carries.
    for (const GameStatus s : game_statuses) {
        out.append("<option>").append(status_name(s)).append("</option>");
    }
    out.append(
        "</select></label>\n<label>Name <input name=\"name\" type=\"search\" "
        "autocomplete=\"off\"></label>\n</form>\n<main>\n");
    for (size_t d = 0; d < catalogues.dats.size(); d++) {
        dat_section(matcher, d, out);
    }
    others(matcher, out);
    out.append("</main>\n");
    // Comes last, since the script looks up the rows as soon as it runs and would find none if it
    // stood before them.
    out.append(script);
}

}  // namespace zelvo::scan::report_writers
