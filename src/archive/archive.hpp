// The archive layer (src/archive) owns the reading of archives: the kind a
// name says, zip directories, the gzip layer, libarchive's readers, and what
// a damaged archive leaves of its members (members.hpp). It may use the core
// (careful open, identity) and the engine (images, lanes), never the scanner
// or the library above it, which both read archives through it.
//
// Streams the members of zip, 7z and tar archives and of gzip files to a
// sink, in the archive's own order, in bounded memory, extracting nothing.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/block.hpp"
#include "archive/kinds.hpp"

namespace zelvo::archive {

struct ZipDirectory;

// Receives an archive's regular, non-empty members in the archive's order.
// For each member: begin, and if it returned true, data calls, then exactly
// one of end or damaged. Nothing comes for folders, links and empty members,
// nor for a member whose begin returned false.
struct MemberSink {
    virtual ~MemberSink() = default;
    // A member starts; its size when the archive states it. Return false to
    // skip it unread.
    virtual bool begin(std::string_view member_name, std::optional<uint64_t> size) = 0;
    // Its bytes in order, in pieces of any size, valid only during the call.
    virtual void data(std::span<const uint8_t> bytes) = 0;
    // It ended whole: every byte was delivered and the archive vouched for
    // them as far as its format can (CRC where it keeps one, stated size).
    virtual void end() = 0;
    // It is damaged (CRC mismatch, truncated, encrypted, unreadable): nothing
    // delivered for it may be used.
    virtual void damaged(std::string_view member_name, std::string message) = 0;
};

// Names stored as Unicode (flagged zip names, 7z, pax) come out in the
// thread's locale; UTF-8 for the length of a reading, whatever the process's
// locale, keeps them all. Names stored as plain bytes come out unchanged.
// While one lives (made with `take`), the calling thread's locale is UTF-8.
class Utf8Locale {
  public:
    explicit Utf8Locale(bool take = true);
    ~Utf8Locale();
    Utf8Locale(const Utf8Locale &) = delete;
    Utf8Locale &operator=(const Utf8Locale &) = delete;

  private:
    locale_t utf8_;
    locale_t previous_ = nullptr;
};

struct MemberEntry {
    std::string name;
    std::optional<uint64_t> size;  // when the archive states it
};

// An archive's members, pulled one after another.
class Members {
  public:
    virtual ~Members() = default;
    // The next member, or false at the end of the archive; then failure()
    // says what read_archive would return.
    virtual bool next(MemberEntry &entry) = 0;
    // The member's bytes in order: a count, 0 once it ended whole (every
    // byte delivered and vouched for), -1 when it is damaged (damage()).
    virtual ptrdiff_t read(std::span<uint8_t> out) = 0;
    virtual const std::string &damage() const = 0;
    virtual const std::string &failure() const = 0;
};

// The members of the archive open on `fd` (at offset 0; left open), pulled
// one after another as libarchive's readers are: next() moves to the next
// regular, non-empty member, read() gives its bytes. Members come, are named
// and are judged as read_archive below says; a member not read to its end is
// skipped. Used on one thread: while it lives, that thread's locale is
// UTF-8 so that Unicode names come out whole. Several read side by side on
// one thread, ending in any order, are made with `locale_held` while the
// thread holds a Utf8Locale of its own: each saving and restoring the
// locale would restore one freed.
class MemberReader : public Members {
  public:
    MemberReader(int fd, std::string_view archive_name, ArchiveKind kind, bool locale_held = false);
    // The one member at `member` of a zip whose directory is whole and
    // sound (zip.hpp), read on its own: `directory` outlives the reader.
    // Several such readers may read one zip on several threads at once.
    MemberReader(int fd, const ZipDirectory &directory, size_t member);
    ~MemberReader();
    MemberReader(const MemberReader &) = delete;
    MemberReader &operator=(const MemberReader &) = delete;

    using Entry = MemberEntry;
    bool next(Entry &entry) override;
    ptrdiff_t read(std::span<uint8_t> out) override;
    const std::string &damage() const override;
    const std::string &failure() const override;

    struct State;

  private:
    std::unique_ptr<State> s_;
};

// Reads the archive open on `fd` (at offset 0; left open) as `kind` and
// streams its members to `sink`. `archive_name` names the archive (a path or
// a base name); a gz's one member is named after its base name less ".gz".
// Member names are passed as the archive stores them, never used as paths: a
// zip's as the bytes of its central directory (a backslash stays one), other
// Unicode names in UTF-8, whatever the locale. Memory stays bounded whatever
// the members' sizes: 64 KiB buffers plus the decompressor's state.
//
// A zip is read as its central directory states it: a member whose local
// header disagrees, whose stored name holds a NUL, or that is neither a
// regular file, a folder nor a link is damaged; members that overlap refuse
// the whole archive. A zip with no whole central directory is read from its
// local headers and its reading fails all the same.
//
// The gzip layer (gz, tar.gz) is one layer: gzip data inside it is data. It
// may hold several gzip members, each checked against its own trailer, and
// end in zero padding.
//
// Returns an empty string when the whole archive was read with no damage
// outside its members. Otherwise the message of the failure that stopped the
// reading (corrupt or truncated headers, data not of `kind`, truncation; a
// member cut short is also reported damaged), or of the first damage that no
// member can be blamed for while reading went on: a tar without its
// end-of-archive block is cut short, after the member its message names. A
// compressed tar's check covers the whole tar and is known only at its end: a
// mismatch there is returned after its members were delivered.
// Reentrant: each call has its own readers.
std::string read_archive(int fd, std::string_view archive_name, ArchiveKind kind, MemberSink &sink);

}  // namespace zelvo::archive
