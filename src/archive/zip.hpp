// A zip's members as its central directory states them, each checked
// against its local header, and the bytes of one member, inflated by zlib
// (stored and deflated members) or by libarchive (other methods).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zelvo::archive {

struct ZipMember {
    std::string name;  // the stored bytes, whatever they are
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t packed = 0;  // bytes in the archive
    uint64_t size = 0;    // bytes unpacked
    uint64_t local = 0;   // offset of its local header in the file
    uint64_t data = 0;    // offset of its data
    uint64_t end = 0;     // where its data and descriptor end
    enum class Type { file, folder, link, other } type = Type::file;
    uint32_t mode = 0;  // Unix mode bits, when a Unix system made it
    // Why its local header or data descriptor cannot be trusted; empty when whole.
    std::string damage;
    bool encrypted() const { return (flags & 1) != 0; }
    bool stored() const { return method == 0; }
    // Read by libarchive's decoders, whose state may run to tens of MiB (an
    // LZMA dictionary), not by zlib's.
    bool large_decoder() const { return method != 0 && method != 8; }
};

struct ZipDirectory {
    std::vector<ZipMember> members;  // in the central directory's order
    // Nothing can be read as the directory states it: no whole end record or
    // central directory (then `members` is empty), or members that overlap.
    std::string failure;
    bool whole = false;  // the directory and end record were found whole
};

// The directory of the zip open on `fd`, every member's local header read.
// When it is whole and sound (no `failure`), each member lies where it
// says and may be read apart from the others, on any thread: the
// descriptor is read with pread alone.
ZipDirectory read_zip_directory(int fd);

// How a member is read: not at all (a folder, a link, an empty file), as
// damaged before any byte of it (`why` says how), or read.
enum class ZipRead { skip, damaged, read };
ZipRead zip_member_read(const ZipMember &m, std::string &why);

// The bytes of one member, checked against its CRC and size.
class ZipData {
  public:
    ZipData(int fd, const ZipMember &member);
    ~ZipData();
    ZipData(const ZipData &) = delete;
    ZipData &operator=(const ZipData &) = delete;

    // A count, 0 at the end, -1 on damage (error()).
    ptrdiff_t read(std::span<uint8_t> out);
    std::string error() const { return error_; }
    // Once read to its end: why its bytes are not the member's, or nothing.
    std::string verify() const;

    struct Other;  // libarchive's reader of the other methods

  private:
    ptrdiff_t fail(std::string message);
    ptrdiff_t stored(std::span<uint8_t> out);
    ptrdiff_t inflated(std::span<uint8_t> out);

    int fd_;
    const ZipMember &m_;
    uint64_t taken_ = 0;  // packed bytes read
    uint64_t given_ = 0;  // bytes delivered
    uint32_t crc_ = 0;
    std::vector<uint8_t> in_;
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;
    std::unique_ptr<Other> other_;
    bool ended_ = false;
    std::string error_;
};

}  // namespace zelvo::archive
