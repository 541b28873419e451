#include "archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

namespace zelvo::scan {

namespace {

// Both the reader's block and the data buffer: the memory a member costs
// beyond the decompressor's own state.
constexpr size_t block_size = size_t{64} << 10;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_nocase(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (lower(tail[i]) != suffix[i]) {
            return false;
        }
    }
    return true;
}

struct Suffix {
    std::string_view text;
    ArchiveKind kind;
};

// Longer suffixes first, so that .tar.gz is no plain .gz.
constexpr std::array suffixes = {
    Suffix{".tar.gz", ArchiveKind::tar_gz},   Suffix{".tgz", ArchiveKind::tar_gz},
    Suffix{".tar.bz2", ArchiveKind::tar_bz2}, Suffix{".tbz2", ArchiveKind::tar_bz2},
    Suffix{".tar.xz", ArchiveKind::tar_xz},   Suffix{".txz", ArchiveKind::tar_xz},
    Suffix{".tar.zst", ArchiveKind::tar_zst}, Suffix{".tar", ArchiveKind::tar},
    Suffix{".zip", ArchiveKind::zip},         Suffix{".7z", ArchiveKind::sevenzip},
    Suffix{".gz", ArchiveKind::gz},
};

struct ReaderFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

std::string error_of(archive *a, const char *fallback) {
    const char *text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

// What a kind is read as. Only its own format and filter are enabled.
struct Setup {
    int (*format)(archive *);
    int (*filter)(archive *);  // null: the data is read as it is
    int filter_code;
    const char *filter_name;
};

Setup setup_of(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::zip:
            return {archive_read_support_format_zip, nullptr, ARCHIVE_FILTER_NONE, ""};
        case ArchiveKind::sevenzip:
            return {archive_read_support_format_7zip, nullptr, ARCHIVE_FILTER_NONE, ""};
        // A compressed tar's layer is read apart (layer_of), the tar over it.
        case ArchiveKind::tar:
        case ArchiveKind::tar_gz:
        case ArchiveKind::tar_bz2:
        case ArchiveKind::tar_xz:
        case ArchiveKind::tar_zst:
            return {archive_read_support_format_tar, nullptr, ARCHIVE_FILTER_NONE, ""};
        case ArchiveKind::gz:
            return {archive_read_support_format_raw, archive_read_support_filter_gzip,
                    ARCHIVE_FILTER_GZIP, "gzip"};
        case ArchiveKind::none:
            break;
    }
    return {nullptr, nullptr, ARCHIVE_FILTER_NONE, ""};
}

// The compressed stream under a kind, read as raw data; none for a kind that
// is not compressed as a whole.
Setup layer_of(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::gz:
        case ArchiveKind::tar_gz:
            return {archive_read_support_format_raw, archive_read_support_filter_gzip,
                    ARCHIVE_FILTER_GZIP, "gzip"};
        case ArchiveKind::tar_bz2:
            return {archive_read_support_format_raw, archive_read_support_filter_bzip2,
                    ARCHIVE_FILTER_BZIP2, "bzip2"};
        case ArchiveKind::tar_xz:
            return {archive_read_support_format_raw, archive_read_support_filter_xz,
                    ARCHIVE_FILTER_XZ, "xz"};
        case ArchiveKind::tar_zst:
            return {archive_read_support_format_raw, archive_read_support_filter_zstd,
                    ARCHIVE_FILTER_ZSTD, "zstd"};
        default:
            return {nullptr, nullptr, ARCHIVE_FILTER_NONE, ""};
    }
}

// Enables the setup's format and filter and opens the reader on `fd`.
std::string open_as(archive *a, const Setup &setup, int fd) {
    // Anything but ARCHIVE_OK means a helper program would be run instead.
    if (setup.format(a) != ARCHIVE_OK ||
        (setup.filter != nullptr && setup.filter(a) != ARCHIVE_OK)) {
        return "this build cannot read such archives: " + error_of(a, "no support");
    }
    if (archive_read_open_fd(a, fd, block_size) != ARCHIVE_OK) {
        return error_of(a, "cannot open");
    }
    // The filter's bid is made at open: data that is not of the kind its
    // name says fails here instead of being read as something else.
    if (setup.filter != nullptr &&
        (archive_filter_count(a) != 2 || archive_filter_code(a, 0) != setup.filter_code)) {
        return std::string("not ") + setup.filter_name + " data";
    }
    return {};
}

// CRC-32 of gzip and zip, eight bytes a step.
constexpr std::array<std::array<uint32_t, 256>, 8> crc_tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xedb88320U ^ (c >> 1) : c >> 1;
        }
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
        }
    }
    return t;
}();

uint32_t le32(const uint8_t *p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes) {
    const auto &t = crc_tables;
    crc = ~crc;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        const uint32_t lo = le32(&bytes[i]) ^ crc;
        const uint32_t hi = le32(&bytes[i + 4]);
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    for (; i < bytes.size(); ++i) {
        crc = t[0][(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

// Where a member's bytes come from, and what vouches for them at their end.
class Source {
  public:
    virtual ~Source() = default;
    // Bytes into `buffer`: a count, 0 at the end, or a negative ARCHIVE_ status.
    virtual la_ssize_t read(std::span<uint8_t> buffer) = 0;
    // Why the last read failed.
    virtual std::string error() = 0;
    // Once the data ended: why it cannot be vouched for, or nothing.
    virtual std::string verify() { return {}; }
};

// The bytes of a compressed stream, read apart from the tar inside it so
// that it is read to its very end, where its check stands: the tar reader
// stops at its end marker and would leave that check unread. A gzip stream
// is checked here against its trailer, which libarchive skips unchecked; the
// trailer read is the file's last, so a file of several gzip members cannot
// be vouched for this way and counts as damaged.
class Layer : public Source {
  public:
    Layer(int fd, ArchiveKind kind)
        : fd_(fd),
          setup_(layer_of(kind)),
          gzip_(setup_.filter_code == ARCHIVE_FILTER_GZIP),
          reader_(archive_read_new()),
          block_(block_size) {}

    std::string open() {
        archive *const a = reader_.get();
        if (a == nullptr) {
            return "out of memory";
        }
        std::string failure = open_as(a, setup_, fd_);
        if (!failure.empty()) {
            return failure;
        }
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        return r == ARCHIVE_OK || r == ARCHIVE_WARN ? std::string()
                                                    : error_of(a, unreadable().c_str());
    }
    la_ssize_t read(std::span<uint8_t> buffer) override {
        const la_ssize_t n = archive_read_data(reader_.get(), buffer.data(), buffer.size());
        if (n > 0 && gzip_) {
            const auto got = buffer.first(static_cast<size_t>(n));
            crc_ = crc32(crc_, got);
            length_ += got.size();
        } else if (n < 0) {
            error_ = error_of(reader_.get(), unreadable().c_str());
        }
        return n;
    }
    std::string error() override { return error_; }
    std::string verify() override {
        if (!gzip_) {
            return {};  // the filter checks its stream itself, as it reaches the end
        }
        struct stat st {};
        uint8_t trailer[8];
        if (fstat(fd_, &st) != 0 || st.st_size < 18 ||
            pread(fd_, trailer, sizeof trailer, st.st_size - 8) != 8) {
            return "gzip trailer unreadable";
        }
        if (le32(trailer) != crc_ || le32(trailer + 4) != static_cast<uint32_t>(length_)) {
            return "gzip CRC mismatch";
        }
        return {};
    }
    // The tar reader's pull: the next block of the stream.
    static la_ssize_t pull(archive * /*reader*/, void *self, const void **block) {
        auto *const g = static_cast<Layer *>(self);
        *block = g->block_.data();
        const la_ssize_t n = g->read(g->block_);
        return n < 0 ? ARCHIVE_FATAL : n;
    }
    // Reads what follows the tar reader's end and checks the whole stream.
    std::string finish(std::span<uint8_t> buffer) {
        la_ssize_t n = 0;
        while ((n = read(buffer)) > 0) {
        }
        return n < 0 ? error_ : verify();
    }

  private:
    std::string unreadable() const {
        return std::string("unreadable ") + setup_.filter_name + " data";
    }

    int fd_;
    Setup setup_;
    bool gzip_;
    Reader reader_;
    std::vector<uint8_t> block_;
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
    std::string error_;
};

// The data of the entry a reader stands at.
class EntryData : public Source {
  public:
    EntryData(archive *a, Layer *layer) : a_(a), layer_(layer) {}
    la_ssize_t read(std::span<uint8_t> buffer) override {
        return archive_read_data(a_, buffer.data(), buffer.size());
    }
    std::string error() override {
        // When the compressed layer failed, the tar reader knows only that it did.
        return layer_ != nullptr && !layer_->error().empty()
                   ? layer_->error()
                   : error_of(a_, "unreadable member data");
    }

  private:
    archive *a_;
    Layer *layer_;
};

std::string gz_member_name(std::string_view archive_name) {
    const size_t slash = archive_name.rfind('/');
    std::string_view base =
        slash == std::string_view::npos ? archive_name : archive_name.substr(slash + 1);
    if (ends_with_nocase(base, ".gz")) {
        base.remove_suffix(3);
    }
    return std::string(base);
}

// Names stored as Unicode (flagged zip names, 7z, pax) come out in the
// thread's locale; UTF-8 for the length of a reading, whatever the process's
// locale, keeps them all. Names stored as plain bytes come out unchanged.
class Utf8Names {
  public:
    Utf8Names() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
        if (utf8_ != nullptr) {
            previous_ = uselocale(utf8_);
        }
    }
    ~Utf8Names() {
        if (utf8_ != nullptr) {
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    Utf8Names(const Utf8Names &) = delete;
    Utf8Names &operator=(const Utf8Names &) = delete;

  private:
    locale_t utf8_;
    locale_t previous_ = nullptr;
};

std::string entry_name(archive_entry *entry) {
    const char *name = archive_entry_pathname(entry);
    if (name == nullptr) {
        name = archive_entry_pathname_utf8(entry);
    }
    return name != nullptr ? std::string(name) : std::string();
}

// How the reading of one member ended.
enum class Outcome { read, skipped, fatal };

// Streams a member's data to the sink. A member whose size the archive does
// not state is begun at its first byte, so that an empty one gives nothing.
Outcome stream_member(Source &source, const std::string &name, std::optional<uint64_t> size,
                      bool encrypted, std::span<uint8_t> buffer, MemberSink &sink,
                      std::string &fatal) {
    bool begun = false;
    const auto begin = [&] {
        begun = true;
        return sink.begin(name, size);
    };
    if (size && !begin()) {
        return Outcome::skipped;
    }
    if (encrypted) {
        // Without a passphrase nothing of it can be read.
        if (begun || begin()) {
            sink.damaged(name, "encrypted");
        }
        return Outcome::read;
    }
    uint64_t delivered = 0;
    for (;;) {
        const la_ssize_t n = source.read(buffer);
        if (n > 0) {
            if (!begun && !begin()) {
                return Outcome::skipped;
            }
            sink.data(buffer.first(static_cast<size_t>(n)));
            delivered += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0 && !begun) {
            return Outcome::read;  // empty
        }
        std::string damage;
        if (n < 0) {
            damage = source.error();
        } else if (size && delivered != *size) {
            damage = "holds " + std::to_string(delivered) + " bytes, not the " +
                     std::to_string(*size) + " its header states";
        } else {
            damage = source.verify();
        }
        if (damage.empty()) {
            sink.end();
            return Outcome::read;
        }
        if (begun || begin()) {
            sink.damaged(name, damage);
        }
        if (n == ARCHIVE_FATAL) {
            fatal = std::move(damage);
            return Outcome::fatal;
        }
        return Outcome::read;
    }
}

}  // namespace

ArchiveKind archive_kind(std::string_view file_name) {
    for (const Suffix &s : suffixes) {
        if (ends_with_nocase(file_name, s.text)) {
            return s.kind;
        }
    }
    return ArchiveKind::none;
}

std::string read_archive(int fd, std::string_view archive_name, ArchiveKind kind,
                         MemberSink &sink) {
    const Setup setup = setup_of(kind);
    if (setup.format == nullptr) {
        return "not an archive";
    }
    const Utf8Names names;  // outlives the readers, which keep the locale's conversions
    std::vector<uint8_t> buffer(block_size);
    std::optional<Layer> layer;
    if (layer_of(kind).format != nullptr) {
        layer.emplace(fd, kind);
        std::string failure = layer->open();
        if (!failure.empty()) {
            return failure;
        }
    }
    if (kind == ArchiveKind::gz) {
        std::string fatal;
        stream_member(*layer, gz_member_name(archive_name), std::nullopt, false, buffer, sink,
                      fatal);
        return fatal;
    }

    const Reader reader(archive_read_new());
    archive *const a = reader.get();
    if (a == nullptr) {
        return "out of memory";
    }
    if (layer) {
        if (setup.format(a) != ARCHIVE_OK ||
            archive_read_open(a, &*layer, nullptr, Layer::pull, nullptr) != ARCHIVE_OK) {
            return error_of(a, "cannot open");
        }
    } else if (std::string failure = open_as(a, setup, fd); !failure.empty()) {
        return failure;
    }
    EntryData data(a, layer ? &*layer : nullptr);
    std::string trouble;  // the first damage outside any member
    int64_t trouble_at = -1;
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r == ARCHIVE_FATAL) {
            return data.error();
        }
        if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
            // The reader skips past a bad header; one that makes no headway
            // would loop for ever.
            const int64_t at = archive_filter_bytes(a, 0);
            std::string message = error_of(a, "damaged header");
            if (at == trouble_at) {
                return message;
            }
            trouble_at = at;
            const std::string name = entry != nullptr ? entry_name(entry) : std::string();
            if (!name.empty() && archive_entry_filetype(entry) == AE_IFREG) {
                if (sink.begin(name, std::nullopt)) {
                    sink.damaged(name, std::move(message));
                }
            } else if (trouble.empty()) {
                trouble = std::move(message);
            }
            continue;
        }
        // A warning here concerns the header alone (a name in another
        // character set, say); the data is checked as it is read.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            continue;
        }
        std::optional<uint64_t> size;
        if (archive_entry_size_is_set(entry) != 0) {
            const int64_t stated = archive_entry_size(entry);
            if (stated <= 0) {
                continue;
            }
            size = static_cast<uint64_t>(stated);
        }
        std::string fatal;
        if (stream_member(data, entry_name(entry), size, archive_entry_is_encrypted(entry) != 0,
                          buffer, sink, fatal) == Outcome::fatal) {
            return fatal;
        }
    }
    if (layer) {
        // The stream's check covers the whole tar, so it is known only now.
        if (std::string failure = layer->finish(buffer); !failure.empty()) {
            return failure + ": members read from it may be damaged";
        }
    }
    return trouble;
}

}  // namespace zelvo::scan
