#include "scan/catalogue/dat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "archive/archive.hpp"
#include "core/fd.hpp"
#include "core/methods.hpp"
#include "engine/file.hpp"
#include "scan/catalogue/forms.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan {

namespace forms {

std::string place(const std::string &label, Place at) {
    return label + ": line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
           ": ";
}

uint8_t plain_kind() {
    static_assert(zelvo_rules[zelvo_method_count - 1] == &zelvo_plain_rule);
    return static_cast<uint8_t>(zelvo_method_count - 1);
}

namespace {

// DATs write a CRC-32 as up to eight hex digits, leading zeros sometimes dropped.
bool parse_crc(std::string_view text, uint32_t &out) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    uint32_t v = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) {
            return false;
        }
        v = v << 4 | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

bool parse_size(std::string_view text, uint64_t &out) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(escape_controls(text)).push_back('\'');
    return out;
}

namespace {

// A digest the rom gives as hex of its length: empty, or why it is none.
template <size_t N>
std::string hex_field(std::optional<std::array<uint8_t, N>> &field, std::string_view key,
                      std::string_view value) {
    std::array<uint8_t, N> digest{};
    if (!read_hex(value, digest)) {
        return "the " + std::string(key) + " " + quoted(value) + " is not " +
               std::to_string(2 * N) + " hex digits";
    }
    field = digest;
    return {};
}

}  // namespace

std::string rom_field(CatalogueRom &rom, std::string_view key, std::string_view value) {
    if (key == "size") {
        uint64_t size = 0;
        if (!parse_size(value, size)) {
            return "the size " + quoted(value) + " is not a number of bytes";
        }
        rom.size = size;
    } else if (key == "md5") {
        return hex_field(rom.md5, key, value);
    } else if (key == "crc") {
        uint32_t crc = 0;
        if (!parse_crc(value, crc)) {
            return "the crc " + quoted(value) + " is not 8 hex digits";
        }
        rom.crc = crc;
    } else if (key == "sha1") {
        return hex_field(rom.sha1, key, value);
    } else if (key == "sha256") {
        return hex_field(rom.sha256, key, value);
    }
    return {};
}

void add_rom(Catalogues &into, uint32_t dat, CatalogueRom rom, bool nodump) {
    rom.game = static_cast<uint32_t>(into.games.size() - 1);
    const auto id = static_cast<uint32_t>(into.roms.size());
    rom.nodump = nodump;
    // Every sum it gives finds it, and every other it gives must then agree:
    // an image that one finds and another denies is a bad dump or a wrong
    // catalogue. A CRC-32 is too weak to find one without a size.
    const auto add = [&](uint8_t kind, const auto &hash) {
        CatalogueKey key;
        std::copy_n(hash.begin(), key.hash.size(), key.hash.begin());
        key.kind = kind;
        key.sized = rom.size.has_value();
        key.size = rom.size.value_or(0);
        key.rom = id;
        into.add_key(key);
        rom.matchable = true;
    };
    if (!nodump) {
        if (rom.md5) {
            add(plain_kind(), *rom.md5);
        }
        if (rom.sha1) {
            add(Catalogues::sha1_kind, *rom.sha1);
        }
        if (rom.sha256) {
            add(Catalogues::sha256_kind, *rom.sha256);
        }
        if (rom.crc && rom.size) {
            std::array<uint8_t, 16> crc{};
            for (size_t i = 0; i < 4; i++) {
                crc[i] = static_cast<uint8_t>(*rom.crc >> (24 - 8 * i));
            }
            add(Catalogues::crc_kind, crc);
        }
    }
    if (!rom.matchable) {
        into.dats[dat].unmatchable++;
    }
    into.roms.push_back(std::move(rom));
    into.games.back().rom_count++;
}

void name_header(Catalogue &dat, std::string name, std::string description, std::string version) {
    if (!name.empty()) {
        dat.name = std::move(name);
    }
    dat.description = std::move(description);
    dat.version = std::move(version);
}

std::string_view base_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// What a form makes of a catalogue's first characters.
enum class Begins { no, yes, unknown };

// The most characters a form may look at to tell itself: a word and more.
constexpr size_t max_look = 32;

// A form a catalogue may come in: one row of the table below, with a reader
// of its own behind FormReader.
struct Form {
    std::string_view called;  // as messages name a catalogue of the form
    std::string_view first;   // what one begins with, as messages say it
    bool utf16;               // whether one may come in UTF-16, behind its mark
    bool reads_mark;          // whether its reader is given the byte order mark
    // Whether the characters from the first that is not white space (up to
    // max_look of them) begin one; `whole` once no more will come to tell,
    // when not known counts as no.
    Begins (*begins)(std::u32string_view head, bool whole);
    std::unique_ptr<FormReader> (*read)(Catalogues &into, uint32_t dat, std::string label);
};

Begins begins_dat(std::u32string_view head, bool /*whole*/) {
    return head[0] == '<' ? Begins::yes : Begins::no;
}

bool word_start(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool word_char(char32_t c) { return word_start(c) || (c >= '0' && c <= '9'); }

bool blank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A block's word, as `clrmamepro (` or `game (`, with blanks or none before
// its '('. A list's digest is a word too, of hex digits, but one longer than
// can be looked at, or followed by a tab and a label: no '(' comes.
Begins begins_clrmamepro(std::u32string_view head, bool /*whole*/) {
    if (!word_start(head[0])) {
        return Begins::no;
    }
    size_t i = 1;
    while (i < head.size() && word_char(head[i])) {
        i++;
    }
    while (i < head.size() && blank(head[i])) {
        i++;
    }
    if (i == head.size()) {
        return Begins::unknown;
    }
    return head[i] == '(' ? Begins::yes : Begins::no;
}

Begins begins_list(std::u32string_view head, bool /*whole*/) {
    const char32_t c = head[0];
    return c == '#' || (c < 0x80 && hex_digit(static_cast<char>(c)) >= 0) ? Begins::yes
                                                                          : Begins::no;
}

// Asked in order, a row not yet sure holding the choice until it is: a form
// whose first character another's may share (a word that begins with 'c' is
// no hex digest) stands before that one.
constexpr std::array<Form, 3> table = {{
    {.called = "a DAT",
     .first = "'<'",
     .utf16 = true,
     .reads_mark = true,  // expat reads it, and with it UTF-16
     .begins = begins_dat,
     .read = read_xml_dat},
    {.called = "a ClrMamePro DAT",
     .first = "a word and '('",
     .utf16 = false,
     .reads_mark = false,
     .begins = begins_clrmamepro,
     .read = read_clrmamepro},
    {.called = "a list",
     .first = "a hex digest or '#'",
     .utf16 = false,
     .reads_mark = false,
     .begins = begins_list,
     .read = read_list},
}};

// Why the first characters begin no form; after a UTF-16 mark, only the forms
// that may come in UTF-16 are worth naming.
std::string refusal(bool utf16) {
    std::string why = "holds no catalogue: ";
    if (utf16) {
        why += "one in UTF-16 is ";
    }
    bool any = false;
    for (const Form &form : table) {
        if (utf16 && !form.utf16) {
            continue;
        }
        if (utf16) {
            why.append(any ? " or " : "").append(form.called).append(", which begins with ");
        } else {
            why.append(any ? ", " : "")
                .append(form.called)
                .append(any ? " with " : " begins with ");
        }
        why.append(form.first);
        any = true;
    }
    return why;
}

// The byte order marks a catalogue may begin with, and the width of its
// characters after each. This program writes its lists in UTF-8: only a DAT
// comes in UTF-16.
struct Encoding {
    std::string_view bom;
    size_t width;
    bool big_endian;
};
constexpr std::array<Encoding, 3> encodings = {{
    {"\xEF\xBB\xBF", 1, false},
    {"\xFF\xFE", 2, false},
    {"\xFE\xFF", 2, true},
}};

char32_t unit_at(std::string_view bytes, size_t at, const Encoding &encoding) {
    const auto byte = [&](size_t i) {
        return static_cast<char32_t>(static_cast<uint8_t>(bytes[i]));
    };
    if (encoding.width == 1) {
        return byte(at);
    }
    return encoding.big_endian ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at);
}

}  // namespace

}  // namespace forms

namespace {

using forms::base_name;

std::string stem(std::string_view path) {
    std::string_view base = base_name(path);
    const size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        base = base.substr(0, dot);
    }
    return std::string(base);
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
                      });
}

}  // namespace

void Catalogues::add_key(const CatalogueKey &key) {
    keys_.push_back(key);
    if (shas_seen != nullptr) {
        if (key.kind == sha1_kind) {
            shas_seen->sha1.store(true, std::memory_order_relaxed);
        } else if (key.kind == sha256_kind) {
            shas_seen->sha256.store(true, std::memory_order_relaxed);
        }
    }
}

bool Catalogues::Sized::at(std::optional<uint64_t> size) const {
    return unsized ||
           (size ? std::binary_search(sizes.begin(), sizes.end(), *size) : !sizes.empty());
}

bool Catalogues::Sized::cut(std::optional<uint64_t> size, bool rules) const {
    if (unsized || !size || (rules && !sizes.empty())) {
        return unsized || !sizes.empty();
    }
    return std::any_of(
        std::begin(sums::builtin_skips), std::end(sums::builtin_skips), [&](uint64_t skip) {
            return *size > skip && std::binary_search(sizes.begin(), sizes.end(), *size - skip);
        });
}

void Catalogues::index() {
    for (Sized *s : {&crc_, &sha1_, &sha256_, &any_}) {
        *s = {};
    }
    for (const CatalogueRom &rom : roms) {
        if (!rom.matchable || rom.listed) {
            continue;
        }
        const auto note = [&](Sized &s) {
            if (rom.size) {
                s.sizes.push_back(*rom.size);
            } else {
                s.unsized = true;
            }
        };
        note(any_);
        if (rom.crc) {
            note(crc_);
        }
        if (rom.sha1) {
            note(sha1_);
        }
        if (rom.sha256) {
            note(sha256_);
        }
    }
    for (Sized *s : {&crc_, &sha1_, &sha256_, &any_}) {
        std::sort(s->sizes.begin(), s->sizes.end());
        s->sizes.erase(std::unique(s->sizes.begin(), s->sizes.end()), s->sizes.end());
    }
    // Every one, named or not: the images hashed while the catalogues
    // were read took the cuts of them all, by the same numbers.
    rules_.clear();
    named_ = false;
    for (const auto &set : rule_sets) {
        rules_.push_back(set.get());
        named_ = named_ || std::any_of(dats.begin(), dats.end(), [&](const Catalogue &d) {
                     return d.header_rules == set->name();
                 });
    }
    std::sort(keys_.begin(), keys_.end(), [](const CatalogueKey &a, const CatalogueKey &b) {
        return a.kind != b.kind ? a.kind < b.kind : a.hash < b.hash;
    });
}

sums::Wanted Catalogues::sums_for(std::string_view name, std::optional<uint64_t> size) const {
    sums::Wanted w;
    w.crc32 = crc_.at(size);
    w.sha1 = sha1_.at(size);
    w.sha256 = sha256_.at(size);
    // What follows a header is shorter than the image by the header: its
    // sums are taken where a rom of that size could be the image.
    const bool rules = named_;
    w.headerless = any_.cut(size, rules);
    w.headerless_sha1 = w.headerless && sha1_.cut(size, rules);
    w.headerless_sha256 = w.headerless && sha256_.cut(size, rules);
    w.rules = rules_;
    w.name = name;
    w.size = size;
    return w;
}

std::vector<std::string> Catalogues::unloaded_rules() const {
    std::vector<std::string> notes;
    std::vector<std::string_view> told;
    for (const Catalogue &d : dats) {
        if (d.header_rules.empty() ||
            std::find(told.begin(), told.end(), d.header_rules) != told.end() ||
            std::any_of(rule_sets.begin(), rule_sets.end(),
                        [&](const auto &set) { return set->name() == d.header_rules; })) {
            continue;
        }
        told.push_back(d.header_rules);
        notes.push_back(escape(d.name) + ": its header names the rule file " +
                        forms::quoted(d.header_rules) +
                        ", which --header-rules did not load: the built-in headers alone are "
                        "taken off its images");
    }
    return notes;
}

std::span<const CatalogueKey> Catalogues::keys_for(uint8_t kind,
                                                   const std::array<uint8_t, 16> &hash) const {
    CatalogueKey probe;
    probe.kind = kind;
    probe.hash = hash;
    const auto [first, last] = std::equal_range(
        keys_.begin(), keys_.end(), probe, [](const CatalogueKey &a, const CatalogueKey &b) {
            return a.kind != b.kind ? a.kind < b.kind : a.hash < b.hash;
        });
    return {first, last};
}

CatalogueReader::CatalogueReader(Catalogues &into, std::string label, std::string base)
    : into_(into), label_(std::move(label)), base_(std::move(base)) {}

CatalogueReader::~CatalogueReader() = default;

bool CatalogueReader::begin(bool last) {
    using forms::Begins;
    using forms::Encoding;
    const std::string_view head = start_;
    Encoding encoding{"", 1, false};
    for (const Encoding &e : forms::encodings) {
        if (!last && head.size() < e.bom.size() && e.bom.starts_with(head)) {
            return false;  // a byte order mark, perhaps, cut short
        }
        if (head.starts_with(e.bom)) {
            encoding = e;
            break;
        }
    }
    // The first characters after the white space tell the form; bytes that
    // can begin none are refused at once, as input that never ends may
    // never give a line to refuse.
    size_t &at = start_seen_;
    uint64_t &line = start_line_;
    uint64_t &column = start_column_;
    at = std::max(at, encoding.bom.size());
    for (; at + encoding.width <= head.size(); at += encoding.width) {
        const char32_t unit = forms::unit_at(head, at, encoding);
        if (unit == '\n') {
            line++;
            column = 1;
        } else if (unit == ' ' || unit == '\t' || unit == '\r') {
            column++;
        } else {
            break;
        }
    }
    if (at >= forms::max_token) {
        error_ = label_ + ": holds no catalogue: its first " + std::string(forms::max_token_text) +
                 " are white space";
        return false;
    }
    std::u32string first;
    for (size_t i = at; i + encoding.width <= head.size() && first.size() < forms::max_look;
         i += encoding.width) {
        first += forms::unit_at(head, i, encoding);
    }
    if (first.empty()) {
        return false;  // the form is not known yet
    }
    const bool whole = last || first.size() == forms::max_look;
    const forms::Form *form = nullptr;
    for (const forms::Form &f : forms::table) {
        if (encoding.width != 1 && !f.utf16) {
            continue;
        }
        const Begins begins = f.begins(first, whole);
        if (begins == Begins::unknown && !whole) {
            return false;  // this form, or one after it, is told by what is still to come
        }
        if (begins == Begins::yes) {
            form = &f;
            break;
        }
    }
    if (form == nullptr) {
        error_ = forms::place(label_, {line, column}) + forms::refusal(encoding.width != 1);
        return false;
    }
    const auto dat = static_cast<uint32_t>(into_.dats.size());
    Catalogue &d = into_.dats.emplace_back();
    d.file = label_;
    d.name = base_;
    d.first_game = static_cast<uint32_t>(into_.games.size());
    form_ = form->read(into_, dat, label_);
    if (!form->reads_mark) {
        start_.erase(0, encoding.bom.size());
    }
    return true;
}

bool CatalogueReader::feed_form(std::span<const uint8_t> bytes) {
    if (!form_->feed(bytes)) {
        error_ = form_->error();
        return false;
    }
    return true;
}

bool CatalogueReader::feed_start() {
    const std::string held = std::move(start_);
    start_.clear();
    return feed_form({reinterpret_cast<const uint8_t *>(held.data()), held.size()});
}

bool CatalogueReader::feed(std::span<const uint8_t> bytes) {
    if (!error_.empty()) {
        return false;
    }
    if (!form_) {
        start_.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        if (!begin(false)) {
            return error_.empty();
        }
        return feed_start();
    }
    return feed_form(bytes);
}

bool CatalogueReader::finish() {
    if (!error_.empty()) {
        return false;
    }
    if (!form_) {
        if (!begin(true)) {
            if (error_.empty()) {
                error_ = label_ + ": holds no catalogue: it is empty";
            }
            return false;
        }
        if (!feed_start()) {
            return false;
        }
    }
    if (!form_->finish()) {
        error_ = form_->error();
        return false;
    }
    if (into_.dats.back().game_count == 0) {
        error_ = forms::place(label_, form_->at()) + "holds no rom";
        return false;
    }
    return true;
}

namespace {

// Each DAT in an archive is a catalogue of its own, read as it streams past.
class DatMembers : public archive::MemberSink {
  public:
    DatMembers(Catalogues &into, std::string label, bool any_name)
        : into_(into), label_(std::move(label)), any_name_(any_name) {}

    bool begin(std::string_view name, std::optional<uint64_t> /*size*/) override {
        if (!error_.empty() ||
            (!any_name_ && !ends_with_nocase(name, ".dat") && !ends_with_nocase(name, ".xml"))) {
            return false;
        }
        reader_ =
            std::make_unique<CatalogueReader>(into_, label_ + ": " + escape(name), stem(name));
        return true;
    }
    void data(std::span<const uint8_t> bytes) override {
        if (error_.empty() && !reader_->feed(bytes)) {
            error_ = reader_->error();
        }
    }
    void end() override {
        if (error_.empty() && !reader_->finish()) {
            error_ = reader_->error();
        }
        reader_.reset();
        loaded_++;
    }
    void damaged(std::string_view name, std::string message) override {
        if (error_.empty()) {
            error_ = label_ + ": " + escape(name) + ": " + message;
        }
        reader_.reset();
    }
    const std::string &error() const { return error_; }
    size_t loaded() const { return loaded_; }

  private:
    Catalogues &into_;
    std::string label_;
    bool any_name_;
    std::unique_ptr<CatalogueReader> reader_;
    std::string error_;
    size_t loaded_ = 0;
};

}  // namespace

std::string Catalogues::load(const std::string &path) {
    const std::string label = escape(path);
    const core::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return label + ": " + engine::error_text(errno);
    }
    const int fd = file.get();
    const archive::ArchiveKind kind = archive::archive_kind(base_name(path));
    if (kind != archive::ArchiveKind::none) {
        DatMembers sink(*this, label, kind == archive::ArchiveKind::gz);
        const std::string failure = archive::read_archive(fd, path, kind, sink);
        if (!sink.error().empty()) {
            return sink.error();
        }
        if (!failure.empty()) {
            return label + ": " + failure;
        }
        if (sink.loaded() == 0) {
            return label + ": holds no catalogue (a member named *.dat or *.xml)";
        }
        return {};
    }
    CatalogueReader reader(*this, label, stem(path));
    std::vector<uint8_t> buffer(forms::chunk_size);
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return label + ": " + engine::error_text(errno);
        }
        if (got == 0) {
            break;
        }
        if (!reader.feed({buffer.data(), static_cast<size_t>(got)})) {
            return reader.error();
        }
    }
    return reader.finish() ? std::string() : reader.error();
}

std::string Catalogues::load_header_rules(const std::string &path, std::string &warning) {
    // Rule files are a few kilobytes: one far larger is no rule file.
    constexpr size_t most = size_t{1} << 20;
    const std::string label = escape(path);
    const core::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return label + ": " + engine::error_text(errno);
    }
    std::vector<uint8_t> bytes(most + 1);
    const ssize_t read = core::read_full(file.get(), bytes.data(), bytes.size());
    if (read < 0) {
        return label + ": " + engine::error_text(errno);
    }
    const auto got = static_cast<size_t>(read);
    if (got > most) {
        return label + ": is larger than 1 MiB: no header rule file";
    }
    bytes.resize(got);
    auto set = std::make_unique<sums::RuleSet>();
    std::string error;
    if (!sums::load_rules(path, bytes, *set, error, warning, label)) {
        return error;
    }
    rule_sets.push_back(std::move(set));
    return {};
}

}  // namespace zelvo::scan
