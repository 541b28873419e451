// The file work of organising: the catalogue's sums taken of bytes as they
// come, what a target's name holds already, and a target written beside its
// name and given it only once it is on the disk and checked.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/md5.hpp"
#include "scan/catalogue/dat.hpp"
#include "scan/lists/atomic_file.hpp"
#include "scan/sums/sha.hpp"

namespace zelvo::scan {

// Of the next bytes of a source, `at` of which came before, those after its
// first `skip`, which are a header the catalogue leaves out; `at` counts
// them all.
inline std::span<const uint8_t> past_header(std::span<const uint8_t> bytes, uint64_t &at,
                                            uint64_t skip) {
    const uint64_t header = at < skip ? std::min<uint64_t>(skip - at, bytes.size()) : 0;
    at += bytes.size();
    return bytes.subspan(static_cast<size_t>(header));
}

// Every sum the rom gives (and its size), of the bytes fed after the first
// `skip`, which are a header the catalogue leaves out. A rom of this
// program's own lists is known by normalised hashes that need not agree
// with its plain MD5: of it only the size is checked.
class RomCheck {
  public:
    RomCheck(const CatalogueRom &rom, uint64_t skip);
    void bytes(std::span<const uint8_t> bytes);
    // After the last byte: the first sum that differs ("size", "md5", ...),
    // or null when every one agrees.
    const char *differs();

  private:
    const CatalogueRom &rom_;
    uint64_t skip_;
    uint64_t at_ = 0;
    bool md5_ = false, crc_ = false;
    md5_context md5_ctx_{};
    uint32_t crc32_ = 0;
    std::optional<sums::Sha1> sha1_;
    std::optional<sums::Sha256> sha256_;
};

// The size and MD5 of bytes as they come: what an image no catalogue names
// is known by, as a rom of no catalogue's, so that RomCheck and look_at
// check a copy of it, and the source again before it goes, as they check
// a catalogue's roms.
class Seen {
  public:
    Seen() { MD5_Init(&md5_ctx_); }
    void bytes(std::span<const uint8_t> bytes) {
        MD5_Update(&md5_ctx_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    // After the last byte.
    CatalogueRom rom() {
        CatalogueRom r;
        r.size = size_;
        r.md5.emplace();
        MD5_Final(r.md5->data(), &md5_ctx_);
        return r;
    }

  private:
    md5_context md5_ctx_{};
    uint64_t size_ = 0;
};

// What a target's name holds before anything is written there.
enum class AtTarget : uint8_t { nothing, right, other, unreadable };
struct Looked {
    AtTarget found = AtTarget::nothing;
    std::string why;      // for other and unreadable
    struct stat st = {};  // of what is there, for right and other
};

// Looks at `path` without following a link: a regular file whose bytes the
// rom's sums find right (after `skip` bytes of a header kept), or anything
// else. `buffer` is scratch space.
Looked look_at(const std::string &path, const CatalogueRom &rom, uint64_t skip,
               std::span<uint8_t> buffer);

// A target being written: its temporary beside its name, taking the source's
// bytes after the first `drop` (a header left out).
class Written {
  public:
    Written(const std::string &folder, const std::string &base, uint64_t drop);
    // 0, or an errno value: nothing is written then.
    int error() const { return error_; }
    // The source's next bytes.
    void bytes(std::span<const uint8_t> bytes);
    // After the source's last byte: syncs the temporary, reads it back
    // through `check` and, when every sum agrees, names it `path` where
    // nothing has that name. Empty, or why not ("EEXIST" when the name was
    // taken meanwhile); a temporary not renamed goes with this.
    std::string finish(const std::string &path, RomCheck &check, std::span<uint8_t> buffer);

  private:
    AtomicFile file_;
    uint64_t drop_, at_ = 0;
    int error_ = 0;
};

inline constexpr const char *name_taken = "EEXIST";

}  // namespace zelvo::scan
