// zelvohash-scan --dat: what it names, counts, reports and writes as a
// fixdat is checked against a small model of the matching written here,
// over digests from the OpenSSL model and a bitwise CRC-32; the report is
// read back by Python's csv module and the fixdat by Python's xml.etree and
// by the scanner itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "archive_fixtures.hpp"
#include "scan_support.hpp"

namespace {

using namespace archive_fixtures;

// An archive at `dest`, made apart so that its sources stay out of the scan.
void archive_at(const TempDir &dir, const std::string &dest, const std::vector<Member> &members) {
    // Only the last component of `dest` is kept under made/: "set/set.zip" is built as
    // made/set.zip and then moved.
    const fs::path made =
        make_archive(dir, "made/" + fs::path(dest).filename().string(), "zip-deflated", members);
    fs::create_directories((dir.path() / dest).parent_path());
    fs::rename(made, dir.path() / dest);
}

// The register starts as all ones and is inverted at the end, so empty input gives 0. Bits are
// taken low end first.
uint32_t crc_model(const Bytes &bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (const uint8_t b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; k++) {
            // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
            // is mixed in only for a set bit. The unsigned wrap is well defined.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

std::string crc_hex(uint32_t crc) {
    char text[9];
    (void)snprintf(text, sizeof text, "%08x", crc);
    return text;
}

// Handles the markup characters and the double quote, enough for a double-quoted attribute. Tabs
// and line breaks pass through as they are, which is why xml_of treats the tab in one rom's name
// by itself.
std::string xml_escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        out += c == '&'   ? "&amp;"
               : c == '<' ? "&lt;"
               : c == '>' ? "&gt;"
               : c == '"' ? "&quot;"
                          : std::string(1, c);
    }
    return out;
}

// The version every model DAT's header gives.
const std::string model_version = "20260101";

struct ModelRom {
    std::string name;
    std::optional<uint64_t> size;
    std::optional<std::string> md5;
    std::optional<uint32_t> crc{};
    std::string sha1{};
    bool nodump = false;  // status="nodump": never looked for, whatever its hashes
    bool matchable() const { return !nodump && (md5 || !sha1.empty() || (crc && size)); }
};

struct ModelGame {
    std::string name;      // as the reader must decode it
    std::string xml_name;  // as the DAT spells it
    std::vector<ModelRom> roms;
};

struct ModelDat {
    std::string name;
    std::string xml_name;  // the header's <name>, as spelt
    std::string element;   // game or machine
    std::vector<ModelGame> games;
    std::string file{};  // as the report names it: as given, and the member of a pack

    std::string xml() const {
        std::string out =
            "<?xml version=\"1.0\"?>\n<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM "
            "Management Datafile//EN\" \"http://www.logiqx.com/Dats/datafile.dtd\">\n"
            "<datafile>\n\t<header>\n\t\t<name>" +
            xml_name + "</name>\n\t\t<version>" + model_version + "</version>\n\t</header>\n";
        for (const ModelGame &g : games) {
            out += "\t<" + element + " name=\"" + g.xml_name + "\">\n\t\t<description>" +
                   "<![CDATA[" + g.name + " <desc>]]></description>\n";
            for (const ModelRom &r : g.roms) {
                out += "\t\t<rom name=\"" + xml_escaped(r.name) + "\"";
                if (r.size) {
                    out += " size=\"" + std::to_string(*r.size) + "\"";
                }
                if (r.crc) {
                    out += " crc=\"" + crc_hex(*r.crc) + "\"";
                }
                if (r.md5) {
                    out += " md5=\"" + *r.md5 + "\"";
                }
                if (!r.sha1.empty()) {
                    out += " sha1=\"" + r.sha1 + "\"";
                }
                if (r.nodump) {
                    out += " status=\"nodump\"";
                }
                out += "/>\n";
            }
            out += "\t</" + element + ">\n";
        }
        return out + "</datafile>\n";
    }

    // The same as ClrMamePro writes it, every name a quoted string.
    std::string cmp() const {
        const auto quoted = [](const std::string &text) {
            std::string out = "\"";
            for (const char c : text) {
                out += c == '"' || c == '\\' ? std::string{'\\', c} : std::string(1, c);
            }
            return out + "\"";
        };
        std::string out =
            "clrmamepro (\n\tname " + quoted(name) + "\n\tversion " + model_version + "\n)\n\n";
        for (const ModelGame &g : games) {
            out += element + " (\n\tname " + quoted(g.name) + "\n\tdescription " +
                   quoted(g.name + " <desc>") + "\n";
            for (const ModelRom &r : g.roms) {
                out += "\trom ( name " + quoted(r.name);
                if (r.size) {
                    out += " size " + std::to_string(*r.size);
                }
                if (r.crc) {
                    out += " crc " + crc_hex(*r.crc);
                }
                if (r.md5) {
                    out += " md5 " + *r.md5;
                }
                if (!r.sha1.empty()) {
                    out += " sha1 " + r.sha1;
                }
                if (r.nodump) {
                    out += " flags nodump";  // as older DATs say status nodump
                }
                out += " )\n";
            }
            out += ")\n\n";
        }
        return out;
    }
};

// An image the walk finds: a file, or a member of an archive.
struct ModelImage {
    std::string path;
    std::optional<std::string> member;
    Bytes bytes;
    // The member follows its archive after a tab that is added once both are escaped. expect()
    // uses this text at the end of a --names line and as a path in the report.
    std::string where() const {
        return member ? escaped(path) + "\t" + escaped(*member) : escaped(path);
    }
};

bool matches(const ModelRom &rom, const ModelImage &image) {
    const uint64_t size = image.bytes.size();
    if (!rom.matchable()) {
        return false;
    }
    if (rom.md5) {
        return *rom.md5 == oracle_md5(image.bytes) && (!rom.size || *rom.size == size);
    }
    return rom.crc && rom.size && *rom.crc == crc_model(image.bytes) && *rom.size == size;
}

// What the scan should say of the images, in walk order, under the DATs.
struct Expected {
    // Notes on images a rom's md5 names at another size, then the summary.
    std::string names, summary;
    std::vector<std::vector<std::string>> rows;  // the report's, header first
    std::vector<std::string> fixdat;             // "game NAME" and "rom NAME SIZE CRC MD5"
    bool incomplete = false;
};

Expected expect(const std::vector<ModelDat> &dats, const std::vector<ModelImage> &images) {
    Expected e;
    // Per rom, the images that hold it, by their place in the walk.
    std::map<std::tuple<size_t, size_t, size_t>, std::vector<size_t>> found;
    std::vector<uint64_t> matched(dats.size());
    std::vector<uint64_t> unknown(dats.size());
    std::string notes;
    std::set<std::tuple<size_t, size_t, size_t>>
        denied;                                   // roms an image's md5 named at another size
    std::vector<size_t> unknown_images;           // that no rom of any DAT names, in walk order
    std::vector<std::vector<std::string>> spare;  // the report's duplicate rows, after the games'
    for (size_t i = 0; i < images.size(); i++) {
        const ModelImage &image = images[i];
        const bool empty = image.bytes.empty();
        bool any = false;
        for (size_t d = 0; d < dats.size(); d++) {
            bool here = false;
            for (size_t g = 0; g < dats[d].games.size(); g++) {
                for (size_t r = 0; r < dats[d].games[g].roms.size(); r++) {
                    const ModelRom &rom = dats[d].games[g].roms[r];
                    if (rom.matchable() && rom.md5 && rom.size && *rom.size != image.bytes.size() &&
                        *rom.md5 == oracle_md5(image.bytes)) {
                        notes += "zelvohash-scan: " +
                                 (image.member ? escaped(image.path) + ": " + escaped(*image.member)
                                               : escaped(image.path)) +
                                 ": has the md5 of " + escaped(dats[d].name) + ": " +
                                 escaped(dats[d].games[g].name) + ": " + escaped(rom.name) +
                                 " but not its size: a bad dump, or a wrong catalogue\n";
                        denied.insert({d, g, r});
                    }
                    if (!matches(rom, image)) {
                        continue;
                    }
                    here = any = true;
                    found[{d, g, r}].push_back(i);
                    e.names += escaped(dats[d].name) + "\t" + escaped(dats[d].games[g].name) +
                               "\t" + escaped(dats[d].games[g].roms[r].name) + "\t" +
                               image.where() + "\n";
                }
            }
            // An empty file is in no list: unknown to none.
            matched[d] += here ? 1u : 0u;
            unknown[d] += here || empty ? 0u : 1u;
        }
        if (!any && !empty) {
            e.names += "?\t?\t?\t" + image.where() + "\n";
            unknown_images.push_back(i);
        }
    }
    e.rows.push_back({"dat", "game", "status", "found", "roms", "paths", "duplicates", "dat_file",
                      "dat_version"});
    for (size_t d = 0; d < dats.size(); d++) {
        uint64_t complete = 0;
        uint64_t partial = 0;
        uint64_t missing = 0;
        uint64_t mismatched = 0;
        for (size_t g = 0; g < dats[d].games.size(); g++) {
            const ModelGame &game = dats[d].games[g];
            bool denied_here = false;
            uint64_t have = 0;
            uint64_t roms = 0;
            uint64_t duplicates = 0;
            std::vector<bool> first(images.size());
            std::vector<bool> further(images.size());
            std::vector<const ModelRom *> absent;
            for (size_t r = 0; r < game.roms.size(); r++) {
                if (!game.roms[r].matchable()) {
                    continue;
                }
                roms++;
                const auto t = found.find({d, g, r});
                if (t == found.end()) {
                    absent.push_back(&game.roms[r]);
                    denied_here = denied_here || denied.count({d, g, r}) != 0;
                    continue;
                }
                have++;
                duplicates += t->second.size() - 1;
                first[t->second.front()] = true;
                for (size_t k = 1; k < t->second.size(); k++) {
                    further[t->second[k]] = true;
                }
            }
            const std::string status = roms == 0      ? "unmatchable"
                                       : have == roms ? "complete"
                                       : have != 0    ? "partial"
                                                      : "missing";
            complete += status == "complete" ? 1u : 0u;
            partial += status == "partial" ? 1u : 0u;
            missing += status == "missing" ? 1u : 0u;
            mismatched += denied_here ? 1u : 0u;
            // The images that make the game up, then its spare copies, each
            // part in walk order and each image once.
            std::string paths;
            for (const bool copy : {false, true}) {
                for (size_t i = 0; i < images.size(); i++) {
                    if (copy ? further[i] && !first[i] : first[i]) {
                        paths += (paths.empty() ? "" : "\n") + images[i].where();
                    }
                    if (copy && further[i] && !first[i]) {
                        spare.push_back({dats[d].name, game.name, "duplicate", "", "",
                                         images[i].where(), "", dats[d].file, model_version});
                    }
                }
            }
            e.rows.push_back({dats[d].name, game.name, status, std::to_string(have),
                              std::to_string(roms), paths, std::to_string(duplicates), dats[d].file,
                              model_version});
            if (status == "partial" || status == "missing") {
                e.incomplete = true;
                e.fixdat.push_back("game " + hex_of(game.name));
                for (const ModelRom *r : absent) {
                    e.fixdat.push_back(
                        "rom " + hex_of(r->name) + " " + (r->size ? std::to_string(*r->size) : "") +
                        " " + (r->crc ? crc_hex(*r->crc) : "") + " " + r->md5.value_or(""));
                }
            }
        }
        e.summary +=
            "zelvohash-scan: " + escaped(dats[d].name) + ": " + std::to_string(complete) +
            " games complete, " + std::to_string(partial) + " partial, " + std::to_string(missing) +
            " missing; " + std::to_string(matched[d]) + " files matched, " +
            std::to_string(unknown[d]) + " unknown" +
            (mismatched != 0 ? "; " + std::to_string(mismatched) + " games with a mismatch" : "") +
            "\n";
    }
    e.rows.insert(e.rows.end(), spare.begin(), spare.end());
    for (const size_t i : unknown_images) {
        e.rows.push_back({"", "", "unknown", "", "", images[i].where(), "", "", ""});
    }
    e.summary = notes + e.summary;
    return e;
}

// The arguments reach the program as sys.argv[1] onwards. A script that fails exits non-zero and
// is reported here with its standard error. ASSERT needs a function returning void, so this uses
// EXPECT and still returns what was printed.
std::string python(const std::string &program, const std::vector<std::string> &args) {
    RunOptions options;
    options.program = "python3";
    std::vector<std::string> all{"-c", program};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = run_program(all, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The report's rows as Python's csv module reads them, each field in hex.
std::vector<std::vector<std::string>> csv_rows(const fs::path &file) {
    // newline='' leaves line breaks inside quoted fields to the csv module, strict=True makes
    // malformed quoting an error, and surrogateescape carries bytes that are not UTF-8 through. In
    // hex no field can contain the separators of the output.
    const std::string out = python(R"(
import csv, sys
with open(sys.argv[1], newline='', encoding='utf-8', errors='surrogateescape') as f:
    for row in csv.reader(f, strict=True):
        print(' '.join(x.encode('utf-8', 'surrogateescape').hex() for x in row) or '-')
)",
                                   {file.string()});
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : split_lines(out)) {
        std::vector<std::string> row;
        std::string field;
        // Takes two digits a step. At a space, i-- and the loop's += 2 together move on by one, so
        // a second space in a row yields an empty field: "61  62" becomes "a", "", "b". For a
        // space at index 0 the unsigned i wraps and comes back to 1.
        for (size_t i = 0; i + 1 < line.size(); i += 2) {
            if (line[i] == ' ') {
                row.push_back(field);
                field.clear();
                i--;
                continue;
            }
            field += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        }
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

// A strict XML parser's view of a fixdat: its games and their roms.
std::vector<std::string> fixdat_entries(const fs::path &file) {
    // ElementTree raises on XML that is not well formed, and that or a failed assert makes
    // python() fail the test. Names are encoded as UTF-8 before hex, to compare with hex_of, and
    // missing attributes print as empty strings to keep their places.
    const std::string out = python(R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == 'datafile', root.tag
assert root.find('header/name') is not None
for g in root.findall('game'):
    print('game', g.get('name').encode().hex())
    assert g.find('description') is not None
    for r in g.findall('rom'):
        print('rom', r.get('name').encode().hex(), r.get('size', ''), r.get('crc', ''),
              r.get('md5', ''))
)",
                                   {file.string()});
    std::vector<std::string> entries;
    for (std::string line : split_lines(out)) {
        line.pop_back();
        entries.push_back(line);
    }
    return entries;
}

// The collection: loose files with odd names, a copy, an archive, and
// files that only a wrong size or nothing at all would name.
struct Collection {
    std::vector<ModelImage> images;  // in walk order
    std::vector<ModelDat> dats;
};

Collection make_collection(const TempDir &dir) {
    const Bytes alpha = rom_bytes(1000, 1);
    const Bytes beta = nes_image(false);
    const Bytes gamma = rom_bytes(777, 3);
    const Bytes delta = rom_bytes(500, 4);
    const Bytes epsilon = rom_bytes(600, 5);
    const Bytes zeta = rom_bytes(900, 6);
    const Bytes stray = rom_bytes(100, 7);
    const Bytes odd = rom_bytes(300, 8);
    std::vector<std::pair<std::string, Bytes>> files = {
        {"alpha.sfc", alpha},     {"back\\slash.smc", alpha}, {"beta.nes", beta},
        {"crc only.bin", gamma},  {"new\nline.gen", odd},     {"tab\tname.lnx", epsilon},
        {"wrong size.md", delta}, {"empty.bin", {}},
    };
    Collection c;
    for (const auto &[name, bytes] : files) {
        dir.write("set/" + name, bytes);
    }
    archive_at(dir, "set/set.zip", {{"Zeta (World).sfc", zeta}, {"dir/stray.bin", stray}});
    files.emplace_back("set.zip", Bytes{});
    std::sort(files.begin(), files.end());
    for (const auto &[name, bytes] : files) {
        if (name == "set.zip") {
            c.images.push_back({"set/set.zip", "Zeta (World).sfc", zeta});
            c.images.push_back({"set/set.zip", "dir/stray.bin", stray});
        } else {
            c.images.push_back({"set/" + name, std::nullopt, bytes});
        }
    }
    const std::string absent_md5 = oracle_md5(rom_bytes(50, 9));
    ModelDat logiqx{"Test & <Set>", "<![CDATA[Test & <Set>]]>", "game", {}};
    logiqx.games = {
        {"Alpha & Omega \"1\"",
         "Alpha &amp; Omega &quot;1&quot;",
         {{"alpha.sfc", alpha.size(), oracle_md5(alpha), crc_model(alpha), {}}}},
        {"Beta",
         "Beta",
         {{"beta.nes", std::nullopt, oracle_md5(beta), std::nullopt, {}},
          {"beta <b>.bin", 50, absent_md5, std::nullopt, {}}}},
        {"Gamma", "Gamma", {{"gamma.bin", gamma.size(), std::nullopt, crc_model(gamma), {}}}},
        {"Delta", "Delta", {{"delta.md", delta.size() + 1, oracle_md5(delta), std::nullopt, {}}}},
        {"\xC3\x89psilon",
         "&#201;psilon",
         {{"e\tpsilon.lnx", epsilon.size(), oracle_md5(epsilon)}}},
        {"Zeta", "Zeta", {{"Zeta (World).sfc", zeta.size(), oracle_md5(zeta)}}},
        // Found by its sha1 alone, which no image has.
        {"No hash",
         "No hash",
         {{"nohash.bin", 10, std::nullopt, std::nullopt,
           "0123456789abcdef0123456789abcdef01234567"},
          // Known bad: never looked for, though an image has its hashes.
          {"bad dump.bin", gamma.size(), oracle_md5(gamma), crc_model(gamma), {}, true}}},
        {"Missing", "Missing", {{"missing.bin", 50, absent_md5, 0x12345678u}}},
    };
    // Tabs in attributes are normalised to spaces unless written as references.
    logiqx.games[4].roms[0].name = "e\tpsilon.lnx";
    ModelDat machines{"Machines", "Machines", "machine", {}};
    machines.games = {
        {"alpha machine", "alpha machine", {{"a.sfc", alpha.size(), oracle_md5(alpha)}}},
        {"zeta machine", "zeta machine", {{"z.sfc", std::nullopt, oracle_md5(zeta)}}},
        {"stray machine",
         "stray machine",
         {{"s.bin", stray.size(), std::nullopt, crc_model(stray)}}},
    };
    c.dats = {logiqx, machines};
    return c;
}

// What the collection's first DAT is told to say of the roms it cannot look for.
const std::string unmatchable_note =
    "zelvohash-scan: Test & <Set>: 1 rom is known to have no good dump: not looked for\n";

// Only the first match is replaced: find gives the position of the "e", and the tab is one further
// on. Machines has no such name and comes back as xml() made it.
std::string xml_of(const ModelDat &dat) {
    std::string xml = dat.xml();
    // The one tab in a rom's name, as a character reference.
    const size_t tab = xml.find("e\tpsilon");
    if (tab != std::string::npos) {
        xml.replace(tab + 1, 1, "&#9;");
    }
    return xml;
}

// The first DAT ships loose or gzipped, the second inside a zip beside a
// file that is no DAT; the names, summary, report and fixdat agree with
// the model whichever way.
void names_counts_reports_and_fixdat(const std::string &shipped) {
    SCOPED_TRACE(shipped);
    TempDir dir;
    Collection c = make_collection(dir);
    const fs::path loose = dir.write("dats/test.dat", text_bytes(xml_of(c.dats[0])));
    std::string first = "dats/test.dat";
    if (shipped == "gz") {
        make_archive(dir, "dats/test.dat.gz", "gz", {{"test.dat", read_file(loose)}});
        fs::remove(loose);
        first = "dats/test.dat.gz";
    }
    c.dats[0].file = shipped == "gz" ? first + ": test.dat" : first;
    c.dats[1].file = "dats/pack.zip: machines.dat";
    make_archive(dir, "dats/pack.zip", "zip-deflated",
                 {{"readme.txt", text_bytes("not a catalogue")},
                  {"machines.dat", text_bytes(xml_of(c.dats[1]))}});
    const Expected e = expect(c.dats, c.images);
    fs::create_directories(dir.path() / "out");

    const RunResult r = scan(dir, {"--dat", first, "--dat", "dats/pack.zip", "--names", "--report",
                                   "out/report.csv", "--fixdat", "out/fix.dat", "set"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, e.names);
    EXPECT_EQ(r.err, unmatchable_note + e.summary);
    EXPECT_EQ(csv_rows(dir.path() / "out/report.csv"), e.rows);
    const std::vector<std::string> fixdat = fixdat_entries(dir.path() / "out/fix.dat");
    EXPECT_EQ(fixdat, e.fixdat);

    // Without --names the hash lines are those of a plain scan.
    const RunResult plain = scan(dir, {"set"});
    const RunResult hashed = scan(dir, {"--dat", first, "--dat", "dats/pack.zip", "set"});
    EXPECT_EQ(hashed.status, 0);
    EXPECT_EQ(hashed.out, plain.out);
    EXPECT_EQ(hashed.err, r.err);

    // The fixdat loads back: its roms are the ones the collection lacks.
    const RunResult again = scan(dir, {"--dat", "out/fix.dat", "--fail-on-missing", "set"});
    EXPECT_EQ(again.status, 3) << again.err;
    std::vector<ModelDat> fix{{"fixdat of Test & <Set>; Machines", "", "game", {}}};
    auto unhex = [](const std::string &hex) {
        std::string text;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        return text;
    };
    for (const std::string &entry : e.fixdat) {
        if (entry.starts_with("game ")) {
            fix[0].games.push_back({});
            fix[0].games.back().name = unhex(entry.substr(5));
        } else {
            // "rom NAME SIZE CRC MD5", each after one space, any but the name empty.
            std::vector<std::string> f;
            for (size_t at = 0, next = 0; next != std::string::npos; at = next + 1) {
                next = entry.find(' ', at);
                f.push_back(entry.substr(at, next == std::string::npos ? next : next - at));
            }
            ModelRom rom{unhex(f[1]), std::nullopt, std::nullopt};
            if (f[3].empty() && f[4].empty()) {
                rom.sha1 = "given";  // the entries leave out the sha1 that alone finds it
            }
            if (!f[2].empty()) {
                rom.size = std::stoull(f[2]);
            }
            if (!f[3].empty()) {
                rom.crc = static_cast<uint32_t>(std::stoul(f[3], nullptr, 16));
            }
            if (!f[4].empty()) {
                rom.md5 = f[4];
            }
            fix[0].games.back().roms.push_back(rom);
        }
    }
    EXPECT_EQ(again.err, expect(fix, c.images).summary);
}

TEST(ScanCatalogue, NamesCountsReportsAndFixdatAgreeWithTheModel) {
    for (const std::string shipped : {"loose", "gz"}) {
        names_counts_reports_and_fixdat(shipped);
    }
}

// A DAT in UTF-16, little- or big-endian behind its byte order mark, names
// the images as its UTF-8 twin does, a character outside the BMP (a
// surrogate pair in UTF-16) and an accent written out included.
TEST(ScanCatalogue, Utf16DatNamesAsItsUtf8Twin) {
    TempDir dir;
    const Collection c = make_collection(dir);
    ModelDat dat = c.dats[0];
    dat.games[4].name = dat.games[4].xml_name = "\xC3\x89psilon \xF0\x9F\x98\x80";
    const fs::path utf8 = dir.write("dats/utf8.dat", text_bytes(xml_of(dat)));
    const RunResult twin = scan(dir, {"--dat", "dats/utf8.dat", "--names", "set"});
    ASSERT_EQ(twin.status, 0) << twin.err;
    ASSERT_EQ(twin.out, expect({dat}, c.images).names);
    const struct {
        std::string encoding, bom;  // the mark iconv leaves out
    } cases[] = {{"UTF-16", ""}, {"UTF-16LE", "\xFF\xFE"}, {"UTF-16BE", "\xFE\xFF"}};
    for (const auto &e : cases) {
        SCOPED_TRACE(e.encoding);
        RunOptions options;
        options.program = "iconv";
        options.stdout_path = (dir.path() / "dats/converted").string();
        ASSERT_EQ(run_program({"-f", "UTF-8", "-t", e.encoding, utf8.string()}, options).status, 0);
        Bytes utf16 = text_bytes(e.bom);
        const Bytes converted = read_file(dir.path() / "dats/converted");
        utf16.insert(utf16.end(), converted.begin(), converted.end());
        ASSERT_TRUE(utf16[0] == 0xFF || utf16[0] == 0xFE);
        dir.write("dats/utf16.dat", utf16);
        const RunResult r = scan(dir, {"--dat", "dats/utf16.dat", "--names", "set"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, twin.out);
        EXPECT_EQ(r.err, twin.err);
    }
}

// The same catalogues as ClrMamePro text, loose and in a zip, name, count and
// report the images as their Logiqx XML twins do.
TEST(ScanCatalogue, ClrMameProDatNamesAsItsXmlTwin) {
    TempDir dir;
    Collection c = make_collection(dir);
    const Expected e = expect(c.dats, c.images);
    dir.write("xml/test.dat", text_bytes(xml_of(c.dats[0])));
    make_archive(dir, "xml/pack.zip", "zip-deflated",
                 {{"machines.xml", text_bytes(xml_of(c.dats[1]))}});
    dir.write("cmp/test.dat", text_bytes(c.dats[0].cmp()));
    make_archive(dir, "cmp/pack.zip", "zip-deflated",
                 {{"machines.dat", text_bytes(c.dats[1].cmp())}});
    fs::create_directories(dir.path() / "out");
    std::vector<RunResult> runs;
    for (const std::string form : {"xml", "cmp"}) {
        runs.push_back(
            scan(dir, {"--dat", form + "/test.dat", "--dat", form + "/pack.zip", "--names",
                       "--report", "out/" + form + ".csv", "--fail-on-missing", "set"}));
    }
    EXPECT_EQ(runs[0].out, e.names);
    EXPECT_EQ(runs[0].err, unmatchable_note + e.summary);
    EXPECT_EQ(runs[0].status, 3);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(runs[1].status, runs[0].status);
    // The rows differ only in the files they name.
    for (const std::string form : {"xml", "cmp"}) {
        c.dats[0].file = form + "/test.dat";
        c.dats[1].file = form + "/pack.zip: machines." + (form == "xml" ? "xml" : "dat");
        EXPECT_EQ(csv_rows(dir.path() / ("out/" + form + ".csv")), expect(c.dats, c.images).rows)
            << form;
    }
}

// A report opens in a spreadsheet as text: a cell that it would run as a
// formula is led by an apostrophe, and the file is UTF-8 whatever the names
// hold, a byte that is no UTF-8 written as the hash lines write control bytes.
TEST(ScanCatalogue, ReportCellsAreSafeToOpen) {
    TempDir dir;
    const std::vector<std::string> games = {"=1+1", "+SUM(A1)", "-2", "@cmd", "\tlead", "plain"};
    std::string dat =
        "<?xml version=\"1.0\"?>\n<datafile><header><name>=HYPERLINK()</name>"
        "</header>\n";
    std::vector<std::vector<std::string>> rows = {{"dat", "game", "status", "found", "roms",
                                                   "paths", "duplicates", "dat_file",
                                                   "dat_version"}};
    for (size_t i = 0; i < games.size(); i++) {
        const Bytes image = rom_bytes(1000 + i, static_cast<uint32_t>(i));
        // One image under a name that is no UTF-8.
        const std::string file =
            i == 0 ? "=roms/\xff\xfe.bin" : "=roms/" + std::to_string(i) + ".bin";
        dir.write(file, image);
        // A tab stays one in an attribute only as a reference.
        dat += "<game name=\"" + (i == 4 ? "&#9;lead" : xml_escaped(games[i])) +
               "\"><rom name=\"r.bin\" size=\"" + std::to_string(image.size()) + "\" md5=\"" +
               oracle_md5(image) + "\"/></game>\n";
        const std::string shown = i == 0 ? "'=roms/\\xff\\xfe.bin" : "'" + file;
        rows.push_back({"'=HYPERLINK()", i == 5 ? games[i] : "'" + games[i], "complete", "1", "1",
                        shown, "0", "games.dat", ""});
    }
    dir.write("games.dat", text_bytes(dat + "</datafile>\n"));
    const RunResult r = scan(dir, {"--dat", "games.dat", "--report", "r.csv", "=roms"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(csv_rows(dir.path() / "r.csv"), rows);
    // Python's csv reads it as UTF-8, with no escape for bytes that are not.
    python(R"(
import csv, sys
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    assert len(list(csv.reader(f, strict=True))) == 7
)",
           {(dir.path() / "r.csv").string()});
}

// The report names every image that holds a rom of a game: those that make
// it up first, then the spare copies, each part in walk order and an image
// once however many of the game's roms it holds; two versions of one set,
// under one header name, are told apart by their file and version, in
// columns after the ones scripts read already; each spare copy has a row of
// its own after the games'.
TEST(ScanCatalogue, ReportNamesEveryCopyAndItsDat) {
    TempDir dir;
    const Bytes x = rom_bytes(100, 1);
    const Bytes y = rom_bytes(200, 2);
    const Bytes z = rom_bytes(300, 3);
    dir.write("lib/a1.bin", x);
    dir.write("lib/a2.bin", x);  // a spare copy, walked before the first copy of y
    dir.write("lib/b.bin", y);
    dir.write("lib/c.bin", z);
    archive_at(dir, "lib/pack.zip", {{"x.bin", x}, {"y.bin", y}});
    // Other names of files counted already, which are no further copies.
    fs::create_hard_link(dir.path() / "lib/a1.bin", dir.path() / "lib/a3.bin");
    fs::create_hard_link(dir.path() / "lib/pack.zip", dir.path() / "lib/pack2.zip");
    const auto rom = [](const std::string &name, const Bytes &bytes) {
        return "<rom name=\"" + name + "\" size=\"" + std::to_string(bytes.size()) + "\" md5=\"" +
               oracle_md5(bytes) + "\"/>";
    };
    const std::string pair = "<game name=\"Pair\">" + rom("x", x) + rom("y", y) + "</game>";
    const auto dat = [](const std::string &version, const std::string &games) {
        return "<datafile><header><name>Set</name><version>" + version + "</version></header>" +
               games + "</datafile>";
    };
    dir.write("v1/set.dat", text_bytes(dat("1", pair + "<game name=\"Twice\">" + rom("z1", z) +
                                                    rom("z2", z) + "</game>")));
    make_archive(dir, "v2/set.zip", "zip-deflated", {{"set.dat", text_bytes(dat("2", pair))}});
    const RunResult r =
        scan(dir, {"--dat", "v1/set.dat", "--dat", "v2/set.zip", "--report", "r.csv", "lib"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string every =
        "lib/a1.bin\nlib/b.bin\nlib/a2.bin\nlib/pack.zip\tx.bin\nlib/pack.zip\ty.bin";
    const std::vector<std::vector<std::string>> rows = {
        {"dat", "game", "status", "found", "roms", "paths", "duplicates", "dat_file",
         "dat_version"},
        {"Set", "Pair", "complete", "2", "2", every, "3", "v1/set.dat", "1"},
        {"Set", "Twice", "complete", "2", "2", "lib/c.bin", "0", "v1/set.dat", "1"},
        {"Set", "Pair", "complete", "2", "2", every, "3", "v2/set.zip: set.dat", "2"},
        // Then each spare copy on a row of its own, by its game.
        {"Set", "Pair", "duplicate", "", "", "lib/a2.bin", "", "v1/set.dat", "1"},
        {"Set", "Pair", "duplicate", "", "", "lib/pack.zip\tx.bin", "", "v1/set.dat", "1"},
        {"Set", "Pair", "duplicate", "", "", "lib/pack.zip\ty.bin", "", "v1/set.dat", "1"},
        {"Set", "Pair", "duplicate", "", "", "lib/a2.bin", "", "v2/set.zip: set.dat", "2"},
        {"Set", "Pair", "duplicate", "", "", "lib/pack.zip\tx.bin", "", "v2/set.zip: set.dat", "2"},
        {"Set", "Pair", "duplicate", "", "", "lib/pack.zip\ty.bin", "", "v2/set.zip: set.dat", "2"},
    };
    EXPECT_EQ(csv_rows(dir.path() / "r.csv"), rows);
}

// Roms that cannot be looked for are said once per catalogue, those a DAT
// marks nodump apart from those it gives no hash: a nodump rom is not looked
// for even where an image has its hashes, in either form of DAT.
TEST(ScanCatalogue, NodumpRomsAreCountedApart) {
    TempDir dir;
    const Bytes x = rom_bytes(100, 1);
    const Bytes y = rom_bytes(200, 2);
    const std::vector<ModelImage> images = {{"set/x.bin", std::nullopt, x},
                                            {"set/y.bin", std::nullopt, y}};
    for (const ModelImage &image : images) {
        dir.write(image.path, image.bytes);
    }
    const struct {
        std::string form;
        size_t hashless, nodump;
        std::string note;
    } cases[] = {
        {"xml", 1, 0, "1 rom has no md5, sha1 or sha256, nor crc and size: not looked for"},
        {"xml", 0, 1, "1 rom is known to have no good dump: not looked for"},
        {"cmp", 0, 2, "2 roms are known to have no good dump: not looked for"},
        {"xml", 2, 1,
         "2 roms have no md5, sha1 or sha256, nor crc and size: not looked for; 1 more is known to "
         "have no good "
         "dump"},
        {"cmp", 1, 2,
         "1 rom has no md5, sha1 or sha256, nor crc and size: not looked for; 2 more are known to "
         "have no good "
         "dump"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form + " " + c.note);
        ModelDat dat{"D", "D", "game", {}};
        dat.games = {{"good", "good", {{"y.bin", y.size(), oracle_md5(y)}}}, {"bad", "bad", {}}};
        for (size_t i = 0; i < c.hashless; i++) {
            dat.games[1].roms.push_back(
                {std::string("h").append(std::to_string(i)), 10, std::nullopt});
        }
        for (size_t i = 0; i < c.nodump; i++) {
            dat.games[1].roms.push_back({std::string("n").append(std::to_string(i)),
                                         x.size(),
                                         oracle_md5(x),
                                         crc_model(x),
                                         {},
                                         true});
        }
        dir.write("d.dat", text_bytes(c.form == "xml" ? dat.xml() : dat.cmp()));
        dat.file = "d.dat";
        const Expected e = expect({dat}, images);
        const RunResult r = scan(dir, {"--dat", "d.dat", "--names", "--report", "r.csv", "set"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "?\t?\t?\tset/x.bin\nD\tgood\ty.bin\tset/y.bin\n");
        EXPECT_EQ(r.out, e.names);
        EXPECT_EQ(r.err, "zelvohash-scan: D: " + c.note + "\n" + e.summary);
        EXPECT_EQ(csv_rows(dir.path() / "r.csv"), e.rows);
        EXPECT_EQ(e.rows[2][2], "unmatchable");
    }
}

// An empty file gives no hash line and is in no list, so --names gives it no
// line either and no catalogue counts it unknown, unless a rom of no bytes
// names it.
TEST(ScanCatalogue, EmptyFileIsInNoList) {
    TempDir dir;
    const Bytes x = rom_bytes(100, 1);
    dir.write("set/empty.bin", Bytes{});
    dir.write("set/x.bin", x);
    const std::string rom_x = "<rom name=\"x.bin\" size=\"100\" md5=\"" + oracle_md5(x) + "\"/>";
    const std::string rom_empty =
        "<rom name=\"e.bin\" size=\"0\" md5=\"" + oracle_md5(Bytes{}) + "\"/>";
    const struct {
        std::string games, names, counts;
    } cases[] = {
        {"<game name=\"g\">" + rom_x + "</game>", "D\tg\tx.bin\tset/x.bin\n",
         "1 games complete, 0 partial, 0 missing; 1 files matched, 0 unknown"},
        {"<game name=\"g\">" + rom_x + "</game><game name=\"e\">" + rom_empty + "</game>",
         "D\te\te.bin\tset/empty.bin\nD\tg\tx.bin\tset/x.bin\n",
         "2 games complete, 0 partial, 0 missing; 2 files matched, 0 unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names);
        dir.write("d.dat", text_bytes("<datafile><header><name>D</name></header>" + c.games +
                                      "</datafile>"));
        const RunResult r = scan(dir, {"--dat", "d.dat", "--names", "set"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.names);
        EXPECT_EQ(r.err, "zelvohash-scan: D: " + c.counts + "\n");
    }
    // As a scan has no line for it.
    EXPECT_EQ(scan(dir, {"set"}).out, scan_lines("set/x.bin", x));
}

// A list this program wrote is a catalogue: a trimmed SNES dump padded out
// is named by the normalised hash that its plain MD5 cannot give, and an
// archive of the list is a game of its members.
TEST(ScanCatalogueList, OwnListNamesByNormalisedHash) {
    TempDir dir;
    const Bytes snes = rom_bytes(3000, 11);
    Bytes padded = snes;
    padded.resize(snes.size() + 4096, 0);
    const Bytes nes = nes_image(false);
    dir.write("master/game.sfc", snes);
    archive_at(dir, "master/pack.zip", {{"a.nes", nes}, {"b.bin", snes}});
    dir.write("here/padded.sfc", padded);
    const RunResult listed = scan(dir, {"master"});
    ASSERT_EQ(listed.status, 0);
    dir.write("master.zelvo", text_bytes(listed.out));

    const RunResult r = scan(dir, {"--dat", "master.zelvo", "--names", "--report", "r.csv",
                                   "--fail-on-missing", "here"});
    const std::string snes_hash = model::lines("padded.sfc", padded)[0].substr(6);
    ASSERT_EQ(model::lines("game.sfc", snes)[0], "SNES: " + snes_hash);
    ASSERT_NE(oracle_md5(padded), oracle_md5(snes));
    EXPECT_EQ(r.out, "master\tmaster/game.sfc\tgame.sfc\there/padded.sfc\n");
    EXPECT_EQ(r.err,
              "zelvohash-scan: master: 1 games complete, 0 partial, 1 missing; 1 files "
              "matched, 0 unknown\n");
    EXPECT_EQ(r.status, 3);
    const std::vector<std::vector<std::string>> rows = {
        {"dat", "game", "status", "found", "roms", "paths", "duplicates", "dat_file",
         "dat_version"},
        {"master", "master/game.sfc", "complete", "1", "1", "here/padded.sfc", "0", "master.zelvo",
         ""},
        {"master", "master/pack.zip", "missing", "0", "2", "", "0", "master.zelvo", ""}};
    EXPECT_EQ(csv_rows(dir.path() / "r.csv"), rows);
}

// A <game> start tag of `bytes` bytes in all.
std::string game_tag(size_t bytes, char fill) {
    return "<game name=\"" + std::string(bytes - 14, fill) + "\">";
}

// A catalogue that cannot be used stops the run before the walk with
// status 2, naming the file and the place in it. What begins no catalogue is
// refused at its first character; a tag (a '>' in a value ends none), comment
// or kept text past 64 KiB where it starts.
TEST(ScanCatalogueList, UnusableCataloguesStopTheRun) {
    const std::string ok_rom = "<rom name=\"a\" md5=\"" + std::string(32, 'a') + "\"/>";
    const std::string no_catalogue =
        "holds no catalogue: a DAT begins with '<', a ClrMamePro DAT with a word and '(', a list "
        "with a hex digest or '#'";
    const std::string long_markup = "a tag or other markup longer than 64 KiB";
    const struct {
        std::string name, content, error;
    } cases[] = {
        {"cut.dat", "<datafile>\n<game name=\"g\">\n  <rom name=\"a\" </game>",
         "cut.dat: line 3, column 17: not well-formed (invalid token)"},
        {"unclosed.dat", "<datafile>\n<game name=\"g\">" + ok_rom + "</game>\n",
         "unclosed.dat: line 3, column 1: no element found"},
        {"norom.dat", "<datafile>\n<header><name>x</name></header>\n</datafile>\n",
         "norom.dat: line 4, column 1: holds no rom"},
        {"badmd5.dat",
         "<datafile><game name=\"g\">\n\t<rom name=\"a\" md5=\"xyz\"/></game></datafile>",
         "badmd5.dat: line 2, column 2: the md5 'xyz' is not 32 hex digits"},
        {"badsize.dat",
         "<datafile><game name=\"g\"><rom name=\"a\" size=\"-1\" crc=\"1\"/></game></datafile>",
         "badsize.dat: line 1, column 26: the size '-1' is not a number of bytes"},
        {"empty.dat", "", "empty.dat: holds no catalogue: it is empty"},
        {"list.zelvo", std::string(32, 'a') + "\tplain MD5\tx\nnot a line\n",
         "list.zelvo: line 2, column 1: not a line of HASH<TAB>LABEL<TAB>NAME"},
        {"absent.dat", "", "absent.dat: No such file or directory"},
        {"pack.zip", "", "pack.zip: holds no catalogue (a member named *.dat or *.xml)"},
        {"inner.zip", "", "inner.zip: inner.dat: line 1, column 12: holds no rom"},
        {"zeros.dat", std::string(1000, '\0'), "zeros.dat: line 1, column 1: " + no_catalogue},
        {"words.dat", "\xEF\xBB\xBF \r\n\tgames", "words.dat: line 2, column 2: " + no_catalogue},
        {"words16.dat", std::string("\xFF\xFE\n\0 \0x\0", 8),
         "words16.dat: line 2, column 2: holds no catalogue: one in UTF-16 is a DAT, which "
         "begins with '<'"},
        {"blank.dat", std::string(size_t{64} << 10, ' ') + "<datafile/>",
         "blank.dat: holds no catalogue: its first 64 KiB are white space"},
        {"tag.dat", "<datafile>" + game_tag((size_t{64} << 10) + 1, 'a') + ok_rom + "</game>",
         "tag.dat: line 1, column 11: " + long_markup},
        {"quoted.dat",
         "<datafile>\n <game name=\"" + std::string(size_t{300} << 10, '>') + "\">" + ok_rom,
         "quoted.dat: line 2, column 2: " + long_markup},
        {"comment.dat", "<datafile>\n<!-- " + std::string(size_t{300} << 10, '>') + " -->",
         "comment.dat: line 2, column 1: " + long_markup},
        {"description.dat",
         "<datafile><header>\n\t<description>" + std::string(size_t{300} << 10, 'x'),
         "description.dat: line 2, column 2: a <description> longer than 64 KiB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("set/x.bin", rom_bytes(10, 1));
        if (c.name == "pack.zip") {
            make_archive(dir, c.name, "zip-deflated", {{"readme.txt", text_bytes("x")}});
        } else if (c.name == "inner.zip") {
            make_archive(dir, c.name, "zip-deflated", {{"inner.dat", text_bytes("<datafile/>")}});
        } else if (c.name != "absent.dat") {
            dir.write(c.name, text_bytes(c.content));
        }
        const RunResult r = scan(dir, {"--dat", c.name, "--names", "set"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zelvohash-scan: " + c.error + "\n");
    }
}

// Catalogues in the forms they come in: an encoding declared, an entity of
// the document's own, a list with a byte order mark, CRLF and comments, a
// tag of the most a tag may hold.
TEST(ScanCatalogueList, FormsThatLoad) {
    TempDir dir;
    const Bytes image = rom_bytes(10, 1);
    const std::string md5 = oracle_md5(image);
    dir.write("set/x.bin", image);
    const std::string rom = "<rom name=\"x.bin\" size=\"10\" md5=\"" + md5 + "\"/>";
    const struct {
        std::string content, line;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<datafile><header><name>L\xE4nder</name>"
         "</header><game name=\"Caf\xE9\">" +
             rom + "</game></datafile>",
         "L\xC3\xA4nder\tCaf\xC3\xA9\tx.bin\tset/x.bin\n"},
        {"<!DOCTYPE datafile [<!ENTITY pub \"Acme\">]>\n<datafile><game name=\"&pub; Game\">" +
             rom + "</game></datafile>",
         "cat\tAcme Game\tx.bin\tset/x.bin\n"},
        {"\xEF\xBB\xBF# made by hand\r\n\r\n" + md5 + "\tplain MD5\tlib/x one.bin\r\n",
         "cat\tlib/x one.bin\tx one.bin\tset/x.bin\n"},
        {"<datafile>" + game_tag(size_t{64} << 10, 'g') + rom + "</game></datafile>",
         "cat\t" + std::string((size_t{64} << 10) - 14, 'g') + "\tx.bin\tset/x.bin\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        dir.write("cat.dat", text_bytes(c.content));
        const RunResult r = scan(dir, {"--dat", "cat.dat", "--names", "set"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.line);
    }
}

// Input that never ends, from a device or a pipe, stops with status 2 at
// the first character that begins no catalogue, past the white space that
// may begin one, at a tag that outgrows its bound, or at a list's first line
// that outgrows its own.
TEST(ScanCatalogueList, EndlessInputStops) {
    const struct {
        std::string feed, dat, error;  // the shell's words that feed /dev/stdin
    } cases[] = {
        {"", "/dev/zero",
         "/dev/zero: line 1, column 1: holds no catalogue: a DAT begins with '<', a ClrMamePro "
         "DAT with a word and '(', a list with a hex digest or '#'"},
        {"tr '\\0' ' ' </dev/zero", "/dev/stdin",
         "/dev/stdin: holds no catalogue: its first 64 KiB are white space"},
        {"printf '<datafile>\\n<game name=\"'; tr '\\0' a </dev/zero", "/dev/stdin",
         "/dev/stdin: line 2, column 1: a tag or other markup longer than 64 KiB"},
        {"tr '\\0' 0 </dev/zero", "/dev/stdin",
         "/dev/stdin: line 1, column 1: not a line of HASH<TAB>LABEL<TAB>NAME"},
    };
    TempDir dir;
    dir.write("set/x.bin", rom_bytes(10, 1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dat + " " + c.feed);
        // Killed well before the run's own time is up, a scanner that reads on
        // leaves no feeder behind.
        RunOptions options;
        options.timeout_seconds = 30;
        options.prefix = {
            "bash", "-c",
            (c.feed.empty() ? "" : "{ " + c.feed + "; } | ") + "timeout -s KILL 20 \"$0\" \"$@\""};
        const RunResult r = scan(dir, {"--dat", c.dat, "--names", "set"}, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zelvohash-scan: " + c.error + "\n");
    }
}

// Each status says one thing to a script: 0 all was hashed (missing games
// are information), 1 trouble, 2 a bad command line or a catalogue or output
// that cannot be used (before the walk), 3 only that a game is not complete,
// asked for with --fail-on-missing; trouble says 1 even then.
TEST(ScanCatalogueList, Statuses) {
    TempDir dir;
    const Bytes image = rom_bytes(10, 1);
    dir.write("set/x.bin", image);
    dir.write("bad/x.zip", text_bytes("PK\x03\x04 cut short"));
    const std::string game =
        "<game name=\"g\"><rom name=\"x.bin\" md5=\"" + oracle_md5(image) + "\"/></game>";
    dir.write("all.dat", text_bytes("<datafile>" + game + "</datafile>"));
    dir.write("more.dat",
              text_bytes("<datafile>" + game + "<game name=\"h\"><rom name=\"y\" md5=\"" +
                         std::string(32, '0') + "\"/></game></datafile>"));
    dir.write("none.dat", text_bytes("<datafile/>"));
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--dat", "all.dat", "set"}, 0},
        {{"--dat", "all.dat", "--fail-on-missing", "set"}, 0},
        {{"--dat", "more.dat", "set"}, 0},
        {{"--dat", "more.dat", "--fail-on-missing", "set"}, 3},
        {{"--dat", "more.dat", "--fail-on-missing", "--report", "r.csv", "set"}, 3},
        {{"--dat", "all.dat", "--names", "set", "missing"}, 1},
        {{"--dat", "all.dat", "--fail-on-missing", "set", "bad"}, 1},
        {{"--dat", "more.dat", "--fail-on-missing", "set", "missing"}, 1},
        {{"--dat", "more.dat", "--fail-on-missing", "set", "bad"}, 1},
        {{"--names", "set"}, 2},
        {{"--fail-on-missing", "set"}, 2},
        {{"--report", "r.csv", "set"}, 2},
        {{"--dat", "all.dat", "--check", "list"}, 2},
        {{"--dat", "none.dat", "--fail-on-missing", "set"}, 2},
        {{"--dat", "more.dat", "--fail-on-missing", "--report", "no/such/r.csv", "set"}, 2},
        {{"--dat", "all.dat", "--fixdat", "no/such/f.dat", "set"}, 2},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        fs::remove(dir.path() / "r.csv");
        const RunResult r = scan(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.out, "");
        }
        // An incomplete collection still gets its report.
        if (c.status == 3 && std::find(c.args.begin(), c.args.end(), "r.csv") != c.args.end()) {
            EXPECT_EQ(csv_rows(dir.path() / "r.csv").size(), 3u);
        }
    }
}

}  // namespace
