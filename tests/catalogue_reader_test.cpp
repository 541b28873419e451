// The catalogue reader in-process: every form it knows, loaded whole from a
// file and fed in pieces of every small size and at random places, gives the
// same catalogue, or the same refusal. The md5s the catalogues give are
// OpenSSL's.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/methods.hpp"
#include "scan/catalogue/dat.hpp"
#include "scan/lists/listfmt.hpp"
#include "support.hpp"

namespace {

using namespace zelvo::scan;

// Holds one table of catalogue bytes, each with the text or refusal expected of it, and checks the
// reader against it by two routes: a load from disk and direct feeds cut at chosen offsets.
// cuts_of picks the offsets, fed pushes the pieces through a fresh reader, and described turns the
// filled Catalogues into text, so one string comparison covers names, sizes, digests and key
// lookups. A refusal comes back as a string too, so both outcomes are compared in the same way.
// Feeding stops at the first refusal, and finish is called after the last piece, since some errors
// show only at the end of the input.
std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    for (const uint8_t b : bytes) {
        // Three chars hold two digits and the terminating NUL that snprintf writes; with two, the
        // second digit would be cut off.
        std::array<char, 3> two{};
        (void)std::snprintf(two.data(), two.size(), "%02x", b);
        out += two.data();
    }
    return out;
}

// Text in another encoding, converted by the C library's iconv.
std::string converted(const std::string &text, const char *to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    // iconv_open reports failure as the value -1 cast to iconv_t, not as null, so the handle is
    // compared as an integer.
    if (reinterpret_cast<intptr_t>(cd) == -1) {
        ADD_FAILURE() << "no iconv to " << to;
        return {};
    }
    std::string in = text;
    // Room for four bytes per input byte is ample for UTF-16: an ASCII byte grows to two, and a
    // four-byte UTF-8 character stays at four.
    std::string out(text.size() * 4, '\0');
    char *from = in.data();
    char *into = out.data();
    size_t left = in.size();
    size_t room = out.size();
    // iconv moves both pointers and counts both sizes down as it goes, so afterwards room is what
    // was left unused and the resize below keeps just the bytes written. The UTF-16LE and UTF-16BE
    // encodings write no byte order mark, so the cases put their own in front.
    EXPECT_NE(iconv(cd, &from, &left, &into, &room), static_cast<size_t>(-1));
    (void)iconv_close(cd);
    out.resize(out.size() - room);
    return out;
}

// Everything the catalogues hold, a line a catalogue, game and rom; a rom
// marked "found" when its md5, or its CRC-32 and size, finds it among the keys.
std::string described(Catalogues &c) {
    // Builds the lookup keys from the roms loaded so far, so it has to come before the keys_for
    // calls below.
    c.index();
    // MD5 keys are looked up under the number of the last method, one less than the count; CRC
    // keys have crc_kind instead.
    const auto plain = static_cast<uint8_t>(zelvo_method_count - 1);
    std::string out;
    for (const Catalogue &d : c.dats) {
        out += "dat " + d.name + "|" + d.description + "|" + d.version +
               " unmatchable=" + std::to_string(d.unmatchable) + "\n";
        // Games and roms lie in flat vectors shared by all the catalogues; a catalogue holds the
        // index of its first game and a count, and a game does the same for its roms.
        for (uint32_t g = d.first_game; g < d.first_game + d.game_count; g++) {
            const CatalogueGame &game = c.games[g];
            out += "game " + game.name + "|" + game.description + "\n";
            for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
                const CatalogueRom &rom = c.roms[r];
                out += " rom " + rom.name;
                if (rom.size) {
                    out += " size=" + std::to_string(*rom.size);
                }
                // A CRC fills the first four bytes of a key as wide as an MD5, and the other
                // twelve must stay zero for the lookup to match.
                std::array<uint8_t, 16> crc_key{};
                if (rom.crc) {
                    for (size_t i = 0; i < 4; i++) {
                        // Highest byte first: 0x0001abcd becomes 00 01 ab cd, which is also the
                        // order in which hex prints it.
                        crc_key[i] = static_cast<uint8_t>(*rom.crc >> (24 - 8 * i));
                    }
                    out += " crc=" + hex(std::span(crc_key).first(4));
                }
                if (rom.md5) {
                    out += " md5=" + hex(*rom.md5);
                }
                if (rom.sha1) {
                    out += " sha1=" + hex(*rom.sha1);
                }
                bool found = false;
                // A rom with an MD5 is looked up by that alone, even if it has a CRC too; the CRC
                // is used when there is no MD5.
                for (const CatalogueKey &key : rom.md5
                                                   ? c.keys_for(plain, *rom.md5)
                                                   : c.keys_for(Catalogues::crc_kind, crc_key)) {
                    // Several roms can share a digest, as a.md5 stands twice in the list case, so
                    // a key counts only if it points back at this rom. A CRC-32 is too short to
                    // identify a rom by itself, so its key must agree on the size as well.
                    found = found || (key.rom == r && (rom.md5 || key.size == rom.size));
                }
                out +=
                    std::string(rom.matchable ? " matchable" : "") + (found ? " found" : "") + "\n";
            }
        }
    }
    return out;
}

// What a catalogue's bytes give read through the reader, fed at the cuts.
std::string fed(const std::string &label, const std::string &base, const std::string &bytes,
                const std::vector<size_t> &cuts) {
    Catalogues c;
    CatalogueReader reader(c, label, base);
    // The cuts must be in ascending order and no greater than the length, because each piece runs
    // from the previous cut to this one and a smaller cut would wrap the unsigned difference.
    // Equal cuts are allowed and feed an empty piece.
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t at = 0;
    bool ok = true;
    for (const size_t cut : cuts) {
        // Once feed has refused, the short circuit keeps later pieces away from the reader, so
        // error() still gives the first refusal.
        ok = ok && reader.feed({data + at, cut - at});
        at = cut;
    }
    // The cuts leave out the last piece: length 10 in pieces of 4 has cuts 4 and 8, and the final
    // 2 bytes go in here. With no cuts the whole input goes in at once.
    ok = ok && reader.feed({data + at, bytes.size() - at}) && reader.finish();
    return ok ? described(c) : reader.error();
}

// Cuts into pieces of `size` bytes, and, with size 0, at random places.
std::vector<size_t> cuts_of(size_t length, size_t size, std::mt19937 &random) {
    std::vector<size_t> cuts;
    // Size 0 needs its own branch, since the loop below would never advance with it.
    if (size != 0) {
        for (size_t at = size; at < length; at += size) {
            cuts.push_back(at);
        }
        return cuts;
    }
    // Both ends are included, so a cut at 0 or at the length makes an empty first or last piece,
    // and a place drawn twice makes an empty one in the middle.
    std::uniform_int_distribution<size_t> place(0, length);
    for (size_t i = 0; i < 12; i++) {
        cuts.push_back(place(random));
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Each size up to a few bytes, one that splits the 64 KiB a file is read in,
// and (0) three sets of random places.
constexpr std::array<size_t, 9> piece_sizes = {1, 2, 3, 7, 64, 4093, 0, 0, 0};

struct Rom {
    std::string name;
    Bytes bytes;
    // Worked out from bytes when the initializer leaves it out, so it must stay declared after
    // bytes: members are initialized in order of declaration.
    std::string md5 = oracle_md5(bytes);
};

// A DAT, or a list, whole and in every piece size up to a few bytes, gives
// one catalogue, or one refusal, named by the file's label.
TEST(CatalogueReader, EveryFormReadsTheSameInAnyPieces) {
    const Rom a{"a.bin", random_bytes(100, 1)};
    const Rom b{"b.sfc", random_bytes(3000, 2)};
    // Puts the awkward forms in one document: an entity, a comment between elements, a character
    // that takes a surrogate pair in UTF-16, a CRC of five digits in mixed case, a rom marked
    // nodump, a machine without roms and a SHA-1 in capitals.
    const std::string dat =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE datafile>\n<datafile>\n"
        "\t<header><name>Set &amp; Co</name><description>The set</description>"
        "<version>1.0</version></header>\n"
        "\t<!-- a comment --><game name=\"\xC3\x89psilon \xF0\x9F\x98\x80\">"
        "<description>First</description>\n"
        "\t\t<rom name=\"a.bin\" size=\"100\" md5=\"" +
        a.md5 +
        "\"/>\n"
        "\t\t<rom name=\"c.bin\" size=\"12\" crc=\"1aBcD\"/>\n"
        "\t\t<rom name=\"gone.bin\" size=\"5\" md5=\"" +
        std::string(32, '0') +
        "\" status=\"nodump\"/>\n"
        "\t</game>\n\t<machine name=\"devices only\"><device_ref name=\"x\"/></machine>\n"
        "\t<machine name=\"two\"><rom name=\"b.sfc\" md5=\"" +
        b.md5 + "\" sha1=\"" + std::string(40, 'F') + "\"/></machine>\n</datafile>\n";
    // The CRC 1aBcD is padded to 0001abcd and the SHA-1 is in small letters. The nodump rom is
    // kept but counts as the one unmatchable, and the machine with no rom leaves no game behind.
    const std::string loaded =
        "dat Set & Co|The set|1.0 unmatchable=1\n"
        "game \xC3\x89psilon \xF0\x9F\x98\x80|First\n"
        " rom a.bin size=100 md5=" +
        a.md5 +
        " matchable found\n"
        " rom c.bin size=12 crc=0001abcd matchable found\n"
        " rom gone.bin size=5 md5=" +
        std::string(32, '0') +
        "\n"
        "game two|\n"
        " rom b.sfc md5=" +
        b.md5 + " sha1=" + std::string(40, 'f') + " matchable found\n";
    // The same catalogue as ClrMamePro writes it: a block of its own passed
    // over (a ')' and an escaped quote in its string close nothing), a disk
    // and a nested block left out, a rom's name quoted or bare.
    const std::string cmp =
        "clrmamepro (\n\tname \"Set & Co\"\n\tdescription \"The set\"\n\tversion 1.0\n"
        "\tauthor \"someone\"\n)\n\n"
        "emulator (\n\tname \"a \\\"(quoted)\\\" )\"\n\tsub ( deeper ( x y ) )\n)\n\n"
        "game (\n\tname \"\xC3\x89psilon \xF0\x9F\x98\x80\"\n\tdescription First\n"
        "\trom ( name a.bin size 100 md5 " +
        a.md5 +
        " )\n"
        "\trom ( name \"c.bin\" size 12 crc 1aBcD )\n"
        "\trom ( name gone.bin size 5 md5 " +
        std::string(32, '0') +
        " status nodump )\n"
        "\tdisk ( name d sha1 " +
        std::string(40, '1') +
        " )\n)\n\n"
        "machine ( name \"devices only\" device_ref ( name x ) )\n"
        "resource(name two rom(name b.sfc md5 " +
        b.md5 + " sha1 " + std::string(40, 'F') + "))";
    // A byte order mark and CRLF line ends around the same text. Bare words such as 1.0 and First
    // end right before the line break, so a carriage return taken into the word would show in the
    // result.
    std::string crlf = "\xEF\xBB\xBF";
    for (const char c : cmp) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    // This digest belongs to the SNES row of the list, which must leave no rom: the expected
    // catalogue is built from the plain MD5 rows alone.
    const std::string snes(32, 'e');
    // A name of one field makes a game of its own, with the last path component as the rom, while
    // the pack.zip rows share one game. The last row has no line end, so it is complete only at
    // finish.
    const std::string list = "\xEF\xBB\xBF# made by hand\r\n\r\n" + a.md5 +
                             "\tplain MD5\tlib/a one.bin\r\n" + snes + "\tSNES\tpack.zip\tb.sfc\n" +
                             b.md5 + "\tplain MD5\tpack.zip\tb.sfc\n" + a.md5 +
                             "\tplain MD5\tpack.zip\ta.bin";
    const std::string no_catalogue =
        "holds no catalogue: a DAT begins with '<', a ClrMamePro DAT with a word and '(', a list "
        "with a hex digest or '#'";
    const std::string cmp_game = "game (\n\tname g\n\trom ( name a md5 " + a.md5 + " )\n";
    const std::string rom_tag = "<rom name=\"a\" md5=\"" + a.md5 + "\"/>";
    // Each case fills either catalogue or error and leaves the other empty. Some cases stand in
    // pairs on both sides of a limit: a string of exactly 64 KiB loads in escapes.dat, and one
    // letter more is refused in word.dat. Positions count from 1, a tab is one column, and a byte
    // order mark takes none, as words.dat shows.
    const struct {
        std::string name, bytes;
        std::string catalogue;  // what loads, else
        std::string error;      // the refusal, after "LABEL: "
    } cases[] = {
        {"set.dat", dat, loaded, ""},
        {"le.dat", "\xFF\xFE" + converted(dat, "UTF-16LE"), loaded, ""},
        {"be.dat", "\xFE\xFF" + converted(dat, "UTF-16BE"), loaded, ""},
        {"bom.dat", "\xEF\xBB\xBF\r\n  " + dat.substr(dat.find('\n') + 1), loaded, ""},
        {"mine.zelvo", list,
         "dat mine|| unmatchable=0\ngame lib/a one.bin|\n rom a one.bin md5=" + a.md5 +
             " matchable found\ngame pack.zip|\n rom b.sfc md5=" + b.md5 +
             " matchable found\n rom a.bin md5=" + a.md5 + " matchable found\n",
         ""},
        {"words.dat", "\xEF\xBB\xBF \r\n\tgames", "", "line 2, column 2: " + no_catalogue},
        {"cmp.dat", cmp, loaded, ""},
        {"crlf.dat", crlf, loaded, ""},
        {"escapes.dat",
         "game ( name \"say \\\"hi\\\" \\\\ dir\\x\"\n\trom ( name \"" +
             std::string(size_t{64} << 10, 'r') + "\" md5 " + a.md5 +
             " )\n\trom ( name c size 1 crc 1 flags nodump ) )",
         "dat escapes|| unmatchable=1\ngame say \"hi\" \\ dir\\x|\n rom " +
             std::string(size_t{64} << 10, 'r') + " md5=" + a.md5 +
             " matchable found\n rom c size=1 crc=00000001\n",
         ""},
        {"digest.zelvo", std::string("deadbeef").append(24, 'e') + "\tplain MD5\tx\n",
         "dat digest|| unmatchable=0\ngame x|\n rom x md5=deadbeef" + std::string(24, 'e') +
             " matchable found\n",
         ""},
        {"cafe.zelvo", "cafe\tplain MD5\tx\n", "",
         "line 1, column 1: not a line of HASH<TAB>LABEL<TAB>NAME"},
        {"nogame.dat", "game (\n\tname x\n)\n", "", "line 4, column 1: holds no rom"},
        {"string.dat", "game (\n\tname \"x\n)\n", "",
         "line 2, column 7: a string with no closing '\"'"},
        {"unclosed-cmp.dat", "clrmamepro ( name x )\n" + cmp_game, "",
         "line 2, column 1: a 'game' block is never closed"},
        {"word.dat", "game (\n name \"" + std::string((size_t{64} << 10) + 1, 'g') + "\"", "",
         "line 2, column 7: a word or string longer than 64 KiB"},
        {"deep.dat",
         [] {
             std::string deep;
             // Each opening takes four characters, so the 65th block, the first one too deep,
             // starts at column 64 * 4 + 1 = 257, where the refusal points.
             for (size_t i = 0; i < 65; i++) {
                 deep += "a ( ";
             }
             return deep;
         }(),
         "", "line 1, column 257: blocks nested more than 64 deep"},
        {"nameless.dat", cmp_game + "\trom ( size 1 crc 1 )\n)", "",
         "line 4, column 2: a 'rom' block has no name"},
        {"badmd5-cmp.dat", "game ( name g\n\trom ( name a md5 xyz ) )", "",
         "line 2, column 19: the md5 'xyz' is not 32 hex digits"},
        {"stray.dat", cmp_game + ")\n)\n", "", "line 5, column 1: a ')' that closes no block"},
        {"words16.dat", std::string("\xFF\xFE\n\0 \0x\0", 8), "",
         "line 2, column 2: holds no catalogue: one in UTF-16 is a DAT, which begins with '<'"},
        {"blank.dat", " \n\t\r\n ", "", "holds no catalogue: it is empty"},
        {"norom.dat", "<datafile>\n<header><name>x</name></header>\n</datafile>\n", "",
         "line 4, column 1: holds no rom"},
        {"badmd5.dat",
         "<datafile><game name=\"g\">\n\t<rom name=\"a\" md5=\"xyz\"/></game></datafile>", "",
         "line 2, column 2: the md5 'xyz' is not 32 hex digits"},
        {"unclosed.dat", "<datafile>\n<game name=\"g\">" + rom_tag + "</game>\n", "",
         "line 3, column 1: no element found"},
        {"tag.dat",
         "<datafile>\n <game name=\"" + std::string(size_t{64} << 10, 'g') + "\">" + rom_tag, "",
         "line 2, column 2: a tag or other markup longer than 64 KiB"},
        {"description.dat",
         "<datafile><header>\n\t<description>" + std::string(size_t{70} << 10, 'x'), "",
         "line 2, column 2: a <description> longer than 64 KiB"},
        {"bad.zelvo", a.md5 + "\tplain MD5\tx\nnot a line\n", "",
         "line 2, column 1: not a line of HASH<TAB>LABEL<TAB>NAME"},
    };
    // A fixed seed makes a failure repeatable. The generator is passed on by reference, so the
    // three zero sizes draw different cuts.
    std::mt19937 random(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write(c.name, text_bytes(c.bytes)).string();
        const std::string label = escape(path);
        // The label is the escaped path, which the load puts before its refusals. The fed reader
        // is given the same label, so one expected string serves both routes.
        const std::string want = c.error.empty() ? c.catalogue : label + ": " + c.error;
        Catalogues whole;
        const std::string why = whole.load(path);
        EXPECT_EQ(why.empty() ? described(whole) : why, want);
        // Drops the last suffix: mine.zelvo gives mine, the name that a catalogue takes when its
        // text states none.
        const std::string base = c.name.substr(0, c.name.rfind('.'));
        for (const size_t size : piece_sizes) {
            SCOPED_TRACE(size);
            EXPECT_EQ(fed(label, base, c.bytes, cuts_of(c.bytes.size(), size, random)), want);
        }
    }
}

}  // namespace
