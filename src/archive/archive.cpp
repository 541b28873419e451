#include "archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/gunzip.hpp"
#include "archive/kinds.hpp"
#include "archive/messages.hpp"
#include "archive/zip.hpp"

namespace zelvo::archive {

namespace {

struct ReaderFree {
    void operator()(::archive *a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<::archive, ReaderFree>;

// What a reader is set up as. Only the kind's own format and filter are
// enabled: a file is read as the kind its name says, or reported.
struct Setup {
    int (*format)(::archive *);
    int (*filter)(::archive *);  // null: the data is read as it is
    int filter_code;
    const char *filter_name;
};

// The reader of a kind's members.
Setup members_setup(const KindRow &row) { return {row.format, nullptr, ARCHIVE_FILTER_NONE, ""}; }

// The compressed stream around a compressed tar, read as raw data.
Setup layer_setup(const KindRow &row) {
    return {archive_read_support_format_raw, row.filter, row.filter_code, row.filter_name};
}

// Enables the setup's format and filter and opens the reader on `fd`.
std::string open_as(::archive *a, const Setup &setup, int fd) {
    // Anything but ARCHIVE_OK means a helper program would be run instead.
    if (setup.format(a) != ARCHIVE_OK ||
        (setup.filter != nullptr && setup.filter(a) != ARCHIVE_OK)) {
        return "this build cannot read such archives: " + libarchive_message(a, "no support");
    }
    if (archive_read_open_fd(a, fd, block_size) != ARCHIVE_OK) {
        return libarchive_message(a, "cannot open");
    }
    // The filter's bid is made at open: data that is not of the kind its
    // name says fails here instead of being read as something else.
    if (setup.filter != nullptr &&
        (archive_filter_count(a) != 2 || archive_filter_code(a, 0) != setup.filter_code)) {
        return std::string("not ") + setup.filter_name + " data";
    }
    return {};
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
// stops at its end marker and would leave that check unread.
class Layer : public Source {
  public:
    virtual std::string open() = 0;
    // The tar reader's pull: the next block of the stream.
    static la_ssize_t pull(::archive * /*reader*/, void *self, const void **block) {
        auto *const g = static_cast<Layer *>(self);
        *block = g->block_.data();
        const la_ssize_t n = g->read(g->block_);
        g->failed_ = g->failed_ || n < 0;
        return n < 0 ? ARCHIVE_FATAL : n;
    }
    // A pull failed: the reader's message, if any, says less than error().
    bool failed() const { return failed_; }
    // Reads what follows the tar reader's end and checks the whole stream.
    std::string finish(std::span<uint8_t> buffer) {
        la_ssize_t n = 0;
        while ((n = read(buffer)) > 0) {
        }
        return n < 0 ? error() : verify();
    }

  private:
    std::vector<uint8_t> block_ = std::vector<uint8_t>(block_size);
    bool failed_ = false;
};

// bzip2, xz and zstd, by libarchive's filters, which check their streams
// themselves as they reach the end.
class Filtered : public Layer {
  public:
    Filtered(int fd, const KindRow &row)
        : fd_(fd), setup_(layer_setup(row)), reader_(archive_read_new()) {}

    std::string open() override {
        ::archive *const a = reader_.get();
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
                                                    : libarchive_message(a, unreadable().c_str());
    }
    la_ssize_t read(std::span<uint8_t> buffer) override {
        const la_ssize_t n = archive_read_data(reader_.get(), buffer.data(), buffer.size());
        if (n < 0) {
            error_ = libarchive_message(reader_.get(), unreadable().c_str());
        }
        return n;
    }
    std::string error() override { return error_; }

  private:
    std::string unreadable() const {
        return std::string("unreadable ") + setup_.filter_name + " data";
    }

    int fd_;
    Setup setup_;
    Reader reader_;
    std::string error_;
};

// gzip, by zlib: libarchive's filter checks no member's trailer but the
// last, takes gzip data inside for another layer, and some of its header
// readers loop on hostile headers.
class Gunzipped : public Layer {
  public:
    explicit Gunzipped(int fd) : gunzip_(fd) {}
    std::string open() override { return gunzip_.open(); }
    la_ssize_t read(std::span<uint8_t> buffer) override {
        const ptrdiff_t n = gunzip_.read(buffer);
        return n < 0 ? ARCHIVE_FATAL : static_cast<la_ssize_t>(n);
    }
    std::string error() override { return gunzip_.error(); }

  private:
    Gunzip gunzip_;
};

// The data of the entry a reader stands at.
class EntryData : public Source {
  public:
    EntryData(::archive *a, Layer *layer) : a_(a), layer_(layer) {}
    la_ssize_t read(std::span<uint8_t> buffer) override {
        return archive_read_data(a_, buffer.data(), buffer.size());
    }
    std::string error() override {
        // When the compressed layer failed, the tar reader knows only that it did.
        return layer_ != nullptr && !layer_->error().empty()
                   ? layer_->error()
                   : libarchive_message(a_, "unreadable member data");
    }

  private:
    ::archive *a_;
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

std::string entry_name(archive_entry *entry) {
    const char *name = archive_entry_pathname(entry);
    if (name == nullptr) {
        name = archive_entry_pathname_utf8(entry);
    }
    return name != nullptr ? std::string(name) : std::string();
}

// The member's bytes as a Source.
class ZipSource : public Source {
  public:
    ZipSource(int fd, const ZipMember &m) : data_(fd, m) {}
    la_ssize_t read(std::span<uint8_t> buffer) override {
        const ptrdiff_t n = data_.read(buffer);
        return n < 0 ? ARCHIVE_FAILED : static_cast<la_ssize_t>(n);
    }
    std::string error() override { return data_.error(); }
    std::string verify() override { return data_.verify(); }

  private:
    ZipData data_;
};

size_t round_up_to_block(int64_t at) { return (static_cast<size_t>(at) + 511) / 512 * 512; }

}  // namespace

// Everything that the reading of one archive holds, in the order it must be
// released: the locale last, since the readers keep its conversions.
struct MemberReader::State {
    State(int f, std::string_view n, ArchiveKind k, bool held)
        : fd(f), archive_name(n), kind(k), names(!held) {}
    // One member of a directory read already: nothing else of the zip is read.
    State(int f, const ZipDirectory &shared, size_t at)
        : fd(f),
          kind(ArchiveKind::zip),
          names(false),
          phase(Phase::zip),
          zip(&shared),
          index(at),
          zip_end(at + 1) {}

    int fd;
    std::string archive_name;
    ArchiveKind kind;
    const Utf8Locale names;
    enum class Phase { start, zip, entries, gz, done } phase = Phase::start;
    std::string failure;  // the archive's own, once done

    // A zip read from its central directory: its own, or one shared by
    // readers of one member each.
    ZipDirectory directory;
    const ZipDirectory *zip = &directory;
    size_t index = 0;
    size_t zip_end = SIZE_MAX;
    std::unique_ptr<ZipSource> zip_source;

    // The other kinds, and a zip without a whole directory.
    std::string directory_failure;
    std::unique_ptr<Layer> layer;
    Reader reader;
    std::unique_ptr<EntryData> data;
    bool tar = false;
    bool at_entry = false;  // the reader stands at an entry, to be skipped for the next
    std::string trouble;    // the first damage outside any member
    int64_t trouble_at = -1;
    int64_t entry_end = 0;  // where the last entry read ended
    std::string last;       // its name
    std::string entry;      // the entry the reader stands at

    // The member being read.
    Source *source = nullptr;
    std::optional<uint64_t> size;
    uint64_t delivered = 0;
    std::vector<uint8_t> peek;         // taken when first needed: a zip member's size is known
    size_t peek_at = 0, peek_end = 0;  // its first bytes, read before it was announced
    enum class Member { none, reading, whole, damaged } member = Member::none;
    std::string damage;
    std::string fatal;  // a damage that ends the archive's reading

    void done(std::string why) {
        phase = Phase::done;
        failure = std::move(why);
        source = nullptr;
    }
    void start();
    bool next_zip(Entry &e);
    bool next_entry(Entry &e);
    void end_entries(std::string why);
    // The member at `source` is the next one: false when it is empty.
    bool announce(Entry &e, std::string name, std::optional<uint64_t> member_size, bool encrypted);
    void damaged(std::string why) {
        member = Member::damaged;
        damage = std::move(why);
    }
    ptrdiff_t ended(la_ssize_t n);
};

void MemberReader::State::start() {
    const KindRow &row = kind_row(kind);
    if (row.format == nullptr && row.layer == KindRow::Layer::none) {
        return done("not an archive");
    }
    if (row.directory) {
        directory = read_zip_directory(fd);
        if (directory.whole) {
            if (!directory.failure.empty()) {
                return done(directory.failure);
            }
            phase = Phase::zip;
            return;
        }
        // Members can still be read from their local headers, and those
        // whose CRC holds still give their lines; the archive stays damaged.
        directory_failure = directory.failure;
        directory.members.clear();
    }
    if (row.check_start != nullptr) {
        if (std::string failure_start = row.check_start(fd); !failure_start.empty()) {
            return done(std::move(failure_start));
        }
    }
    if (row.layer == KindRow::Layer::gzip) {
        layer = std::make_unique<Gunzipped>(fd);
    } else if (row.layer == KindRow::Layer::filter) {
        layer = std::make_unique<Filtered>(fd, row);
    }
    if (layer) {
        if (std::string why = layer->open(); !why.empty()) {
            return done(std::move(why));
        }
    }
    if (row.format == nullptr) {
        phase = Phase::gz;
        return;
    }
    reader.reset(archive_read_new());
    ::archive *const a = reader.get();
    if (a == nullptr) {
        return done("out of memory");
    }
    if (layer) {
        if (row.format(a) != ARCHIVE_OK ||
            archive_read_open(a, layer.get(), nullptr, Layer::pull, nullptr) != ARCHIVE_OK) {
            // A stream short enough to be read whole at the open meets its
            // damage there.
            return done(layer->failed() ? layer->error() : libarchive_message(a, "cannot open"));
        }
    } else if (std::string why = open_as(a, members_setup(row), fd); !why.empty()) {
        return done(std::move(why));
    }
    data = std::make_unique<EntryData>(a, layer.get());
    tar = row.tar;
    phase = Phase::entries;
}

bool MemberReader::State::announce(Entry &e, std::string name, std::optional<uint64_t> member_size,
                                   bool encrypted) {
    size = member_size;
    delivered = 0;
    peek_at = peek_end = 0;
    damage.clear();
    member = Member::reading;
    if (encrypted) {
        // Without a passphrase nothing of it can be read.
        damaged("encrypted");
    } else if (!size) {
        // Announced at its first byte, so that an empty one gives nothing.
        peek.resize(block_size);
        const la_ssize_t n = source->read(peek);
        if (n > 0) {
            peek_end = static_cast<size_t>(n);
        } else if (ended(n) == 0) {
            member = Member::none;
            return false;
        }
    }
    e.name = std::move(name);
    e.size = size;
    return true;
}

// How the member's data ended: 0 whole, -1 damaged.
ptrdiff_t MemberReader::State::ended(la_ssize_t n) {
    std::string why;
    if (n < 0) {
        why = source->error();
    } else if (size && delivered != *size) {
        why = "holds " + std::to_string(delivered) + " bytes, not the " + std::to_string(*size) +
              " its header states";
    } else {
        why = source->verify();
    }
    if (why.empty()) {
        member = Member::whole;
        return 0;
    }
    // The one image of a compressed file carries its damage itself.
    if (n == ARCHIVE_FATAL && kind_row(kind).format != nullptr) {
        fatal = why;
    }
    damaged(std::move(why));
    return -1;
}

// Each member as the central directory states it, in its order.
bool MemberReader::State::next_zip(Entry &e) {
    const size_t end = std::min(zip_end, zip->members.size());
    while (index < end) {
        const ZipMember &m = zip->members[index++];
        std::string why;
        const ZipRead how = zip_member_read(m, why);
        if (how == ZipRead::skip) {
            continue;
        }
        if (how == ZipRead::damaged) {
            zip_source.reset();
            source = nullptr;
            e.name = m.name;
            e.size = m.size;
            damaged(std::move(why));
            return true;
        }
        zip_source = std::make_unique<ZipSource>(fd, m);
        source = zip_source.get();
        return announce(e, m.name, m.size, m.encrypted());
    }
    done(std::string());
    return false;
}

// The entries of the reader. A tar must end with its end-of-archive block:
// without it, the tar was cut at a block boundary and its later members are
// lost without a trace.
bool MemberReader::State::next_entry(Entry &e) {
    ::archive *const a = reader.get();
    for (;;) {
        if (at_entry) {
            at_entry = false;
            if (tar) {
                if (archive_read_data_skip(a) != ARCHIVE_OK) {
                    done(data->error());
                    return false;
                }
                entry_end = archive_filter_bytes(a, 0);
                last = std::move(entry);
            }
        }
        archive_entry *header = nullptr;
        const int r = archive_read_next_header(a, &header);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r == ARCHIVE_FATAL) {
            done(data->error());
            return false;
        }
        if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
            // The reader skips past a bad header; one that makes no headway
            // would loop for ever.
            const int64_t at = archive_filter_bytes(a, 0);
            std::string message = libarchive_message(a, "damaged header");
            if (at == trouble_at) {
                done(std::move(message));
                return false;
            }
            trouble_at = at;
            std::string name = header != nullptr ? entry_name(header) : std::string();
            if (!name.empty() && archive_entry_filetype(header) == AE_IFREG) {
                source = nullptr;
                e.name = std::move(name);
                e.size.reset();
                damaged(std::move(message));
                return true;
            }
            if (trouble.empty()) {
                trouble = std::move(message);
            }
            continue;
        }
        at_entry = true;
        entry = entry_name(header);
        // A warning here concerns the header alone (a name in another
        // character set, say); the data is checked as it is read.
        if (archive_entry_filetype(header) == AE_IFREG &&
            archive_entry_hardlink(header) == nullptr &&
            (archive_entry_size_is_set(header) == 0 || archive_entry_size(header) > 0)) {
            std::optional<uint64_t> member_size;
            if (archive_entry_size_is_set(header) != 0) {
                member_size = static_cast<uint64_t>(archive_entry_size(header));
            }
            source = data.get();
            if (announce(e, entry, member_size, archive_entry_is_encrypted(header) != 0)) {
                return true;
            }
            if (!fatal.empty()) {
                done(std::move(fatal));
                return false;
            }
        }
    }
    // At its end-of-archive block the reader consumes it; at a cut it consumes nothing more.
    if (tar &&
        archive_filter_bytes(a, 0) < static_cast<int64_t>(round_up_to_block(entry_end) + 512)) {
        end_entries(last.empty() ? std::string("cut short: no end-of-archive block")
                                 : "cut short after " + last + ": no end-of-archive block");
    } else {
        end_entries(std::move(trouble));
    }
    return false;
}

void MemberReader::State::end_entries(std::string why) {
    if (why.empty() && layer) {
        // The stream's check covers the whole tar, so it is known only now.
        peek.resize(block_size);
        if (why = layer->finish(peek); !why.empty()) {
            why += ": members read from it may be damaged";
        }
    }
    done(why.empty() ? directory_failure : std::move(why));
}

Utf8Locale::Utf8Locale(bool take)
    : utf8_(take ? newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr) : nullptr) {
    if (utf8_ != nullptr) {
        previous_ = uselocale(utf8_);
    }
}

Utf8Locale::~Utf8Locale() {
    if (utf8_ != nullptr) {
        uselocale(previous_);
        freelocale(utf8_);
    }
}

MemberReader::MemberReader(int fd, std::string_view archive_name, ArchiveKind kind,
                           bool locale_held)
    : s_(std::make_unique<State>(fd, archive_name, kind, locale_held)) {}

MemberReader::MemberReader(int fd, const ZipDirectory &directory, size_t member)
    : s_(std::make_unique<State>(fd, directory, member)) {}

MemberReader::~MemberReader() = default;

bool MemberReader::next(Entry &entry) {
    State &s = *s_;
    if (s.phase == State::Phase::start) {
        s.start();
    }
    if (!s.fatal.empty()) {
        s.done(std::move(s.fatal));
        s.fatal.clear();
    }
    s.member = State::Member::none;
    switch (s.phase) {
        case State::Phase::zip:
            return s.next_zip(entry);
        case State::Phase::entries:
            return s.next_entry(entry);
        case State::Phase::gz:
            // Its one member carries any damage: the file has nothing else.
            s.phase = State::Phase::done;
            s.source = s.layer.get();
            return s.announce(entry, gz_member_name(s.archive_name), std::nullopt, false);
        case State::Phase::start:
        case State::Phase::done:
            break;
    }
    return false;
}

ptrdiff_t MemberReader::read(std::span<uint8_t> out) {
    State &s = *s_;
    if (s.member == State::Member::whole) {
        return 0;
    }
    if (s.member != State::Member::reading) {
        return -1;
    }
    if (s.peek_at < s.peek_end) {
        const size_t n = std::min(out.size(), s.peek_end - s.peek_at);
        std::memcpy(out.data(), s.peek.data() + s.peek_at, n);
        s.peek_at += n;
        s.delivered += n;
        return static_cast<ptrdiff_t>(n);
    }
    if (out.empty()) {
        return 0;
    }
    const la_ssize_t n = s.source->read(out);
    if (n > 0) {
        s.delivered += static_cast<uint64_t>(n);
        return static_cast<ptrdiff_t>(n);
    }
    return s.ended(n);
}

const std::string &MemberReader::damage() const { return s_->damage; }

const std::string &MemberReader::failure() const { return s_->failure; }

std::string read_archive(int fd, std::string_view archive_name, ArchiveKind kind,
                         MemberSink &sink) {
    MemberReader reader(fd, archive_name, kind);
    std::vector<uint8_t> buffer(block_size);
    MemberReader::Entry entry;
    while (reader.next(entry)) {
        if (!sink.begin(entry.name, entry.size)) {
            continue;
        }
        for (;;) {
            const ptrdiff_t n = reader.read(buffer);
            if (n > 0) {
                sink.data(std::span<const uint8_t>(buffer).first(static_cast<size_t>(n)));
            } else if (n == 0) {
                sink.end();
                break;
            } else {
                sink.damaged(entry.name, reader.damage());
                break;
            }
        }
    }
    return reader.failure();
}

}  // namespace zelvo::archive
