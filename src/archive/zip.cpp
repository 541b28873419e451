#include "archive/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "archive/block.hpp"
#include "archive/messages.hpp"
#include "core/fd.hpp"
#include "engine/crc32.hpp"

namespace zelvo::archive {

namespace {

// Signatures as little-endian numbers: this one stands in the file as the bytes 'P', 'K', 5, 6.
constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t end64_signature = 0x06064b50;
constexpr uint32_t locator_signature = 0x07064b50;
constexpr uint32_t central_signature = 0x02014b50;
constexpr uint32_t local_signature = 0x04034b50;
constexpr uint32_t descriptor_signature = 0x08074b50;
// A 32-bit size or offset with this value says that the real one stands in the zip64 extra field.
constexpr uint32_t max32 = 0xffffffffU;

// Put together byte by byte, so neither alignment nor the machine's byte order matters: 0x34 0x12
// gives 0x1234. The caller makes sure the bytes are there.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }

std::string empty_member_damage(int fd, const ZipMember &m);

// Exactly `n` bytes at `offset`, or false. An offset past what an off_t
// holds, which only a damaged directory states, lies past any file's end.
bool read_at(int fd, uint8_t *to, size_t n, uint64_t offset) {
    if (n != 0 && offset > static_cast<uint64_t>(INT64_MAX) - n) {
        return false;
    }
    return core::pread_full(fd, to, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// The zip64 extra field's values, for those of the 32-bit fields that say
// they stand elsewhere, in the order the format gives them.
struct Wide {
    uint64_t size, packed, local;
};

bool widen(std::span<const uint8_t> extra, Wide &w, bool want_size, bool want_packed,
           bool want_local, bool *found = nullptr) {
    size_t at = 0;
    // Walks blocks of a 2-byte id, a 2-byte length and that many bytes. A block that claims more
    // than is left ends the walk, as if no zip64 field had been found.
    while (at + 4 <= extra.size()) {
        const uint16_t id = le16(&extra[at]);
        const size_t length = le16(&extra[at + 2]);
        if (at + 4 + length > extra.size()) {
            break;
        }
        if (id == 1) {
            if (found != nullptr) {
                *found = true;
            }
            size_t p = at + 4;
            for (auto [want, field] :
                 {std::pair{want_size, &w.size}, std::pair{want_packed, &w.packed},
                  std::pair{want_local, &w.local}}) {
                // Only the values asked for take up room in the field: with size and local wanted
                // but not packed, size is the first 8 bytes and local the next 8.
                if (want) {
                    if (p + 8 > at + 4 + length) {
                        return false;
                    }
                    *field = le64(&extra[p]);
                    p += 8;
                }
            }
            return true;
        }
        at += 4 + length;
    }
    // Without a zip64 field the 32-bit values stand, which is right only when none of them pointed
    // here.
    return !want_size && !want_packed && !want_local;
}

ZipMember::Type type_of(const ZipMember &m, uint16_t made_by, uint32_t external) {
    // The high byte of `made_by` names the system, 3 being Unix; only then are the upper 16 bits
    // of `external` a file mode. An `external` of 0x81a40000 gives mode 0100644, a regular file.
    const bool unix_made = (made_by >> 8) == 3;
    const uint32_t kind = unix_made ? (external >> 16) & S_IFMT : 0;
    using Type = ZipMember::Type;
    // A folder holds nothing: one that states data is no folder at all.
    const auto folder = [&] { return m.size == 0 ? Type::folder : Type::other; };
    if (kind == S_IFLNK) {
        return Type::link;
    }
    // A trailing slash wins over a mode that says regular file, but not over a link, which was
    // settled above.
    if ((!m.name.empty() && m.name.back() == '/') || kind == S_IFDIR) {
        return folder();
    }
    if (kind == S_IFREG) {
        return Type::file;
    }
    if (kind != 0) {
        return Type::other;
    }
    // With no file type in a mode, the MS-DOS directory attribute decides.
    return (external & 0x10) != 0 ? folder() : Type::file;
}

// Reads the member's local header and data descriptor, which must agree with
// the central directory; `limit` is where the central directory starts.
void check_local(int fd, ZipMember &m, uint64_t limit) {
    uint8_t h[30];
    if (m.local > limit || !read_at(fd, h, sizeof h, m.local) || le32(h) != local_signature) {
        m.damage = "its local header is missing or damaged";
        return;
    }
    const uint16_t flags = le16(h + 6);
    const size_t name_length = le16(h + 26);
    const size_t extra_length = le16(h + 28);
    std::vector<uint8_t> fields(name_length + extra_length);
    if (!read_at(fd, fields.data(), fields.size(), m.local + sizeof h)) {
        m.damage = "its local header is cut short";
        return;
    }
    // Data starts after the 30 fixed bytes and the local header's own name and extra field, whose
    // length may differ from the directory's. A header at 0 with a 5-byte name, no extra and 100
    // packed bytes gives data 35 and end 135.
    m.data = m.local + sizeof h + fields.size();
    m.end = m.data + m.packed;
    // The first test catches a sum that wrapped round, which a huge zip64 size can cause.
    if (m.end < m.data || m.end > limit) {
        m.damage = "its data runs into the central directory";
        // An end of 0 keeps the member out of the overlap check; the kinds of damage found further
        // down leave the end in place, so those members still count there.
        m.end = 0;
        return;
    }
    if (name_length != m.name.size() ||
        !std::equal(m.name.begin(), m.name.end(), fields.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
        m.damage = "its local header gives another name";
        return;
    }
    // Of the flags only bit 0, encryption, has to agree; the others may differ between the two
    // headers.
    if (le16(h + 8) != m.method || (flags & 1) != (m.flags & 1)) {
        m.damage = "its local header states another method";
        return;
    }
    // A local header has no offset of its own, so only the two sizes can be widened.
    Wide w{le32(h + 22), le32(h + 18), 0};
    bool local64 = false;
    if (!widen(std::span(fields).subspan(name_length), w, w.size == max32, w.packed == max32, false,
               &local64)) {
        m.damage = "its local header's zip64 field is damaged";
        return;
    }
    const uint32_t crc = le32(h + 14);
    // Without flag bit 3 no descriptor follows, and the local header has to match the directory in
    // full.
    if ((flags & 8) == 0) {
        if (crc != m.crc || w.size != m.size || w.packed != m.packed) {
            m.damage = "its local header states another CRC or size";
        }
        return;
    }
    // A streaming writer gives the CRC and sizes after the data, in a
    // descriptor of 32-bit or 64-bit sizes, with or without a signature.
    if ((crc != 0 && crc != m.crc) || (w.size != 0 && w.size != m.size) ||
        (w.packed != 0 && w.packed != m.packed)) {
        m.damage = "its local header states another CRC or size";
        return;
    }
    uint8_t d[24] = {};
    // The longest descriptor is 4 bytes of signature, 4 of CRC and two 8-byte sizes. Close to the
    // directory there may be less room, and the zeroed rest of the buffer then matches no
    // signature.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof d, limit - m.end));
    if (!read_at(fd, d, room, m.end)) {
        m.damage = "its data descriptor is missing";
        return;
    }
    // The form without a signature is tried even when the first bytes look like one, since a CRC
    // can have that very value.
    for (const size_t skip : {size_t{4}, size_t{0}}) {
        if (skip == 4 && le32(d) != descriptor_signature) {
            continue;
        }
        // The width that the local header's zip64 field suggests comes first, then the other, as
        // writers differ. Lengths are 16 or 24 bytes with a signature, 12 or 20 without.
        for (const bool wide : {local64, !local64}) {
            const size_t length = skip + 4 + (wide ? 16 : 8);
            if (length > room || le32(d + skip) != m.crc) {
                continue;
            }
            const uint64_t packed = wide ? le64(d + skip + 4) : le32(d + skip + 4);
            const uint64_t size = wide ? le64(d + skip + 12) : le32(d + skip + 8);
            if (packed == m.packed && size == m.size) {
                // The descriptor belongs to the member, so the overlap check covers it and a
                // reader of the whole range gets it too.
                m.end += length;
                return;
            }
        }
    }
    m.damage = "its data descriptor disagrees with the central directory";
}

}  // namespace

ZipDirectory read_zip_directory(int fd) {
    ZipDirectory z;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
        z.failure = std::strerror(errno);
        return z;
    }
    const auto file_size = static_cast<uint64_t>(st.st_size);
    // The end record is the last thing in the file: 22 bytes and its comment.
    std::vector<uint8_t> tail(static_cast<size_t>(std::min<uint64_t>(file_size, 22 + 0xffff)));
    const uint64_t tail_at = file_size - tail.size();
    std::optional<uint64_t> end_at;
    if (tail.size() >= 22 && read_at(fd, tail.data(), tail.size(), tail_at)) {
        for (size_t i = tail.size() - 22;; --i) {
            if (le32(&tail[i]) == end_signature && i + 22 + le16(&tail[i + 20]) == tail.size()) {
                end_at = tail_at + i;
                break;
            }
            if (i == 0) {
                break;
            }
        }
    }
    const char *cut = "no whole central directory: the zip is cut short or damaged";
    if (!end_at) {
        z.failure = cut;
        return z;
    }
    const uint8_t *e = &tail[*end_at - tail_at];
    uint32_t disk = le16(e + 4);
    uint32_t directory_disk = le16(e + 6);
    uint64_t count = le16(e + 10);
    uint64_t directory_size = le32(e + 12);
    uint64_t directory_at = le32(e + 16);
    uint64_t directory_end = *end_at;
    uint8_t locator[20];
    if (*end_at >= 20 + 56 && read_at(fd, locator, sizeof locator, *end_at - 20) &&
        le32(locator) == locator_signature) {
        uint8_t r[56];
        // Right before the locator, unless an extensible data sector follows
        // it: then where the locator says, which nothing before the zip shifts.
        uint64_t at = *end_at - 20 - 56;
        if (!read_at(fd, r, sizeof r, at) || le32(r) != end64_signature) {
            at = le64(locator + 8);
            if (at > *end_at - 20 - 56 || !read_at(fd, r, sizeof r, at) ||
                le32(r) != end64_signature) {
                z.failure = cut;
                return z;
            }
        }
        disk = le32(r + 16);
        directory_disk = le32(r + 20);
        count = le64(r + 32);
        directory_size = le64(r + 40);
        directory_at = le64(r + 48);
        directory_end = at;
    }
    if (disk != 0 || directory_disk != 0) {
        z.failure = "a zip split across disks";
        return z;
    }
    // Whatever precedes the zip (a self-extractor, say) shifts every offset alike.
    if (directory_size > directory_end || directory_at > directory_end - directory_size ||
        count > directory_size / 46) {
        z.failure = cut;
        return z;
    }
    const uint64_t shift = directory_end - directory_size - directory_at;
    const uint64_t directory_start = directory_end - directory_size;
    std::vector<uint8_t> d(static_cast<size_t>(directory_size));
    if (!read_at(fd, d.data(), d.size(), directory_start)) {
        z.failure = cut;
        return z;
    }
    z.members.reserve(static_cast<size_t>(count));
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (at + 46 > d.size() || le32(&d[at]) != central_signature) {
            z.members.clear();
            z.failure = cut;
            return z;
        }
        const uint8_t *c = &d[at];
        const size_t name_length = le16(c + 28);
        const size_t extra_length = le16(c + 30);
        const size_t comment_length = le16(c + 32);
        const size_t next = at + 46 + name_length + extra_length + comment_length;
        if (next > d.size()) {
            z.members.clear();
            z.failure = cut;
            return z;
        }
        ZipMember m;
        m.name.assign(reinterpret_cast<const char *>(c + 46), name_length);
        m.flags = le16(c + 8);
        m.method = le16(c + 10);
        m.crc = le32(c + 16);
        Wide w{le32(c + 24), le32(c + 20), le32(c + 42)};
        if (!widen(std::span(d).subspan(at + 46 + name_length, extra_length), w, w.size == max32,
                   w.packed == max32, w.local == max32)) {
            m.damage = "its zip64 field is damaged";
        }
        m.size = w.size;
        m.packed = w.packed;
        const uint32_t external = le32(c + 38);
        m.mode = (le16(c + 4) >> 8) == 3 ? external >> 16 : 0;
        m.type = type_of(m, le16(c + 4), external);
        if (m.damage.empty()) {
            if (w.local > UINT64_MAX - shift) {
                m.damage = "its local header is missing or damaged";
            } else {
                m.local = w.local + shift;
                check_local(fd, m, directory_start);
            }
        }
        z.members.push_back(std::move(m));
        at = next;
    }
    if (at != d.size()) {
        z.members.clear();
        z.failure = cut;
        return z;
    }
    z.whole = true;
    // Members that share bytes would be read again and again: a few
    // kilobytes could then cost gigabytes of work.
    std::vector<const ZipMember *> spans;
    for (const ZipMember &m : z.members) {
        if (m.end != 0) {
            spans.push_back(&m);
        }
    }
    std::sort(spans.begin(), spans.end(),
              [](const ZipMember *a, const ZipMember *b) { return a->local < b->local; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i]->local < spans[i - 1]->end) {
            z.members.clear();
            z.failure = "members overlap (possible zip bomb)";
            return z;
        }
    }
    for (ZipMember &m : z.members) {
        if (m.type == ZipMember::Type::file && m.damage.empty() && m.size == 0 && m.packed > 0 &&
            !m.encrypted()) {
            m.damage = empty_member_damage(fd, m);
        }
    }
    return z;
}

// Held by pointer because zlib's state points back at its z_stream, which must therefore stay at
// one address. inflateEnd runs only after a successful inflateInit2.
struct ZipData::Inflater {
    z_stream z{};
    bool ready = false;
    ~Inflater() {
        if (ready) {
            inflateEnd(&z);
        }
    }
};

// libarchive's streaming zip reader over the member's own bytes alone, for
// the methods zlib does not know; what the directory states was checked
// already, only the bytes are taken from it.
struct ZipData::Other {
    struct Free {
        void operator()(::archive *a) const { archive_read_free(a); }
    };
    int fd;
    uint64_t at, end;
    std::vector<uint8_t> head;  // a local header of our own, given first
    bool head_given = false;
    std::vector<uint8_t> block = std::vector<uint8_t>(block_size);
    // Declared last so that it is freed first, while the block it may still point into exists.
    std::unique_ptr<::archive, Free> reader{archive_read_new()};

    static la_ssize_t pull(::archive * /*reader*/, void *self, const void **out) {
        auto *const o = static_cast<Other *>(self);
        if (!o->head_given) {
            o->head_given = true;
            *out = o->head.data();
            return static_cast<la_ssize_t>(o->head.size());
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(o->block.size(), o->end - o->at));
        if (n > 0 && !read_at(o->fd, o->block.data(), n, o->at)) {
            return ARCHIVE_FATAL;
        }
        o->at += n;
        *out = o->block.data();
        return static_cast<la_ssize_t>(n);
    }
    std::string message(const char *fallback) const {
        return libarchive_message(reader.get(), fallback);
    }
};

namespace {

void put16(std::vector<uint8_t> &to, uint32_t v) {
    to.push_back(static_cast<uint8_t>(v));
    to.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t> &to, uint32_t v) {
    put16(to, v & 0xffff);
    put16(to, v >> 16);
}
void put64(std::vector<uint8_t> &to, uint64_t v) {
    put32(to, static_cast<uint32_t>(v));
    put32(to, static_cast<uint32_t>(v >> 32));
}

// The member's local header as a writer that knew its sizes would have
// written it: libarchive's streaming reader cannot find where the data of
// a method other than deflate ends when the sizes follow it in a
// descriptor, and the central directory has told them already. The name
// and the other extra fields are no concern of the bytes.
std::vector<uint8_t> known_local_header(const ZipMember &m) {
    const bool wide = m.size >= max32 || m.packed >= max32;
    std::vector<uint8_t> h;
    put32(h, local_signature);
    put16(h, wide ? 45 : 20);
    put16(h, m.flags & ~uint32_t{8});
    put16(h, m.method);
    put32(h, 0);  // time and date
    put32(h, m.crc);
    put32(h, wide ? max32 : static_cast<uint32_t>(m.packed));
    put32(h, wide ? max32 : static_cast<uint32_t>(m.size));
    put16(h, 1);
    put16(h, wide ? 20 : 0);
    h.push_back('m');
    if (wide) {
        put16(h, 1);
        put16(h, 16);
        put64(h, m.size);
        put64(h, m.packed);
    }
    return h;
}

// Enough for any method's stream of no bytes: a writer that compresses an
// empty file all the same leaves that much.
constexpr uint64_t empty_stream_bound = 64;

// A member said to be empty is skipped unread: one that holds more would
// hide an image. Stored and deflated data are read to be sure; for the
// others, their CRC and packed size tell.
std::string empty_member_damage(int fd, const ZipMember &m) {
    if (m.crc != 0) {
        return "its header states 0 bytes but the CRC of more";
    }
    if (m.method == 0 || m.method == 8) {
        ZipData data(fd, m);
        uint8_t probe[256];
        ptrdiff_t n = 0;
        while ((n = data.read(probe)) > 0) {
        }
        return n < 0 ? data.error() : data.verify();
    }
    if (m.packed > empty_stream_bound) {
        return "its header states 0 bytes but it packs " + std::to_string(m.packed);
    }
    return {};
}

}  // namespace

ZipRead zip_member_read(const ZipMember &m, std::string &why) {
    // Folders and links are skipped before their damage is looked at, so it goes unreported here.
    if (m.type == ZipMember::Type::folder || m.type == ZipMember::Type::link) {
        return ZipRead::skip;
    }
    if (m.type == ZipMember::Type::other) {
        char mode[16];
        (void)snprintf(mode, sizeof mode, "%o", m.mode);
        why = std::string("neither a regular file, a folder nor a link (mode ") + mode + ")";
    } else if (m.name.find('\0') != std::string::npos) {
        // The name is cut in the archive itself: what it was is lost.
        why = "its stored name holds a NUL byte";
    } else if (!m.damage.empty()) {
        // Tested before the size: an empty member with a damaged header is reported, not skipped.
        why = m.damage;
    } else if (m.size == 0) {
        return ZipRead::skip;
    }
    // The result hangs on `why`, so the caller must pass it in empty; text left from another
    // member would make this one damaged.
    return why.empty() ? ZipRead::read : ZipRead::damaged;
}

ZipData::ZipData(int fd, const ZipMember &member) : fd_(fd), m_(member) {}

ZipData::~ZipData() = default;

ptrdiff_t ZipData::fail(std::string message) {
    // The first message stays, being the closest to the cause.
    if (error_.empty()) {
        error_ = std::move(message);
    }
    return -1;
}

ptrdiff_t ZipData::stored(std::span<uint8_t> out) {
    // Stored bytes are the data itself; once all packed bytes are taken this is 0, which read()
    // passes on as the end.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), m_.packed - taken_));
    if (n > 0 && !read_at(fd_, out.data(), n, m_.data + taken_)) {
        return fail("cut short");
    }
    taken_ += n;
    return static_cast<ptrdiff_t>(n);
}

ptrdiff_t ZipData::inflated(std::span<uint8_t> out) {
    if (!inflater_) {
        inflater_ = std::make_unique<Inflater>();
        if (inflateInit2(&inflater_->z, -15) != Z_OK) {
            return fail("out of memory");
        }
        inflater_->ready = true;
        in_.resize(block_size);
    }
    z_stream &z = inflater_->z;
    const size_t room = std::min<size_t>(out.size(), UINT_MAX);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(room);
    while (z.avail_out > 0 && !ended_) {
        // With every packed byte taken, zlib may still hold output that did
        // not fit last time, up to the whole of a final match: only an
        // inflate that can make no progress at all says the data is short.
        const bool drained = z.avail_in == 0 && taken_ == m_.packed;
        if (z.avail_in == 0 && !drained) {
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(in_.size(), m_.packed - taken_));
            if (!read_at(fd_, in_.data(), n, m_.data + taken_)) {
                return fail("cut short");
            }
            taken_ += n;
            z.next_in = in_.data();
            z.avail_in = static_cast<uInt>(n);
        }
        const uInt before = z.avail_out;
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            ended_ = true;
        } else if (r == Z_MEM_ERROR) {
            return fail("out of memory");
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            return fail(z.msg != nullptr ? std::string("damaged deflate data: ") + z.msg
                                         : std::string("damaged deflate data"));
        } else if (drained && z.avail_out == before) {
            return fail("deflate data cut short");
        }
    }
    return static_cast<ptrdiff_t>(room - z.avail_out);
}

ptrdiff_t ZipData::read(std::span<uint8_t> out) {
    if (!error_.empty()) {
        return -1;
    }
    ptrdiff_t n = 0;
    if (m_.method == 0) {
        n = stored(out);
    } else if (m_.method == 8) {
        n = inflated(out);
    } else {
        if (!other_) {
            other_ = std::make_unique<Other>(
                Other{fd_, m_.data, m_.data + m_.packed, known_local_header(m_)});
            ::archive *const a = other_->reader.get();
            archive_entry *entry = nullptr;
            if (a == nullptr) {
                return fail("out of memory");
            }
            if (archive_read_support_format_zip_streamable(a) != ARCHIVE_OK ||
                archive_read_open(a, other_.get(), nullptr, Other::pull, nullptr) != ARCHIVE_OK) {
                return fail(other_->message("cannot read its method"));
            }
            const int r = archive_read_next_header(a, &entry);
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                return fail(other_->message("cannot read its method"));
            }
        }
        const la_ssize_t got = archive_read_data(other_->reader.get(), out.data(), out.size());
        if (got < 0) {
            return fail(other_->message("unreadable member data"));
        }
        n = got;
    }
    if (n > 0) {
        crc_ = engine::crc32_update(crc_, out.first(static_cast<size_t>(n)));
        given_ += static_cast<uint64_t>(n);
        // More than stated is damage at once: inflating on would cost work
        // that the archive's size does not bound.
        if (given_ > m_.size) {
            return fail("holds more bytes than the " + std::to_string(m_.size) +
                        " its header states");
        }
    }
    return n;
}

std::string ZipData::verify() const {
    // Has meaning only after read() returned 0. The count comes first because it says more than a
    // CRC mismatch: 90 bytes of a stated 100 are reported as such.
    if (given_ != m_.size) {
        return "holds " + std::to_string(given_) + " bytes, not the " + std::to_string(m_.size) +
               " its header states";
    }
    return crc_ == m_.crc ? std::string() : std::string("CRC mismatch");
}

}  // namespace zelvo::archive
