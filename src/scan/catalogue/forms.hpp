// The forms a catalogue comes in, each read by a reader of its own behind
// one interface. dat.cpp holds the table of forms and tells which one a
// catalogue is from its first characters; a reader is made only then, and is
// given every byte from the start, a byte order mark included if it asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "scan/catalogue/dat.hpp"

namespace zelvo::scan::forms {

// The most one tag (with all its attributes), comment or declaration, one
// name, description or version text, and the white space before a catalogue
// may hold. Real DATs' are short: a <rom> with every attribute is a few
// hundred bytes. Without a bound, one that never ends is read for ever.
inline constexpr size_t max_token = size_t{64} << 10;
inline constexpr std::string_view max_token_text = "64 KiB";

// The most bytes read from a file, or given expat, at once.
inline constexpr size_t chunk_size = size_t{64} << 10;

// A place in a catalogue, counted from 1.
struct Place {
    uint64_t line = 1, column = 1;
};

// "LABEL: line L, column C: ", which begins a message that a place is to blame for.
std::string place(const std::string &label, Place at);

// The method of a DAT's md5: the plain MD5's.
uint8_t plain_kind();

std::string_view base_name(std::string_view path);

// A value as a message quotes it: what a file holds may hold anything, a
// terminal's controls included.
std::string quoted(std::string_view text);

// One of a rom's hashes or its size, as both forms state them ("size",
// "md5", "crc", "sha1"; a key of no such field is left alone): empty, or
// why the value cannot be one.
std::string rom_field(CatalogueRom &rom, std::string_view key, std::string_view value);

// A rom read whole, the last of the last game: looked for by its md5, or
// by its CRC-32 and size; none of them, or known to have no good dump, it
// is counted unmatchable.
void add_rom(Catalogues &into, uint32_t dat, CatalogueRom rom, bool nodump);

// What a catalogue's header says of it; without a name of its own it keeps
// the one its file gave it.
void name_header(Catalogue &dat, std::string name, std::string description, std::string version);

// One catalogue's bytes, read as they come, into the Catalogue the loader
// has begun for it (Catalogues::dats[dat]).
class FormReader {
  public:
    FormReader() = default;
    virtual ~FormReader() = default;
    FormReader(const FormReader &) = delete;
    FormReader &operator=(const FormReader &) = delete;
    FormReader(FormReader &&) = delete;
    FormReader &operator=(FormReader &&) = delete;

    // False once the bytes cannot be a catalogue of the form: error() says
    // why, as "LABEL: ..." or "LABEL: line L, column C: ...".
    virtual bool feed(std::span<const uint8_t> bytes) = 0;
    // The bytes are all given: false, with error(), when they end too soon.
    virtual bool finish() = 0;
    virtual const std::string &error() const = 0;
    // Where the reading stands; after finish(), the end, which is to blame
    // for a catalogue that names no rom.
    virtual Place at() const = 0;
};

// The readers of the forms, one a file: xml_dat.cpp, cmp_dat.cpp, list_catalogue.cpp.
std::unique_ptr<FormReader> read_xml_dat(Catalogues &into, uint32_t dat, std::string label);
std::unique_ptr<FormReader> read_clrmamepro(Catalogues &into, uint32_t dat, std::string label);
std::unique_ptr<FormReader> read_list(Catalogues &into, uint32_t dat, std::string label);

}  // namespace zelvo::scan::forms
