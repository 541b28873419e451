// The zips --organise --zip writes: one per game, the same bytes for the
// same roms wherever they were found, so that two sets made apart can be
// compared, or one checked against a list of its zips' own sums.
//
// Layout (every number little-endian, as the zip format has it):
// - one member per rom, in byte order of the members' names, each a local
//   header and its data, then the central directory in the same order and
//   the end record, with nothing between or after;
// - every member deflated by zlib (raw deflate: level 9, window bits 15,
//   memLevel 8, the default strategy), even where that makes it larger:
//   one method, so that the bytes hang on the data alone;
// - in both headers: version needed 2.0 (20), made by 2.0 on MS-DOS (20),
//   flags 0, but bit 11 where the name holds a byte past ASCII and is
//   valid UTF-8 (a name in another encoding keeps its bytes, flagged as
//   nothing); method 8; the one DOS time 1996-12-24 23:32:00 (time 0xbc00,
//   date 0x2198), whatever the sources' own; the CRC-32 and both sizes in
//   the local header itself (no data descriptor); no extra field, no file
//   comment, internal and external attributes 0; the end record for one
//   disk, without a comment.
// Zip64 is not written: a game whose zip would need it (a member, or the
// zip, of 4 GiB or more, or 65535 members) is refused.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "scan/catalogue/dat.hpp"
#include "scan/lists/atomic_file.hpp"
#include "scan/organise/place.hpp"

namespace zelvo::scan {

// Whether a member named `name` is flagged as UTF-8 (bit 11).
bool zip_name_utf8(std::string_view name);

// One member deflated on its way into the game's zip, into a temporary file
// of its own beside the zip: a game's roms come from any sources in walk
// order, while its zip takes them in the order of their names. The
// temporary is closed between its writing and the zip's, so that the games
// in progress hold no descriptors, and goes with this.
//
// The one member of its zip (a game of one rom, or one of which one rom
// alone was found) goes straight into the zip's temporary instead, its
// local header written once its sums are known: its bytes are written once.
// The zip is made as soon as that member is whole, so its descriptor is
// held no longer than a file's being copied.
class Deflated {
  public:
    // Takes the source's bytes after the first `drop` (a header left out);
    // checks them against `rom` with `kept` bytes of a header kept.
    Deflated(const std::string &folder, const std::string &base, uint64_t drop,
             const CatalogueRom &rom, uint64_t kept);
    // The same, as the member `name` at the start of `zip`, the zip's
    // temporary just made, which goes with this unless taken.
    Deflated(std::unique_ptr<AtomicFile> zip, std::string name, uint64_t drop,
             const CatalogueRom &rom, uint64_t kept);
    ~Deflated();
    Deflated(const Deflated &) = delete;
    Deflated &operator=(const Deflated &) = delete;

    // 0, or an errno value: nothing more is written then.
    int error() const { return error_; }
    void bytes(std::span<const uint8_t> bytes);
    // After the source's last byte: empty, or why the member cannot go
    // into the zip (a write that failed, bytes that are not the rom's).
    std::string finish();

    uint32_t crc() const { return crc_; }
    uint64_t size() const { return size_; }
    uint64_t packed() const { return packed_; }
    // Its deflated bytes, from the start: a new descriptor, or -1 (errno).
    int open_packed() const;
    // Whether it went straight into its zip's temporary.
    bool in_zip() const { return in_zip_; }
    // That temporary, after finish(), its member whole: the zip's
    // directory follows at its end.
    std::unique_ptr<AtomicFile> take_zip() { return std::move(zip_); }

  private:
    // What both ways have: the check against `rom`.
    Deflated(uint64_t drop, const CatalogueRom &rom, uint64_t kept);
    void init();
    void deflate_some(int flush);

    std::string path_;  // empty: no temporary
    core::Fd fd_;
    std::unique_ptr<AtomicFile> zip_;
    bool in_zip_ = false;
    std::string name_;  // its name in zip_
    std::unique_ptr<z_stream> z_;
    std::vector<uint8_t> out_;
    RomCheck check_;
    // The rom's size and CRC-32, where it gives one and no header is kept:
    // the member's own CRC-32 then tells a source gone wrong, and the other
    // sums are left to the zip's read back, which is what decides.
    bool quick_ = false;
    std::optional<uint64_t> rom_size_;
    uint32_t rom_crc_ = 0;
    uint64_t drop_, at_ = 0;
    uint64_t size_ = 0, packed_ = 0;
    uint32_t crc_ = 0;
    int error_ = 0;
};

struct ZipEntry {
    std::string name;
    const Deflated *data = nullptr;
};

// Writes the zip of `entries` (in byte order of their names) into `file`:
// empty, or why not. `buffer` is scratch space. Where the first went
// straight into `file` (Deflated::in_zip), it is there already.
std::string write_zip(AtomicFile &file, std::span<const ZipEntry> entries,
                      std::span<uint8_t> buffer);

// How a zip stands to the members a game is to have.
struct ZipLook {
    enum class Holds : uint8_t { all, part, other };
    Holds holds = Holds::other;
    std::string why;                // for other
    std::vector<std::string> held;  // for part: the names it holds
};

// Reads the zip open on `fd` through the members it is to hold: `names` in
// byte order, each with its `checks`. `all`: it holds exactly those, each
// with the right bytes; `part`: some of them and nothing else; else other.
ZipLook look_at_zip(int fd, std::span<const std::string> names, std::span<RomCheck> checks,
                    std::span<uint8_t> buffer);

}  // namespace zelvo::scan
