#include "archive/kinds.hpp"

#include <archive.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

namespace zelvo::archive {

namespace {

// libarchive takes a 7z whose start header states no header for an empty
// archive without checking that header's CRC: one changed byte would hide
// every member.
std::string check_7z_start(int fd) {
    uint8_t h[32];
    static constexpr uint8_t signature[] = {'7', 'z', 0xbc, 0xaf, 0x27, 0x1c};
    if (pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        std::memcmp(h, signature, sizeof signature) != 0) {
        return {};  // libarchive's to judge: a self-extractor, or no 7z at all
    }
    const uint32_t stated =
        h[8] | uint32_t{h[9]} << 8 | uint32_t{h[10]} << 16 | uint32_t{h[11]} << 24;
    return crc32_z(0, h + 12, 20) == stated ? std::string()
                                            : std::string("7z start header CRC mismatch");
}

using L = KindRow::Layer;

// A tar inside a compressed stream, or none.
constexpr KindRow tar_in(ArchiveKind kind, std::array<std::string_view, 2> suffixes, L layer,
                         int (*filter)(::archive *), int code, const char *name, bool large) {
    return {.kind = kind,
            .suffixes = suffixes,
            .format = archive_read_support_format_tar,
            .layer = layer,
            .filter = filter,
            .filter_code = code,
            .filter_name = name,
            .tar = true,
            .decoded = layer != L::none,
            .large_decoder = large,
            .checked_at_end = layer != L::none};
}

const KindRow rows[] = {
    tar_in(ArchiveKind::tar_gz, {".tar.gz", ".tgz"}, L::gzip, nullptr, ARCHIVE_FILTER_GZIP, "gzip",
           false),
    tar_in(ArchiveKind::tar_bz2, {".tar.bz2", ".tbz2"}, L::filter,
           archive_read_support_filter_bzip2, ARCHIVE_FILTER_BZIP2, "bzip2", true),
    tar_in(ArchiveKind::tar_xz, {".tar.xz", ".txz"}, L::filter, archive_read_support_filter_xz,
           ARCHIVE_FILTER_XZ, "xz", true),
    tar_in(ArchiveKind::tar_zst, {".tar.zst"}, L::filter, archive_read_support_filter_zstd,
           ARCHIVE_FILTER_ZSTD, "zstd", true),
    tar_in(ArchiveKind::tar, {".tar"}, L::none, nullptr, ARCHIVE_FILTER_NONE, "", false),
    // Read from its central directory (zip.hpp); libarchive's streaming
    // reader serves only a zip with no whole directory.
    {.kind = ArchiveKind::zip,
     .suffixes = {".zip"},
     .format = archive_read_support_format_zip_streamable,
     .directory = true},
    {.kind = ArchiveKind::sevenzip,
     .suffixes = {".7z"},
     .format = archive_read_support_format_7zip,
     .check_start = check_7z_start,
     .decoded = true,
     .large_decoder = true},
    // One compressed image, read by the gzip layer alone.
    {.kind = ArchiveKind::gz,
     .suffixes = {".gz"},
     .layer = L::gzip,
     .filter_code = ARCHIVE_FILTER_GZIP,
     .filter_name = "gzip",
     .decoded = true,
     .checked_at_end = true},
};

constexpr KindRow no_row{};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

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

const KindRow &kind_row(ArchiveKind kind) {
    for (const KindRow &r : rows) {
        if (r.kind == kind) {
            return r;
        }
    }
    return no_row;
}

ArchiveKind archive_kind(std::string_view file_name) {
    for (const KindRow &r : rows) {
        for (const std::string_view suffix : r.suffixes) {
            if (!suffix.empty() && ends_with_nocase(file_name, suffix)) {
                return r.kind;
            }
        }
    }
    return ArchiveKind::none;
}

}  // namespace zelvo::archive
