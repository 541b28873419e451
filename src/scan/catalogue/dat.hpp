// Catalogues of known images, loaded before a walk so that each file found
// can be named: Logiqx XML and ClrMamePro text DATs (as the preservation
// groups publish them, loose or inside a zip or gz), and this program's own
// lists, whose normalised hashes name images that a DAT's whole-file MD5
// cannot.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan/sums/headers.hpp"
#include "scan/sums/sums.hpp"

namespace zelvo::scan {

struct CatalogueRom {
    std::string name;
    uint32_t game = 0;  // index into Catalogues::games
    std::optional<uint64_t> size;
    std::optional<std::array<uint8_t, 16>> md5;
    std::optional<uint32_t> crc;
    std::optional<std::array<uint8_t, 20>> sha1;
    std::optional<std::array<uint8_t, 32>> sha256;
    bool matchable = false;
    // Of a list this program wrote: found by any of its normalised hashes,
    // which need not agree with its plain MD5.
    bool listed = false;
    bool nodump = false;  // the DAT says no good dump is known: never looked for
};

struct CatalogueGame {
    std::string name;
    std::string description;
    uint32_t dat = 0;  // index into Catalogues::dats
    uint32_t first_rom = 0, rom_count = 0;
};

struct Catalogue {
    std::string file;  // as given, for messages
    std::string name;  // the header's, else the file's base name
    std::string description, version;
    // The header rule file its images are cut by, as its header names it
    // ("No-Intro_NES.xml"); empty: the built-in headers alone.
    std::string header_rules;
    uint32_t first_game = 0, game_count = 0;
    size_t unmatchable = 0;  // roms with no md5, sha1 or sha256, nor crc and size, or nodump
};

// One way to find a rom: the digest of a method (a DAT's md5 is the plain
// MD5's), the CRC-32 (kind crc_kind, in the first four bytes, big-endian), or
// the first 16 bytes of its SHA-1 or SHA-256 (sha1_kind, sha256_kind); the
// rom's own fields then tell the rest.
struct CatalogueKey {
    std::array<uint8_t, 16> hash{};
    uint64_t size = 0;
    uint32_t rom = 0;
    uint8_t kind = 0;
    bool sized = false;
};

class Catalogues {
  public:
    static constexpr uint8_t crc_kind = 0xff;
    static constexpr uint8_t sha1_kind = 0xfe;
    static constexpr uint8_t sha256_kind = 0xfd;

    std::vector<Catalogue> dats;
    std::vector<CatalogueGame> games;
    std::vector<CatalogueRom> roms;

    // Loads the catalogues in one file: a DAT or a list, or each DAT
    // (*.dat, *.xml) in a zip, 7z or tar, or the one in a gz. Returns an
    // empty string, or why the file cannot be used ("FILE: line L, column
    // C: ..." where a place in it is to blame).
    std::string load(const std::string &path);
    // Loads a header rule file for the catalogues whose header names it:
    // empty, or why it cannot be used; `warning` tells of rules it holds
    // that never match.
    std::string load_header_rules(const std::string &path, std::string &warning);
    // Makes the keys searchable; after the last load.
    void index();

    // Which sums beside the digests an image of this name and size
    // (unknown for some members) needs: those a rom of its size could be
    // found by or must agree with, and those of what follows a header. The
    // sums of a rom that states no size are taken of every image.
    sums::Wanted sums_for(std::string_view name, std::optional<uint64_t> size) const;
    // Whether any image needs some.
    bool needs_sums() const { return !roms.empty(); }
    // The header rule files loaded, for the catalogues whose headers name them.
    std::vector<std::unique_ptr<sums::RuleSet>> rule_sets;
    // The rule files loaded, as sums_for gives them: a cut's source indexes
    // these, and a catalogue takes the cut of the one its header names.
    std::span<const sums::RuleSet *const> named_rules() const { return rules_; }
    // After loading the catalogues and rule files: one notice per rule file
    // a catalogue names that was not loaded.
    std::vector<std::string> unloaded_rules() const;
    // The keys a digest of the method (an index into zelvo_rules, or
    // crc_kind) may match, sizes still to compare.
    std::span<const CatalogueKey> keys_for(uint8_t kind, const std::array<uint8_t, 16> &hash) const;

    // Everything the loaders add goes through these.
    void add_key(const CatalogueKey &key);
    // Told as the loaders add keys whether some rom is found by a SHA, for
    // the images hashed while the catalogues are still read; null: none.
    struct ShasSeen {
        std::atomic<bool> sha1{false}, sha256{false};
    };
    ShasSeen *shas_seen = nullptr;

  private:
    // The sizes of the roms that give each sum, sorted; and whether one
    // gives it with no size.
    struct Sized {
        std::vector<uint64_t> sizes;
        bool unsized = false;
        bool at(std::optional<uint64_t> size) const;
        // At the size of what may follow a header of an image of `size`:
        // any, with rule files, whose cuts are of any length.
        bool cut(std::optional<uint64_t> size, bool rules) const;
    };
    std::vector<CatalogueKey> keys_;
    Sized crc_, sha1_, sha256_;
    Sized any_;                                 // every rom that can be looked for
    std::vector<const sums::RuleSet *> rules_;  // every one loaded
    bool named_ = false;                        // a catalogue names one of them
};

namespace forms {
class FormReader;
}

// Reads one catalogue's bytes as they stream in, whatever its form, told by
// its first characters after any byte order mark and white space (the table
// of forms in dat.cpp says what begins each): XML (in UTF-8, UTF-16 or what
// it declares) when '<', ClrMamePro's text when a word and '(', a list when
// a hex digit or '#'. What begins none is refused there.
class CatalogueReader {
  public:
    // `label` names the catalogue in messages; `base` is its default name.
    CatalogueReader(Catalogues &into, std::string label, std::string base);
    ~CatalogueReader();
    CatalogueReader(const CatalogueReader &) = delete;
    CatalogueReader &operator=(const CatalogueReader &) = delete;

    // False once the bytes cannot be a catalogue: error() says why.
    bool feed(std::span<const uint8_t> bytes);
    bool finish();
    const std::string &error() const { return error_; }

  private:
    Catalogues &into_;
    std::string label_, base_;
    std::string error_;
    std::string start_;  // the bytes before the form is known
    // Where the white space that begins them, passed over already, ends.
    size_t start_seen_ = 0;
    uint64_t start_line_ = 1, start_column_ = 1;
    std::unique_ptr<forms::FormReader> form_;  // once the first characters tell the form
    bool begin(bool last);
    bool feed_start();
    bool feed_form(std::span<const uint8_t> bytes);
};

}  // namespace zelvo::scan
