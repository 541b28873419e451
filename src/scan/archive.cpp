#include "archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <array>
#include <memory>
#include <vector>

namespace zelvo::scan {

namespace {

// Both the reader's block and the data buffer: the memory a member costs
// beyond the decompressor's own state.
constexpr size_t block_size = 64 * 1024;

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
        case ArchiveKind::tar:
            return {archive_read_support_format_tar, nullptr, ARCHIVE_FILTER_NONE, ""};
        case ArchiveKind::tar_gz:
            return {archive_read_support_format_tar, archive_read_support_filter_gzip,
                    ARCHIVE_FILTER_GZIP, "gzip"};
        case ArchiveKind::tar_bz2:
            return {archive_read_support_format_tar, archive_read_support_filter_bzip2,
                    ARCHIVE_FILTER_BZIP2, "bzip2"};
        case ArchiveKind::tar_xz:
            return {archive_read_support_format_tar, archive_read_support_filter_xz,
                    ARCHIVE_FILTER_XZ, "xz"};
        case ArchiveKind::tar_zst:
            return {archive_read_support_format_tar, archive_read_support_filter_zstd,
                    ARCHIVE_FILTER_ZSTD, "zstd"};
        case ArchiveKind::gz:
            return {archive_read_support_format_raw, archive_read_support_filter_gzip,
                    ARCHIVE_FILTER_GZIP, "gzip"};
        case ArchiveKind::none:
            break;
    }
    return {nullptr, nullptr, ARCHIVE_FILTER_NONE, ""};
}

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

// Streams the current member's data to the sink. A member whose size the
// archive does not state is begun at its first byte, so that an empty one
// gives nothing.
Outcome stream_member(archive *a, const std::string &name, std::optional<uint64_t> size,
                      bool encrypted, std::vector<uint8_t> &buffer, MemberSink &sink,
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
        const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n > 0) {
            if (!begun && !begin()) {
                return Outcome::skipped;
            }
            sink.data({buffer.data(), static_cast<size_t>(n)});
            delivered += static_cast<uint64_t>(n);
            continue;
        }
        std::string damage;
        if (n < 0) {
            damage = error_of(a, "unreadable member data");
        } else if (size && delivered != *size) {
            damage = "holds " + std::to_string(delivered) + " bytes, not the " +
                     std::to_string(*size) + " its header states";
        } else if (!begun) {
            return Outcome::read;  // empty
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
    const Utf8Names names;  // outlives the reader, which keeps the locale's conversions
    const Reader reader(archive_read_new());
    archive *const a = reader.get();
    if (a == nullptr) {
        return "out of memory";
    }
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
    const int filters = archive_filter_count(a);
    if (setup.filter == nullptr ? filters != 1
                                : filters != 2 || archive_filter_code(a, 0) != setup.filter_code) {
        return setup.filter == nullptr ? "compressed data where an archive was expected"
                                       : std::string("not ") + setup.filter_name + " data";
    }

    std::vector<uint8_t> buffer(block_size);
    std::string trouble;  // the first damage outside any member
    int64_t trouble_at = -1;
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) {
            return trouble;
        }
        if (r == ARCHIVE_FATAL) {
            return error_of(a, "unreadable archive");
        }
        const bool failed = r == ARCHIVE_RETRY || r == ARCHIVE_FAILED;
        if (failed) {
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
        const std::string name =
            kind == ArchiveKind::gz ? gz_member_name(archive_name) : entry_name(entry);
        std::string fatal;
        if (stream_member(a, name, size, archive_entry_is_encrypted(entry) != 0, buffer, sink,
                          fatal) == Outcome::fatal) {
            return fatal;
        }
    }
}

}  // namespace zelvo::scan
