#include "scan/catalogue/dat.hpp"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "archive/archive.hpp"
#include "core/methods.hpp"
#include "engine/file.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan {

namespace {

constexpr size_t chunk_size = size_t{64} << 10;

// The most one tag (with all its attributes), comment or declaration, one
// name, description or version text, and the white space before a catalogue
// may hold. Real DATs' are short: a <rom> with every attribute is a few
// hundred bytes. Expat scans a token it has not finished again with each
// piece it is given, so without a bound a long one costs the square of its
// length, and one that never ends is read for ever.
constexpr size_t max_token = size_t{64} << 10;
constexpr std::string_view max_token_text = "64 KiB";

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

unsigned unit_at(std::string_view bytes, size_t at, const Encoding &encoding) {
    const auto byte = [&](size_t i) {
        return static_cast<unsigned>(static_cast<uint8_t>(bytes[i]));
    };
    if (encoding.width == 1) {
        return byte(at);
    }
    return encoding.big_endian ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at);
}

// Expat 2.6, and distributions' 2.5 with that change carried back under the
// old version number, may leave an unfinished token unscanned until enough
// has come after it. The bound on tokens does that job here, and needs expat
// to have scanned everything it was given to see where the token it holds
// begins. Where expat has no such switch it always scans everything.
template <typename Parser>
void scan_all_given(Parser parser) {
    if constexpr (requires { XML_SetReparseDeferralEnabled(parser, XML_FALSE); }) {
        (void)XML_SetReparseDeferralEnabled(parser, XML_FALSE);
    }
}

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

std::string_view base_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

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

std::string place(const std::string &label, uint64_t line, uint64_t column) {
    return label + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

uint8_t plain_kind() {
    static_assert(zelvo_rules[zelvo_method_count - 1] == &zelvo_plain_rule);
    return static_cast<uint8_t>(zelvo_method_count - 1);
}

}  // namespace

void Catalogues::add_key(const CatalogueKey &key) { keys_.push_back(key); }

void Catalogues::index() {
    crc_sizes_.clear();
    for (const CatalogueKey &key : keys_) {
        if (key.kind == crc_kind) {
            crc_sizes_.push_back(key.size);
        }
    }
    std::sort(crc_sizes_.begin(), crc_sizes_.end());
    crc_sizes_.erase(std::unique(crc_sizes_.begin(), crc_sizes_.end()), crc_sizes_.end());
    std::sort(keys_.begin(), keys_.end(), [](const CatalogueKey &a, const CatalogueKey &b) {
        return a.kind != b.kind ? a.kind < b.kind : a.hash < b.hash;
    });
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

// A Logiqx datafile, streamed through expat: the header's name, description
// and version, and each <game> or <machine> with its <rom> rows.
struct CatalogueReader::Xml {
    Xml(Catalogues &c, uint32_t d, std::string &e, const std::string &l)
        : into(c), dat(d), error(e), label(l), parser(XML_ParserCreate(nullptr)) {
        if (parser == nullptr) {
            throw std::bad_alloc();
        }
        scan_all_given(parser);
    }
    ~Xml() { XML_ParserFree(parser); }
    Xml(const Xml &) = delete;
    Xml &operator=(const Xml &) = delete;

    Catalogues &into;
    uint32_t dat;
    std::string &error;
    const std::string &label;
    XML_Parser parser;
    enum class Field { none, name, description, version, game_description } field = Field::none;
    static constexpr std::array<std::string_view, 5> field_elements = {"", "name", "description",
                                                                       "version", "description"};
    std::string text;
    uint64_t text_line = 0, text_column = 0;  // where the field's element starts
    uint64_t fed = 0;                         // bytes given to expat
    size_t depth = 0;
    size_t header_depth = 0;  // 0: not in the header
    size_t game_depth = 0;    // 0: not in a game
    std::string name, description, version;

    void fail_at(uint64_t line, uint64_t column, const std::string &message) {
        if (error.empty()) {
            error = place(label, line, column) + message;
        }
        (void)XML_StopParser(parser, XML_FALSE);
    }
    void fail(const std::string &message) {
        fail_at(XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1, message);
    }

    // The bytes of a token that expat holds unfinished: between handlers
    // its position is just past the last thing it made out.
    size_t held() const {
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        return at < 0 ? 0 : static_cast<size_t>(fed - static_cast<uint64_t>(at));
    }

    void start_field(Field f) {
        field = f;
        text.clear();
        text_line = XML_GetCurrentLineNumber(parser);
        text_column = XML_GetCurrentColumnNumber(parser) + 1;
    }

    static const char *attribute(const XML_Char **atts, const char *key) {
        for (size_t i = 0; atts[i] != nullptr; i += 2) {
            if (std::strcmp(atts[i], key) == 0) {
                return atts[i + 1];
            }
        }
        return nullptr;
    }

    void start(const char *element, const XML_Char **atts) {
        depth++;
        const std::string_view e = element;
        if (game_depth == 0 && header_depth == 0 && e == "header") {
            header_depth = depth;
        } else if (header_depth != 0 && depth == header_depth + 1) {
            start_field(e == "name"          ? Field::name
                        : e == "description" ? Field::description
                        : e == "version"     ? Field::version
                                             : Field::none);
        } else if (game_depth == 0 && header_depth == 0 && (e == "game" || e == "machine")) {
            const char *game_name = attribute(atts, "name");
            if (game_name == nullptr || *game_name == '\0') {
                return fail("a <" + std::string(e) + "> has no name");
            }
            game_depth = depth;
            Catalogue &d = into.dats[dat];
            into.games.push_back({game_name, {}, dat, static_cast<uint32_t>(into.roms.size()), 0});
            d.game_count++;
        } else if (game_depth != 0 && depth == game_depth + 1 && e == "description") {
            start_field(Field::game_description);
        } else if (game_depth != 0 && depth == game_depth + 1 && e == "rom") {
            rom(atts);
        }
    }

    void rom(const XML_Char **atts) {
        CatalogueRom r;
        const char *rom_name = attribute(atts, "name");
        if (rom_name == nullptr || *rom_name == '\0') {
            return fail("a <rom> has no name");
        }
        r.name = rom_name;
        r.game = static_cast<uint32_t>(into.games.size() - 1);
        if (const char *v = attribute(atts, "size"); v != nullptr && *v != '\0') {
            uint64_t size = 0;
            if (!parse_size(v, size)) {
                return fail("the size '" + std::string(v) + "' is not a number of bytes");
            }
            r.size = size;
        }
        if (const char *v = attribute(atts, "md5"); v != nullptr && *v != '\0') {
            std::array<uint8_t, 16> md5{};
            if (!read_hex(v, md5)) {
                return fail("the md5 '" + std::string(v) + "' is not 32 hex digits");
            }
            r.md5 = md5;
        }
        if (const char *v = attribute(atts, "crc"); v != nullptr && *v != '\0') {
            uint32_t crc = 0;
            if (!parse_crc(v, crc)) {
                return fail("the crc '" + std::string(v) + "' is not 8 hex digits");
            }
            r.crc = crc;
        }
        if (const char *v = attribute(atts, "sha1"); v != nullptr && *v != '\0') {
            std::array<uint8_t, 20> sha1{};
            if (!read_hex(v, sha1)) {
                return fail("the sha1 '" + std::string(v) + "' is not 40 hex digits");
            }
            r.sha1 = sha1;
        }
        // A rom known to have no good dump names no bytes to look for.
        const char *status = attribute(atts, "status");
        const bool nodump = status != nullptr && std::strcmp(status, "nodump") == 0;
        const auto id = static_cast<uint32_t>(into.roms.size());
        if (!nodump && r.md5) {
            CatalogueKey key;
            key.hash = *r.md5;
            key.kind = plain_kind();
            key.sized = r.size.has_value();
            key.size = r.size.value_or(0);
            key.rom = id;
            into.add_key(key);
            r.matchable = true;
        } else if (!nodump && r.crc && r.size) {
            CatalogueKey key;
            for (size_t i = 0; i < 4; i++) {
                key.hash[i] = static_cast<uint8_t>(*r.crc >> (24 - 8 * i));
            }
            key.kind = Catalogues::crc_kind;
            key.sized = true;
            key.size = *r.size;
            key.rom = id;
            into.add_key(key);
            into.need_crc32();
            r.matchable = true;
        } else {
            into.dats[dat].unmatchable++;
        }
        into.roms.push_back(std::move(r));
        into.games.back().rom_count++;
    }

    void end() {
        if (field != Field::none &&
            depth == (field == Field::game_description ? game_depth + 1 : header_depth + 1)) {
            switch (field) {
                case Field::name:
                    name = std::move(text);
                    break;
                case Field::description:
                    description = std::move(text);
                    break;
                case Field::version:
                    version = std::move(text);
                    break;
                case Field::game_description:
                    into.games.back().description = std::move(text);
                    break;
                case Field::none:
                    break;
            }
            text.clear();
            field = Field::none;
        }
        if (depth == header_depth) {
            header_depth = 0;
        } else if (depth == game_depth) {
            game_depth = 0;
            // A machine made of devices and disks alone has nothing here to find.
            if (into.games.back().rom_count == 0) {
                into.games.pop_back();
                into.dats[dat].game_count--;
            }
        }
        depth--;
    }

    void characters(const XML_Char *s, int len) {
        if (field == Field::none) {
            return;
        }
        if (text.size() + static_cast<size_t>(len) > max_token) {
            return fail_at(text_line, text_column,
                           "a <" + std::string(field_elements[static_cast<size_t>(field)]) +
                               "> longer than " + std::string(max_token_text));
        }
        text.append(s, static_cast<size_t>(len));
    }

    bool parse(std::span<const uint8_t> bytes, bool last) {
        do {
            // No more than takes what expat holds to the bound: a token past
            // it is caught where it passes it, however the bytes come, and
            // is never scanned again.
            const size_t n = std::min({bytes.size(), chunk_size, max_token - held()});
            const bool final = last && n == bytes.size();
            if (XML_Parse(parser, reinterpret_cast<const char *>(bytes.data()), static_cast<int>(n),
                          final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                if (error.empty()) {
                    error = place(label, XML_GetCurrentLineNumber(parser),
                                  XML_GetCurrentColumnNumber(parser) + 1) +
                            XML_ErrorString(XML_GetErrorCode(parser));
                }
                return false;
            }
            fed += n;
            bytes = bytes.subspan(n);
            if (held() >= max_token) {
                fail("a tag or other markup longer than " + std::string(max_token_text));
                return false;
            }
        } while (!bytes.empty());
        return true;
    }
};

// This program's own lines: each file named is a game of one rom, each
// archive a game of its members; a name's several lines (a NES image's NES
// and plain MD5) are ways to find one rom.
struct CatalogueReader::List {
    struct Rom {
        std::string name;
        std::vector<std::pair<uint8_t, std::array<uint8_t, 16>>> keys;
    };
    struct Game {
        std::string name;
        std::vector<Rom> roms;
        std::unordered_map<std::string, size_t> by_name;
    };
    std::vector<Game> games;
    std::unordered_map<std::string, size_t> by_name;
    std::string line;
    size_t number = 0;
    bool too_long = false;

    bool take(const std::string &label, std::string &error) {
        number++;
        std::string_view text = line;
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        // As lists are checked: blank lines and # comments are no claims.
        if (text.empty() || text.starts_with('#')) {
            return true;
        }
        std::optional<Claim> claim = read_claim(text);
        if (too_long || !claim) {
            error = place(label, number, 1) + "not a line of HASH<TAB>LABEL<TAB>NAME";
            return false;
        }
        std::string game_name;
        std::string rom_name;
        if (claim->member) {
            game_name = std::move(claim->path);
            rom_name = std::move(*claim->member);
        } else {
            rom_name = std::string(base_name(claim->path));
            game_name = std::move(claim->path);
        }
        auto [g, fresh_game] = by_name.try_emplace(game_name, games.size());
        if (fresh_game) {
            games.push_back({std::move(game_name), {}, {}});
        }
        Game &game = games[g->second];
        auto [r, fresh_rom] = game.by_name.try_emplace(rom_name, game.roms.size());
        if (fresh_rom) {
            game.roms.push_back({std::move(rom_name), {}});
        }
        game.roms[r->second].keys.emplace_back(static_cast<uint8_t>(claim->method), claim->digest);
        return true;
    }

    bool feed(std::span<const uint8_t> bytes, const std::string &label, std::string &error) {
        for (const uint8_t b : bytes) {
            if (b != '\n') {
                if (line.size() < LineReader::max_line) {
                    line += static_cast<char>(b);
                    continue;
                }
                too_long = true;
                // A claim this long is refused at its end, which may never
                // come; a comment is no claim, however long.
                if (!line.starts_with('#')) {
                    return take(label, error);
                }
                continue;
            }
            if (!take(label, error)) {
                return false;
            }
            line.clear();
            too_long = false;
        }
        return true;
    }

    bool finish(Catalogues &into, uint32_t dat, const std::string &label, std::string &error) {
        if ((!line.empty() || too_long) && !take(label, error)) {
            return false;
        }
        Catalogue &d = into.dats[dat];
        for (Game &game : games) {
            into.games.push_back({std::move(game.name),
                                  {},
                                  dat,
                                  static_cast<uint32_t>(into.roms.size()),
                                  static_cast<uint32_t>(game.roms.size())});
            d.game_count++;
            for (Rom &rom : game.roms) {
                const auto id = static_cast<uint32_t>(into.roms.size());
                for (const auto &[kind, hash] : rom.keys) {
                    CatalogueKey key;
                    key.kind = kind;
                    key.hash = hash;
                    key.rom = id;
                    into.add_key(key);
                }
                CatalogueRom r;
                r.name = std::move(rom.name);
                r.game = static_cast<uint32_t>(into.games.size() - 1);
                r.matchable = true;
                for (const auto &[kind, hash] : rom.keys) {
                    if (kind == plain_kind()) {
                        r.md5 = hash;
                    }
                }
                into.roms.push_back(std::move(r));
            }
        }
        return true;
    }
};

CatalogueReader::CatalogueReader(Catalogues &into, std::string label, std::string base)
    : into_(into), label_(std::move(label)), base_(std::move(base)) {}

CatalogueReader::~CatalogueReader() = default;

bool CatalogueReader::begin(bool last) {
    const std::string_view head = start_;
    Encoding encoding{"", 1, false};
    for (const Encoding &e : encodings) {
        if (!last && head.size() < e.bom.size() && e.bom.starts_with(head)) {
            return false;  // a byte order mark, perhaps, cut short
        }
        if (head.starts_with(e.bom)) {
            encoding = e;
            break;
        }
    }
    // The first character after the white space tells the form; bytes that
    // can begin none are refused at once, as input that never ends may
    // never give a line to refuse.
    size_t &at = start_seen_;
    uint64_t &line = start_line_;
    uint64_t &column = start_column_;
    at = std::max(at, encoding.bom.size());
    unsigned first = 0;
    for (; at + encoding.width <= head.size(); at += encoding.width) {
        first = unit_at(head, at, encoding);
        if (first == '\n') {
            line++;
            column = 1;
        } else if (first == ' ' || first == '\t' || first == '\r') {
            column++;
        } else {
            break;
        }
    }
    if (at >= max_token) {
        error_ = label_ + ": holds no catalogue: its first " + std::string(max_token_text) +
                 " are white space";
        return false;
    }
    if (at + encoding.width > head.size()) {
        return false;  // the form is not known yet
    }
    const bool list =
        encoding.width == 1 && (first == '#' || hex_digit(static_cast<char>(first)) >= 0);
    if (first != '<' && !list) {
        error_ = place(label_, line, column) +
                 (encoding.width == 1
                      ? "holds no catalogue: a DAT begins with '<', a list with a hex digest or '#'"
                      : "holds no catalogue: one in UTF-16 is a DAT, which begins with '<'");
        return false;
    }
    const auto dat = static_cast<uint32_t>(into_.dats.size());
    into_.dats.push_back({label_, base_, {}, {}, static_cast<uint32_t>(into_.games.size()), 0, 0});
    if (first == '<') {
        // Expat reads the byte order mark too, and with it UTF-16.
        form_ = Form::xml;
        xml_ = std::make_unique<Xml>(into_, dat, error_, label_);
        XML_SetUserData(xml_->parser, xml_.get());
        XML_SetElementHandler(
            xml_->parser,
            [](void *user, const XML_Char *name, const XML_Char **atts) {
                static_cast<Xml *>(user)->start(name, atts);
            },
            [](void *user, const XML_Char * /*name*/) { static_cast<Xml *>(user)->end(); });
        XML_SetCharacterDataHandler(xml_->parser, [](void *user, const XML_Char *s, int len) {
            static_cast<Xml *>(user)->characters(s, len);
        });
    } else {
        form_ = Form::list;
        list_ = std::make_unique<List>();
        start_.erase(0, encoding.bom.size());
    }
    return true;
}

bool CatalogueReader::feed_form(std::span<const uint8_t> bytes, bool last) {
    if (form_ == Form::xml) {
        return xml_->parse(bytes, last);
    }
    return list_->feed(bytes, label_, error_);
}

bool CatalogueReader::feed_start() {
    const std::string held = std::move(start_);
    start_.clear();
    return feed_form({reinterpret_cast<const uint8_t *>(held.data()), held.size()}, false);
}

bool CatalogueReader::feed(std::span<const uint8_t> bytes) {
    if (!error_.empty()) {
        return false;
    }
    if (form_ == Form::unknown) {
        start_.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        if (!begin(false)) {
            return error_.empty();
        }
        return feed_start();
    }
    return feed_form(bytes, false);
}

bool CatalogueReader::finish() {
    if (!error_.empty()) {
        return false;
    }
    if (form_ == Form::unknown) {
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
    const auto dat = static_cast<uint32_t>(into_.dats.size() - 1);
    if (form_ == Form::xml) {
        if (!xml_->parse({}, true)) {
            return false;
        }
        Catalogue &d = into_.dats[dat];
        if (!xml_->name.empty()) {
            d.name = xml_->name;
        }
        d.description = xml_->description;
        d.version = xml_->version;
    } else if (!list_->finish(into_, dat, label_, error_)) {
        return false;
    }
    const Catalogue &d = into_.dats[dat];
    if (d.game_count == 0) {
        const uint64_t line =
            form_ == Form::xml ? XML_GetCurrentLineNumber(xml_->parser) : list_->number + 1;
        const uint64_t column =
            form_ == Form::xml ? XML_GetCurrentColumnNumber(xml_->parser) + 1 : 1;
        error_ = place(label_, line, column) + "holds no rom";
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return label + ": " + engine::error_text(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { (void)close(fd); }
    } closer{fd};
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
    std::vector<uint8_t> buffer(chunk_size);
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

}  // namespace zelvo::scan
