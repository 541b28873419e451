// Each kind of archive is one row: the names that say it, how its members
// are read, and what the readers' callers must know of it. A kind that
// libarchive reads is a row here and nothing more.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct archive;

namespace zelvo::archive {

// What a file name says a file is, its suffix compared without regard to case:
// .zip, .7z, .tar, .tar.gz/.tgz, .tar.bz2/.tbz2, .tar.xz/.txz, .tar.zst, and
// .gz (one compressed image). Anything else is no archive, whatever its
// content. Each kind is read as that kind alone: a tar named .zip is reported,
// not read.
enum class ArchiveKind { none, zip, sevenzip, tar, tar_gz, tar_bz2, tar_xz, tar_zst, gz };

ArchiveKind archive_kind(std::string_view file_name);

struct KindRow {
    ArchiveKind kind = ArchiveKind::none;
    // The ends of its file names, compared without regard to case; the
    // rows are tried in order, so that .tar.gz is no plain .gz.
    std::array<std::string_view, 2> suffixes{};
    // libarchive's reader of its members; none for one compressed image.
    int (*format)(::archive *) = nullptr;
    // The compressed stream around its members, read apart so that it is
    // read to its end, where its check stands: gzip by this layer's own
    // reader, the others by libarchive's filter.
    enum class Layer { none, gzip, filter } layer = Layer::none;
    int (*filter)(::archive *) = nullptr;
    int filter_code = 0;
    const char *filter_name = "";
    // A check of the file's start that libarchive skips; empty when it holds.
    std::string (*check_start)(int fd) = nullptr;
    // A zip's central directory: each member lies where it says and may be
    // read apart from the others, on any thread.
    bool directory = false;
    // A tar must end with its end-of-archive block: without it, it was cut
    // at a block boundary and its later members are lost without a trace.
    bool tar = false;
    // Its members' bytes come out of a decoder, the slow part of reading it.
    bool decoded = false;
    // The decoder's state may run to tens of MiB (an LZMA dictionary, a
    // zstd window).
    bool large_decoder = false;
    // The stream is vouched for only at its end, or at the end of a block
    // that may span several members: a failure may touch members read whole
    // before it.
    bool checked_at_end = false;
};

// Whether the name ends with the suffix, whatever the case of its letters.
bool ends_with_nocase(std::string_view name, std::string_view suffix);

// The row of a kind; ArchiveKind::none has one too, that reads nothing.
const KindRow &kind_row(ArchiveKind kind);

}  // namespace zelvo::archive
