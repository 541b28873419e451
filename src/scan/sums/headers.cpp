// Header detection: the built-in rows, and rule files read through expat.
#include "scan/sums/headers.hpp"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "scan/lists/listfmt.hpp"

namespace zelvo::scan::sums {

// Tells which header, if any, stands in front of an image, from its leading bytes and its size.
// The built-in rows and the parsed rule files both fill a Candidates list in order of precedence:
// a known size is tested on the spot, an unknown one leaves its tests in the candidate to be asked
// later. load_rules runs a Reader over the XML, which appends rules, tests and their bytes to flat
// vectors, each rule marking its own stretch by start and count. Candidates from a rule set hold
// views into these vectors and its name, so the set must outlive them unchanged.
bool SizeTest::holds(uint64_t size) const {
    bool is = false;
    switch (op) {
        case Op::equal:
            is = size == value;
            break;
        case Op::less:
            is = size < value;
            break;
        case Op::greater:
            is = size > value;
            break;
        case Op::power_of_two:
            is = size != 0 && (size & (size - 1)) == 0;
            break;
        case Op::copier:
            is = size % 1024 == 512;
            break;
    }
    return is == result;
}

// With no size tests this is true for any size, which is what makes such a candidate final in
// Candidates::add.
bool Candidate::holds(uint64_t size) const {
    return std::all_of(size_tests.begin(), size_tests.end(),
                       [&](const SizeTest &t) { return t.holds(size); });
}

// The order of calls is the order of precedence. A candidate without size tests closes the list,
// since nothing after it could win. The fifth candidate of an unsettled list is dropped and sets
// overflowed, after which later ones are refused too, even one that would have settled it: taking
// that one would hide the gap before it.
void Candidates::add(const Candidate &candidate) {
    if (settled || overflowed) {
        return;
    }
    if (count == capacity) {
        overflowed = true;
        return;
    }
    at[count++] = candidate;
    settled = candidate.size_tests.empty();
}

namespace {

struct Row {
    std::string_view name;
    std::string_view signature;  // empty: told by the size
    uint64_t at;
    uint64_t skip;
};

// NES 2.0 keeps iNES's signature and size, so one row tells both.
constexpr Row rows[] = {
    {"iNES", "NES\x1a", 0, 16},          {"FDS", "FDS\x1a", 0, 16}, {"Lynx", "LYNX", 0, 64},
    {"Atari 7800", "ATARI7800", 1, 128}, {"copier", "", 0, 512},
};
// Has static storage because candidates keep a span of it, which is read long after
// builtin_candidates has returned.
constexpr SizeTest copier_size[] = {{SizeTest::Op::copier, true, 0}};

// Checked while compiling: a row whose signature ends past builtin_bytes_needed could never match
// when just that many bytes are held, and each skip has to be listed in builtin_skips. The Atari
// row ends at 1 + 9 = 10, exactly the limit.
static_assert(std::all_of(std::begin(rows), std::end(rows), [](const Row &r) {
    return r.at + r.signature.size() <= builtin_bytes_needed &&
           std::find(std::begin(builtin_skips), std::end(builtin_skips), r.skip) !=
               std::end(builtin_skips);
}));

// Folds ASCII letters of `text` only, so `lower` must already be in lower case. Texts of different
// lengths compare unequal, as both ends are given to std::equal.
bool lower_equal(std::string_view text, std::string_view lower) {
    return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

}  // namespace

// A copier's 512 bytes are told by the size alone, which an image of any
// system may happen to have: only the names SNES images go by are asked.
bool has_snes_extension(std::string_view file_name) {
    // Only the last extension counts, dot included: "Game.SFC" gives ".SFC" and matches,
    // "game.sfc.zip" gives ".zip" and does not.
    const size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    static constexpr std::string_view snes[] = {".sfc", ".smc", ".swc", ".fig"};
    const std::string_view ext = file_name.substr(dot);
    return std::any_of(std::begin(snes), std::end(snes),
                       [&](std::string_view e) { return lower_equal(ext, e); });
}

// Rows are tried in order with the copier last, so a signature that matches settles the list and
// the copier's add then does nothing. A size of 524800 is 512 * 1024 + 512, leaves 512 modulo 1024
// and passes for a copier's.
void builtin_candidates(bool snes_name, std::span<const uint8_t> first_bytes,
                        std::optional<uint64_t> size, Candidates &out) {
    for (const Row &r : rows) {
        const Header header{r.name, r.skip, to_eof};
        if (r.signature.empty()) {
            if (!snes_name) {
                continue;
            }
            // Without a size the test goes along with the candidate. With one it is answered here
            // and the candidate is added bare, which settles the list.
            if (!size) {
                out.add({header, copier_size});
            } else if (copier_size[0].holds(*size)) {
                out.add({header, {}});
            }
            continue;
        }
        if (first_bytes.size() >= r.at + r.signature.size() &&
            std::memcmp(first_bytes.data() + r.at, r.signature.data(), r.signature.size()) == 0) {
            out.add({header, {}});
        }
    }
}

std::optional<Header> builtin_header(std::string_view file_name,
                                     std::span<const uint8_t> first_bytes, uint64_t size) {
    // The size is known here, so whatever is added has no size tests left and the first entry is
    // the answer.
    Candidates found;
    builtin_candidates(has_snes_extension(file_name), first_bytes, size, found);
    return found.count == 0 ? std::nullopt : std::optional(found.at[0].header);
}

// The operator decides `is`, and `result` then turns it round when the rule says false. So a test
// with result false also holds when its bytes lie past the end of a short image.
bool RuleSet::ByteTest::holds(std::span<const uint8_t> first_bytes, const uint8_t *pool) const {
    // Bytes the image does not have compare unequal: a short image reaches
    // detection whole, so these are missing from the file, not yet unread.
    bool is = offset <= first_bytes.size() && length <= first_bytes.size() - offset;
    // The mask lies directly behind the value in the pool, as RuleSet::Reader::test stores them. A
    // data test has no mask, and its branch does not read through that pointer.
    const uint8_t *v = pool + value;
    const uint8_t *mask = v + length;
    // Each byte is combined with its mask byte and must then equal the value byte. For `and` with
    // mask F0 and value 80, a byte 8A gives 80 and passes, while 9A gives 90 and ends the loop.
    for (size_t i = 0; is && i < length; i++) {
        const uint8_t b = first_bytes[offset + i];
        switch (op) {
            case Op::data:
                is = b == v[i];
                break;
            case Op::bit_or:
                is = (b | mask[i]) == v[i];
                break;
            case Op::bit_xor:
                is = (b ^ mask[i]) == v[i];
                break;
            case Op::bit_and:
                is = (b & mask[i]) == v[i];
                break;
        }
    }
    return is == result;
}

// Goes through the rules in file order, which is their precedence. Stopping at a settled or
// overflowed list saves tests whose outcome add would discard.
void RuleSet::candidates(std::span<const uint8_t> first_bytes, std::optional<uint64_t> size,
                         Candidates &out) const {
    for (const Rule &r : rules_) {
        if (out.settled || out.overflowed) {
            return;
        }
        // A rule without byte tests has an empty stretch here, and all_of over nothing is true: it
        // then depends on its size tests alone, or matches every image if it has none of those
        // either.
        const auto bytes = std::span(byte_tests_).subspan(r.byte_tests, r.byte_count);
        if (r.never || !std::all_of(bytes.begin(), bytes.end(), [&](const ByteTest &t) {
                return t.holds(first_bytes, bytes_.data());
            })) {
            continue;
        }
        Candidate c{{name_, r.skip, r.end},
                    std::span(size_tests_).subspan(r.size_tests, r.size_count)};
        // A known size is asked now, and the tests are then cleared so that add sees a final
        // candidate. Left in place, they would keep the list open and let later rules in behind
        // the winner.
        if (size) {
            if (!c.holds(*size)) {
                continue;
            }
            c.size_tests = {};
        }
        out.add(c);
    }
}

// Passing the size means each candidate arrives with its tests answered, so at most one is in the
// list.
std::optional<Header> RuleSet::detect(std::span<const uint8_t> first_bytes, uint64_t size) const {
    Candidates found;
    candidates(first_bytes, size, found);
    return found.count == 0 ? std::nullopt : std::optional(found.at[0].header);
}

namespace {

bool hex_digit(char c, uint8_t &v) {
    if (c >= '0' && c <= '9') {
        v = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint8_t>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// Takes bare digits without a 0x prefix: "200" gives 512. An empty text is refused, though `out`
// is then set to 0; a bad digit or an overflow leaves `out` alone.
bool hex_number(std::string_view text, uint64_t &out) {
    uint64_t n = 0;
    for (const char c : text) {
        uint8_t v = 0;
        // Asked before the shift: once n is above UINT64_MAX >> 4, four more bits would push its
        // top ones out. Sixteen significant digits fit, a seventeenth fails, and leading zeros
        // cost nothing.
        if (!hex_digit(c, v) || n > (UINT64_MAX >> 4)) {
            return false;
        }
        n = n << 4 | v;
    }
    out = n;
    return !text.empty();
}

// Appends the bytes that pairs of hex digits spell.
bool hex_bytes(std::string_view text, std::vector<uint8_t> &out) {
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    // "4E45" appends 4E and 45. A bad digit further on leaves the earlier pairs appended, which
    // does no harm here because the caller fails the whole load and the half-filled set is
    // dropped.
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t hi = 0;
        uint8_t lo = 0;
        if (!hex_digit(text[i], hi) || !hex_digit(text[i + 1], lo)) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Built by appending: g++ 12 warns of an overlapping copy in "<" + a std::string.
std::string tag(std::string_view element) {
    std::string out(1, '<');
    out.append(escape_controls(element)).push_back('>');
    return out;
}

std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(escape_controls(text)).push_back('\'');
    return out;
}

}  // namespace

// The elements of a rule file, as expat reports them. What a ROM manager's
// files hold beside the rules (name, author, version) says nothing of
// headers and is passed over.
class RuleSet::Reader {
  public:
    Reader(std::string_view file_name, RuleSet &into) : label_(file_name), into_(into) {}

    bool parse(std::span<const uint8_t> xml, std::string &error) {
        // Frees the parser on each way out, exceptions included. parser_ is a plain copy of the
        // pointer, so where() and fail() may be called only while parse runs.
        const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> owned(
            XML_ParserCreate(nullptr), XML_ParserFree);
        if (!owned) {
            throw std::bad_alloc();
        }
        XML_Parser parser = owned.get();
        parser_ = parser;
        XML_SetUserData(parser, this);
        XML_SetElementHandler(
            parser,
            [](void *user, const XML_Char *name, const XML_Char **atts) {
                static_cast<Reader *>(user)->start(name, atts);
            },
            [](void *user, const XML_Char * /*name*/) { static_cast<Reader *>(user)->end(); });
        bool ok = true;
        // XML_Parse takes its length as an int, so the file goes in by pieces of at most 1 MiB:
        // 2.5 MiB make three calls, the third marked last. The loop body runs once even for an
        // empty file, so that expat gets to report the missing root element.
        do {
            const size_t n = std::min<size_t>(xml.size(), 1 << 20);
            const bool last = n == xml.size();
            if (XML_Parse(parser, reinterpret_cast<const char *>(xml.data()), static_cast<int>(n),
                          last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                // After fail() expat reports no more than that parsing was aborted, so the message
                // already kept must win. Only errors expat found itself are worded here.
                if (error_.empty()) {
                    error_ = where() + XML_ErrorString(XML_GetErrorCode(parser));
                }
                ok = false;
                break;
            }
            xml = xml.subspan(n);
        } while (!xml.empty());
        if (!ok || !error_.empty()) {
            error = error_;
            return false;
        }
        return true;
    }

    // One message for every rule that never matches, or none.
    std::string warning() const {
        if (notes_.empty()) {
            return {};
        }
        std::string text = label_ + ": ";
        for (size_t i = 0; i < notes_.size(); i++) {
            text.append(i == 0 ? "" : "; ").append(notes_[i]);
        }
        return text;
    }

  private:
    std::string label_;
    RuleSet &into_;
    XML_Parser parser_ = nullptr;
    std::string error_;
    std::vector<std::string> notes_;
    size_t depth_ = 0;
    bool in_rule_ = false;
    size_t reach_ = 0;  // the bytes the current rule's tests look at

    // Expat counts columns from 0 and lines from 1, hence the one added to the column alone.
    std::string where() const {
        return label_ + ": line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
               ", column " + std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + ": ";
    }

    // Keeps the first message only. XML_StopParser does not unwind the handler, so callers must
    // return by themselves, and expat may still deliver an end event before XML_Parse gives up.
    void fail(const std::string &message) {
        if (error_.empty()) {
            error_ = where() + message;
        }
        (void)XML_StopParser(parser_, XML_FALSE);
    }

    // Expat passes names and values alternately, closed by a null pointer, so the step is two.
    static const char *attribute(const XML_Char **atts, const char *key) {
        for (size_t i = 0; atts[i] != nullptr; i += 2) {
            if (std::strcmp(atts[i], key) == 0) {
                return atts[i + 1];
            }
        }
        return nullptr;
    }

    // A hex offset or size, or `fallback` when the attribute is absent.
    bool number(const XML_Char **atts, const char *key, uint64_t fallback, uint64_t &out) {
        const char *text = attribute(atts, key);
        if (text == nullptr) {
            out = fallback;
            return true;
        }
        if (!hex_number(text, out)) {
            fail("the " + std::string(key) + " " + quoted(text) + " is not a hex number");
            return false;
        }
        return true;
    }

    // Appends the decoded bytes to the shared pool and stores no position: test() notes the pool's
    // size before and after to learn where they went and how many there are.
    bool bytes(const XML_Char **atts, const char *key) {
        const char *text = attribute(atts, key);
        if (text == nullptr) {
            fail("a test has no " + std::string(key));
            return false;
        }
        if (!hex_bytes(text, into_.bytes_)) {
            fail("the " + std::string(key) + " " + quoted(text) + " is not pairs of hex digits");
            return false;
        }
        return true;
    }

    bool result(const XML_Char **atts, bool &out) {
        const char *text = attribute(atts, "result");
        const std::string_view r = text == nullptr ? "true" : text;
        if (r != "true" && r != "false") {
            fail("the result " + quoted(r) + " is neither true nor false");
            return false;
        }
        out = r == "true";
        return true;
    }

    // depth_ counts the open elements, this one included: 1 is the root, 2 a rule, 3 a test.
    // Anything deeper, and the children of an element at depth 2 that is not a rule, fall through
    // without a message.
    void start(const char *element, const XML_Char **atts) {
        depth_++;
        const std::string_view e = element;
        if (depth_ == 1) {
            if (e != "detector") {
                fail("the root is <" + escape_controls(e) +
                     ">, not a header rule file's <detector>");
            }
        } else if (depth_ == 2 && e == "rule") {
            rule(atts);
        } else if (depth_ == 3 && in_rule_) {
            test(e, atts);
        }
    }

    // depth_ still counts the element being closed, so a rule closes at 2; the decrement has to
    // come last. A rule that never matches does not raise bytes_needed_, as holding more of each
    // image for it would gain nothing.
    void end() {
        if (depth_ == 2 && in_rule_) {
            in_rule_ = false;
            if (!into_.rules_.back().never && reach_ > max_leading) {
                note("tests bytes past the first 64 KiB");
            }
            if (!into_.rules_.back().never) {
                into_.bytes_needed_ = std::max(into_.bytes_needed_, reach_);
            }
        }
        depth_--;
    }

    // Works on the last rule added, so it must already be in rules_. The vector's size is then
    // also the rule's number in the file, counted from 1.
    void note(const std::string &why) {
        into_.rules_.back().never = true;
        notes_.push_back("rule " + std::to_string(into_.rules_.size()) + " never matches: " + why);
    }

    void rule(const XML_Char **atts) {
        Rule r;
        // The rule's tests are appended one after another until it closes, so a start taken now
        // and a count raised per test are enough to find them again.
        r.byte_tests = into_.byte_tests_.size();
        r.size_tests = into_.size_tests_.size();
        if (!number(atts, "start_offset", 0, r.skip)) {
            return;
        }
        const char *end = attribute(atts, "end_offset");
        // An end that is absent or "EOF" leaves r.end at to_eof. A start_offset of "10" is hex and
        // skips 16 bytes.
        if (end != nullptr && std::string_view(end) != "EOF" &&
            !number(atts, "end_offset", to_eof, r.end)) {
            return;
        }
        // Pushed before the operation is looked at, because note() marks the last rule in the
        // vector.
        into_.rules_.push_back(r);
        in_rule_ = true;
        reach_ = 0;
        const char *operation = attribute(atts, "operation");
        const std::string_view op = operation == nullptr ? "none" : operation;
        if (op == "bitswap" || op == "byteswap" || op == "wordswap" || op == "wordbyteswap") {
            // The bytes would have to be digested rearranged: the rule is
            // kept, so that the ones after it keep their order, but never
            // matches rather than give sums of bytes no catalogue lists.
            note("its operation " + quoted(op) + " is not supported");
        } else if (op != "none") {
            fail("the operation " + quoted(op) + " is unknown");
        }
    }

    void test(std::string_view e, const XML_Char **atts) {
        // The reference stays good throughout: tests grow the other vectors, and rules_ grows only
        // when the next rule opens.
        Rule &r = into_.rules_.back();
        bool holds_if = true;
        if (!result(atts, holds_if)) {
            return;
        }
        if (e == "file") {
            return size_test(atts, holds_if);
        }
        ByteTest t;
        t.result = holds_if;
        if (e == "data") {
            t.op = ByteTest::Op::data;
        } else if (e == "or") {
            t.op = ByteTest::Op::bit_or;
        } else if (e == "xor") {
            t.op = ByteTest::Op::bit_xor;
        } else if (e == "and") {
            t.op = ByteTest::Op::bit_and;
        } else {
            return fail(tag(e) + " is no test a rule can hold");
        }
        if (!number(atts, "offset", 0, t.offset)) {
            return;
        }
        t.value = into_.bytes_.size();
        if (!bytes(atts, "value")) {
            return;
        }
        t.length = into_.bytes_.size() - t.value;
        if (t.op != ByteTest::Op::data) {
            if (!bytes(atts, "mask")) {
                return;
            }
            // Value and mask together must be twice the value's length. A value "4E45" has length
            // 2, so the pool must have grown by 4; otherwise ByteTest::holds would read mask bytes
            // belonging to another test, or run past the pool.
            if (into_.bytes_.size() - t.value != 2 * t.length) {
                return fail("the mask and the value are not of one length");
            }
        }
        // A far offset is cut to one past the limit before anything is added, so a huge one cannot
        // wrap round and look near. Offset FFFF with one byte reaches 65536 and is still allowed;
        // offset 10000 reaches 65537, and end() then marks the rule as never matching.
        const size_t reach =
            t.offset > max_leading ? max_leading + 1 : static_cast<size_t>(t.offset) + t.length;
        reach_ = std::max(reach_, reach);
        into_.byte_tests_.push_back(t);
        r.byte_count++;
    }

    // The size is read as hex like the offsets, so "200" means 512 bytes. Without an operator the
    // sizes must be equal, and `result` can reverse any of the comparisons, PO2 too.
    void size_test(const XML_Char **atts, bool holds_if) {
        SizeTest t;
        t.result = holds_if;
        const char *size = attribute(atts, "size");
        const char *op = attribute(atts, "operator");
        const std::string_view o = op == nullptr ? "equal" : op;
        if (size == nullptr) {
            return fail("a <file> test has no size");
        }
        if (std::string_view(size) == "PO2") {
            if (o != "equal") {
                return fail("a size of PO2 takes no operator " + quoted(o));
            }
            t.op = SizeTest::Op::power_of_two;
        } else {
            if (!number(atts, "size", 0, t.value)) {
                return;
            }
            if (o == "equal") {
                t.op = SizeTest::Op::equal;
            } else if (o == "less") {
                t.op = SizeTest::Op::less;
            } else if (o == "greater") {
                t.op = SizeTest::Op::greater;
            } else {
                return fail("the operator " + quoted(o) + " is none of equal, less and greater");
            }
        }
        into_.size_tests_.push_back(t);
        into_.rules_.back().size_count++;
    }
};

// Everything is read into `loaded` and moved to `out` only once the parse has succeeded, which is
// what leaves `out` untouched by a bad file. On success the old contents are replaced, so headers
// and candidates taken from `out` earlier must no longer be used.
bool load_rules(std::string_view file_name, std::span<const uint8_t> xml, RuleSet &out,
                std::string &error, std::string &warning, std::string_view label) {
    const size_t slash = file_name.rfind('/');
    RuleSet loaded;
    loaded.name_ = file_name.substr(slash == std::string_view::npos ? 0 : slash + 1);
    RuleSet::Reader reader(label.empty() ? loaded.name_ : std::string(label), loaded);
    if (!reader.parse(xml, error)) {
        return false;
    }
    warning = reader.warning();
    out = std::move(loaded);
    return true;
}

}  // namespace zelvo::scan::sums
