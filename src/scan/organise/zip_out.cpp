/*
 * Deflates each rom's bytes as they are read, joins the results into one zip, and reads a zip back
 * against the roms it should hold. A Deflated takes its source through bytes(), then a single
 * finish() settles its sums; only then can write_zip put its CRC-32 and sizes in the headers. The
 * packed data either waits in a temporary that write_zip copies, or already lies at the start of
 * the zip. The first write error stays in error_ and stops later writing, while finish() and
 * write_zip return the reason as text.
 */
#include "scan/organise/zip_out.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "archive/zip.hpp"
#include "engine/crc32.hpp"
#include "engine/file.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan {

namespace {

constexpr uint16_t version = 20;
constexpr uint16_t deflated = 8;
constexpr uint16_t utf8_flag = 1U << 11;
// Hours sit above bit 11, minutes above bit 5 and seconds, halved, below: 0xb800 | 0x400 gives
// 0xbc00. The date packs years since 1980, month and day the same way.
constexpr uint16_t dos_time = 23U << 11 | 32U << 5;
constexpr uint16_t dos_date = (1996U - 1980U) << 9 | 12U << 5 | 24U;
// Sizes without the name. The local header is a 4-byte signature and the 26 bytes of put_common;
// the central one adds 16 more bytes to those 30.
constexpr size_t local_size = 30, central_size = 46, end_size = 22;
// 0xffffffff and 0xffff say "in the zip64 record", which is not written.
constexpr uint64_t max32 = 0xfffffffeU;
constexpr size_t max_members = 0xfffe;
constexpr const char *too_large =
    "would need zip64 (a member or the zip of 4 GiB or more, or 65535 members), which is not "
    "written";

void put16(std::string &out, uint16_t v) {
    out += static_cast<char>(v & 0xffU);
    out += static_cast<char>(v >> 8);
}

// Writes the low 32 bits and drops the rest, so sizes and offsets have to be held to max32 by
// write_zip. finish() may write a local header with a cut size, but write_zip then refuses that
// zip.
void put32(std::string &out, uint64_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((v >> shift) & 0xffU);
    }
}

uint16_t flags_of(std::string_view name) { return zip_name_utf8(name) ? utf8_flag : 0; }

// The fields the local and central headers share, from "version needed".
void put_common(std::string &out, const ZipEntry &e) {
    put16(out, version);
    put16(out, flags_of(e.name));
    put16(out, deflated);
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, e.data->crc());
    put32(out, e.data->packed());
    put32(out, e.data->size());
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);  // no extra field
}

// Appends exactly local_size + e.name.size() bytes. The room left by the in-zip constructor and
// the offsets in write_zip both count on that length.
void put_local(std::string &out, const ZipEntry &e) {
    put32(out, 0x04034b50);
    put_common(out, e);
    out += e.name;
}

}  // namespace

// False for plain ASCII as well as for broken UTF-8, since neither gets the flag. The bytes c3 a9
// give true; a lone e9 asks for three bytes, runs past the end and gives false.
bool zip_name_utf8(std::string_view name) {
    bool wide = false;
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        wide = true;
        // The shortest form only, no surrogate and nothing past U+10FFFF.
        const size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                         : c >= 0xe0 && c <= 0xef ? 3
                         : c >= 0xf0 && c <= 0xf4 ? 4
                                                  : 0;
        // Has to come before the reads of name[i + k] and name[i + 1], which rely on the whole
        // sequence lying inside the name.
        if (n == 0 || i + n > name.size()) {
            return false;
        }
        for (size_t k = 1; k < n; k++) {
            if ((static_cast<unsigned char>(name[i + k]) & 0xc0U) != 0x80) {
                return false;
            }
        }
        // The lead byte alone cannot rule these out: e0 80 would start an overlong form, ed a0 a
        // surrogate, f0 80 another overlong form and f4 90 a code point past U+10FFFF.
        const auto second = static_cast<unsigned char>(name[i + 1]);
        if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) ||
            (c == 0xf0 && second < 0x90) || (c == 0xf4 && second > 0x8f)) {
            return false;
        }
        i += n;
    }
    return wide;
}

// Where quick_ is set, bytes() leaves check_ unfed and finish() compares size_ and crc_ instead.
// The 0 put in rom_crc_ for a missing CRC is never compared, because quick_ is then false.
Deflated::Deflated(uint64_t drop, const CatalogueRom &rom, uint64_t kept)
    : check_(rom, kept),
      quick_(rom.crc.has_value() && kept == 0 && !rom.listed),
      rom_size_(rom.size),
      rom_crc_(rom.crc.value_or(0)),
      drop_(drop) {}

Deflated::Deflated(const std::string &folder, const std::string &base, uint64_t drop,
                   const CatalogueRom &rom, uint64_t kept)
    : Deflated(drop, rom, kept) {
    // Named as the organiser's other temporaries are, a long name cut so
    // that its marks still fit.
    std::string path = folder + "/." + base.substr(0, 200) + ".organise-XXXXXX";
    fd_.reset(mkostemp(path.data(), O_CLOEXEC));
    if (!fd_) {
        error_ = errno;
        return;
    }
    // Set only once the file exists, so the destructor unlinks nothing that was not created here.
    path_ = std::move(path);
    init();
}

Deflated::Deflated(std::unique_ptr<AtomicFile> zip, std::string name, uint64_t drop,
                   const CatalogueRom &rom, uint64_t kept)
    : Deflated(drop, rom, kept) {
    zip_ = std::move(zip);
    // Kept apart from zip_, which is null after take_zip(), while write_zip still has to know that
    // this member is already in the file.
    in_zip_ = true;
    name_ = std::move(name);
    // Room for the local header, written over at the end.
    if (const int error = zip_->write(std::string(local_size + name_.size(), '\0')); error != 0) {
        error_ = error;
        return;
    }
    init();
}

void Deflated::init() {
    // make_unique zeroes the z_stream, and zlib reads null allocator fields as a request for its
    // own defaults. They must be set before deflateInit2.
    z_ = std::make_unique<z_stream>();
    out_.resize(size_t{64} << 10);
    if (deflateInit2(z_.get(), 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        // A stream that failed to start must not reach deflateEnd, so z_ is emptied; error_ then
        // keeps bytes() and finish() from using it.
        z_.reset();
        error_ = ENOMEM;
    }
}

Deflated::~Deflated() {
    if (z_) {
        (void)deflateEnd(z_.get());
    }
    if (!path_.empty()) {
        (void)unlink(path_.c_str());
    }
}

// Runs deflate until it leaves room in out_, which shows that the input is used up and no output
// is pending. With Z_FINISH it goes on until the stream's end. For 150 KiB of output, the 64 KiB
// buffer is filled twice, then partly.
void Deflated::deflate_some(int flush) {
    int status = Z_OK;
    do {
        z_->next_out = out_.data();
        z_->avail_out = static_cast<uInt>(out_.size());
        status = deflate(z_.get(), flush);
        // Z_BUF_ERROR is let through on purpose: it only means no progress was possible, as when
        // the previous call filled the buffer exactly and nothing was left.
        if (status == Z_STREAM_ERROR) {
            error_ = EIO;
            return;
        }
        const size_t made = out_.size() - z_->avail_out;
        if (zip_ && made != 0) {
            if (const int error = zip_->write({reinterpret_cast<const char *>(out_.data()), made});
                error != 0) {
                error_ = error;
                return;
            }
        } else if (made != 0 && core::write_all(fd_.get(), out_.data(), made) != 0) {
            error_ = errno;
            return;
        }
        // Counted only after the write succeeded, so packed_ is the length write_zip must find in
        // the temporary.
        packed_ += made;
    } while (z_->avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
}

void Deflated::bytes(std::span<const uint8_t> bytes) {
    bytes = past_header(bytes, at_, drop_);
    // Comes before the error test, so the check sees the source's bytes even after a write has
    // failed.
    if (!quick_) {
        check_.bytes(bytes);
    }
    if (error_ != 0 || bytes.empty()) {
        return;
    }
    crc_ = engine::crc32_update(crc_, bytes);
    size_ += bytes.size();
    // zlib counts in uInt: a chunk is far below that, but said so.
    while (!bytes.empty() && error_ == 0) {
        const size_t n = std::min<size_t>(bytes.size(), size_t{1} << 30);
        z_->next_in = const_cast<Bytef *>(bytes.data());  // zlib's API is not const
        z_->avail_in = static_cast<uInt>(n);
        // Either takes all n bytes or sets error_, so the subspan below skips no input that still
        // matters.
        deflate_some(Z_NO_FLUSH);
        bytes = bytes.subspan(n);
    }
}

// To be called once, with no bytes() after it, since the zlib stream is gone by then. The order
// matters: the last block must be out before the header can state the packed size, and the
// temporary is closed before its success is reported.
std::string Deflated::finish() {
    if (error_ == 0) {
        deflate_some(Z_FINISH);
    }
    if (z_) {
        (void)deflateEnd(z_.get());
        z_.reset();
    }
    out_ = {};
    if (zip_ && error_ == 0) {
        std::string header;
        put_local(header, {name_, this});
        // Overwrites the zero bytes at the start with a header of the same length: for the name
        // "a.bin", 30 + 5 = 35 bytes. The deflated data behind it stays where it is.
        if (core::pwrite_all(zip_->fd(), header.data(), header.size(), 0) != 0) {
            error_ = errno;
        }
    }
    // A close may be the first to tell of a write lost.
    if (!zip_ && error_ == 0 && fd_.close() != 0) {
        error_ = errno;
    }
    fd_.reset();
    if (error_ != 0) {
        return "cannot be written: " + engine::error_text(error_);
    }
    // The check here names the rom whose source went wrong; the zip's own
    // read back, after its sync, is what decides.
    const char *differs = !quick_                            ? check_.differs()
                          : rom_size_ && *rom_size_ != size_ ? "size"
                          : rom_crc_ != crc_                 ? "crc"
                                                             : nullptr;
    if (differs != nullptr) {
        // Makes error() report wrong bytes as a failure too, not just failed writes.
        error_ = EIO;
        return std::string("its ") + differs +
               " differs from the catalogue's: the source changed since the scan, or was "
               "misread";
    }
    return {};
}

// Works by path, so it needs the temporary that the destructor removes: each Deflated must outlive
// the write_zip call that uses it.
int Deflated::open_packed() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }

std::string write_zip(AtomicFile &file, std::span<const ZipEntry> entries,
                      std::span<uint8_t> buffer) {
    if (entries.size() > max_members) {
        return too_large;
    }
    std::vector<uint64_t> offsets;
    uint64_t at = 0;
    std::string header;
    for (const ZipEntry &e : entries) {
        // Tested before this member's header is written, as `at` is the offset its central entry
        // will hold in 32 bits.
        if (e.data->size() > max32 || e.data->packed() > max32 || at > max32) {
            return too_large;
        }
        offsets.push_back(at);
        // Header and data are in place from offset 0, so such a member can only be the first
        // entry; only the running offset moves on.
        if (e.data->in_zip()) {
            at += local_size + e.name.size() + e.data->packed();
            continue;
        }
        header.clear();
        put_local(header, e);
        if (const int error = file.write(header); error != 0) {
            return "cannot be written: " + engine::error_text(error);
        }
        const core::Fd in(e.data->open_packed());
        if (!in) {
            return "its deflated member cannot be read: " + engine::error_text(errno);
        }
        uint64_t copied = 0;
        for (;;) {
            const ssize_t n = core::read_full(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                return "its deflated member cannot be read: " + engine::error_text(errno);
            }
            if (n == 0) {
                break;
            }
            const auto got = static_cast<size_t>(n);
            if (const int error = file.write({reinterpret_cast<const char *>(buffer.data()), got});
                error != 0) {
                return "cannot be written: " + engine::error_text(error);
            }
            copied += got;
        }
        // The header already written promises packed() bytes, so a temporary that became shorter
        // or longer would put every later offset wrong.
        if (copied != e.data->packed()) {
            return "its deflated member is not the size it was written";
        }
        // With a 5-byte name and 100 packed bytes, the next member, or the directory, starts at 30
        // + 5 + 100 = 135.
        at += local_size + e.name.size() + copied;
    }
    const uint64_t directory = at;
    std::string tail;
    for (size_t i = 0; i < entries.size(); i++) {
        const ZipEntry &e = entries[i];
        put32(tail, 0x02014b50);
        put16(tail, version);  // made by: 2.0, on MS-DOS (0)
        put_common(tail, e);
        put16(tail, 0);  // no comment
        put16(tail, 0);  // disk 0
        put16(tail, 0);  // internal attributes
        put32(tail, 0);  // external attributes
        put32(tail, offsets[i]);
        tail += e.name;
    }
    // Taken before the end record joins the same string, as the size must cover the central
    // entries alone.
    const uint64_t directory_size = tail.size();
    if (directory > max32 || directory_size > max32 || directory + directory_size > max32) {
        return too_large;
    }
    put32(tail, 0x06054b50);
    put16(tail, 0);  // this disk
    put16(tail, 0);  // the directory's disk
    put16(tail, static_cast<uint16_t>(entries.size()));
    put16(tail, static_cast<uint16_t>(entries.size()));
    put32(tail, directory_size);
    put32(tail, directory);
    put16(tail, 0);  // no comment
    if (const int error = file.write(tail); error != 0) {
        return "cannot be written: " + engine::error_text(error);
    }
    static_assert(end_size == 22 && central_size == 46);
    return {};
}

// `checks` runs parallel to `names` and gathers bytes as members are read, so each call needs
// fresh ones. `holds` starts as `other`, which is why the early returns set only `why`.
ZipLook look_at_zip(int fd, std::span<const std::string> names, std::span<RomCheck> checks,
                    std::span<uint8_t> buffer) {
    ZipLook look;
    const archive::ZipDirectory d = archive::read_zip_directory(fd);
    if (!d.whole || !d.failure.empty()) {
        look.why = d.failure.empty() ? "is no whole zip" : "is no sound zip: " + d.failure;
        return look;
    }
    std::vector<bool> seen(names.size());
    for (const archive::ZipMember &m : d.members) {
        // The binary search depends on `names` being in byte order; the zip's own members may come
        // in any order.
        const auto it = std::lower_bound(names.begin(), names.end(), m.name);
        if (it == names.end() || *it != m.name || m.type != archive::ZipMember::Type::file) {
            look.why = "holds " + escape(m.name) + ", which is none of the roms found";
            return look;
        }
        const auto k = static_cast<size_t>(it - names.begin());
        if (seen[k]) {
            look.why = "holds " + escape(m.name) + " twice";
            return look;
        }
        seen[k] = true;
        std::string why;
        const archive::ZipRead how = archive::zip_member_read(m, why);
        if (how == archive::ZipRead::damaged) {
            look.why = escape(m.name) + ": " + why;
            return look;
        }
        // A result that is neither `damaged` nor `read` feeds no bytes, and differs() below judges
        // the check as it stands.
        if (how == archive::ZipRead::read) {
            archive::ZipData data(fd, m);
            for (;;) {
                const ptrdiff_t n = data.read(buffer);
                if (n < 0) {
                    look.why = escape(m.name) + ": " + data.error();
                    return look;
                }
                if (n == 0) {
                    break;
                }
                checks[k].bytes(buffer.first(static_cast<size_t>(n)));
            }
            // Asked only after read() has returned 0, once the member's data has been read to its
            // end.
            if (const std::string bad = data.verify(); !bad.empty()) {
                look.why = escape(m.name) + ": " + bad;
                return look;
            }
        }
        if (const char *differs = checks[k].differs(); differs != nullptr) {
            look.why = "holds another " + escape(m.name) + " (its " + differs + " differs)";
            return look;
        }
    }
    if (std::ranges::all_of(seen, [](bool b) { return b; })) {
        look.holds = ZipLook::Holds::all;
        return look;
    }
    // Something is missing but nothing is foreign or wrong. A whole zip without members also lands
    // here when names were asked for, with `held` left empty.
    look.holds = ZipLook::Holds::part;
    for (size_t k = 0; k < names.size(); k++) {
        if (seen[k]) {
            look.held.push_back(names[k]);
        }
    }
    return look;
}

}  // namespace zelvo::scan
