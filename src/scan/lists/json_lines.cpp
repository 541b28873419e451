/*
 * Parses one JSON object into claims, one for each entry of its "lines", all with the object's
 * path, member and size. read_json_claims moves a cursor, Json, through the text and acts on each
 * key as it comes; unknown keys have their values skipped. Claims are built only once the object
 * has closed and the text has ended, so the keys may come in any order. A failed step ends the
 * whole parse, so the cursor is not put back after one.
 */
#include "scan/lists/json_lines.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace zelvo::scan {

namespace {

// A reader of the one form of object the scan writes, strict where a wrong
// answer could come of it (a name, a digest, a size) and patient of keys it
// does not know, which a later scan may add.
class Json {
  public:
    // Keeps a view alone: the text must outlive the reader.
    explicit Json(std::string_view text) : s_(text) {}

    bool done() {
        blanks();
        return at_ == s_.size();
    }
    // Blanks are passed even when the character is not there, which lets a caller try one token
    // after another at the same place.
    bool take(char c) {
        blanks();
        if (at_ < s_.size() && s_[at_] == c) {
            at_++;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        blanks();
        return at_ < s_.size() && s_[at_] == c;
    }
    // Only the start is compared: in "nullx" the word matches, and the x is refused by whatever
    // the caller takes next.
    bool literal(std::string_view word) {
        blanks();
        if (s_.substr(at_).starts_with(word)) {
            at_ += word.size();
            return true;
        }
        return false;
    }

    // A string, its escapes undone. The scan writes each byte of a name that
    // is no UTF-8 as the lone surrogate U+DC80 to U+DCFF: that gives the
    // byte back. Other characters escaped are written out in UTF-8.
    std::optional<std::string> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') {
                return out;
            }
            // The cast matters where char is signed: the bytes of UTF-8 from 0x80 up would be
            // negative and be refused as control bytes. As it is, they are copied unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) {
                return std::nullopt;
            }
            const char e = s_[at_++];
            static constexpr std::string_view plain = "\"\\/";
            static constexpr std::string_view named = "bfnrt";
            // Matched to `named` by position: n is at index 2 there, and the newline at index 2
            // here. A change to one needs the same change to the other.
            static constexpr std::string_view meant = "\b\f\n\r\t";
            if (plain.find(e) != std::string_view::npos) {
                out += e;
            } else if (const size_t k = named.find(e); k != std::string_view::npos) {
                out += meant[k];
            } else if (e != 'u' || !unicode(out)) {
                return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    // A count of bytes: decimal digits, no sign, no fraction, within 64 bits.
    std::optional<uint64_t> count() {
        blanks();
        uint64_t v = 0;
        const size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
            const auto digit = static_cast<uint64_t>(s_[at_] - '0');
            if (v > (UINT64_MAX - digit) / 10) {
                return std::nullopt;
            }
            v = v * 10 + digit;
            at_++;
        }
        // Refuses no digits at all and a leading zero: "0" is a count, "007" is not. In "1.5" the
        // count stops at 1, and the point fails the caller's next take.
        if (at_ == from || (s_[from] == '0' && at_ - from > 1)) {
            return std::nullopt;
        }
        return v;
    }

    // Any value, passed over: what a key this reader does not know holds.
    bool skip(int depth = 0) {
        // Bounds the recursion, so that a line of nothing but opening brackets cannot use up the
        // stack.
        if (depth > 32) {
            return false;
        }
        if (peek('"')) {
            return string().has_value();
        }
        if (take('[') || take('{')) {
            // take() leaves the cursor just after the bracket it matched, so the one before it
            // tells which was opened.
            const char close = s_[at_ - 1] == '[' ? ']' : '}';
            // An empty array or object ends here, as the loop below needs a value on each turn.
            // That also refuses a comma with nothing after it, as in "[1,]".
            if (take(close)) {
                return true;
            }
            do {
                if (close == '}' && (!string() || !take(':'))) {
                    return false;
                }
                if (!skip(depth + 1)) {
                    return false;
                }
            } while (take(','));
            return take(close);
        }
        if (literal("null") || literal("true") || literal("false")) {
            return true;
        }
        blanks();
        const size_t from = at_;
        // Loose on purpose of a value that is dropped: a run of these characters passes, even
        // "1-2".
        while (at_ < s_.size() &&
               std::string_view("+-.0123456789eE").find(s_[at_]) != std::string_view::npos) {
            at_++;
        }
        return at_ > from;
    }

  private:
    void blanks() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            at_++;
        }
    }

    // The cursor moves only once all four digits are good.
    std::optional<uint32_t> hex4() {
        if (at_ + 4 > s_.size()) {
            return std::nullopt;
        }
        uint32_t v = 0;
        for (size_t i = 0; i < 4; i++) {
            const int d = hex_digit(s_[at_ + i]);
            if (d < 0) {
                return std::nullopt;
            }
            v = v << 4 | static_cast<uint32_t>(d);
        }
        at_ += 4;
        return v;
    }

    bool unicode(std::string &out) {
        std::optional<uint32_t> u = hex4();
        if (!u) {
            return false;
        }
        uint32_t cp = *u;
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - 0xDC00);  // a byte of a name that is no UTF-8
            return true;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The first half of a pair needs its second at once. That one is read here, so a
            // second half from DC80 to DCFF is not mistaken for a raw byte.
            if (!s_.substr(at_).starts_with("\\u")) {
                return false;
            }
            at_ += 2;
            const std::optional<uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        const auto put = [&](uint32_t v) { out += static_cast<char>(v); };
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            // The top bits go in the lead byte and six in each byte after it: U+00E9 gives 0xC3
            // 0xA9.
            put(0xC0 | cp >> 6);
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | cp >> 12);
            put(0x80 | (cp >> 6 & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | cp >> 18);
            put(0x80 | (cp >> 12 & 0x3F));
            put(0x80 | (cp >> 6 & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
        return true;
    }

    std::string_view s_;
    size_t at_ = 0;
};

// An entry still as text: its label and digest are checked only after the whole object has parsed.
struct Said {
    std::string label, hash;
};

std::optional<std::vector<Said>> lines_of(Json &j) {
    std::vector<Said> out;
    if (!j.take('[')) {
        return std::nullopt;
    }
    if (j.take(']')) {
        return out;
    }
    do {
        if (!j.take('{')) {
            return std::nullopt;
        }
        Said s;
        // These tell a key that was given from one that was not, which an empty string alone could
        // not.
        bool label = false;
        bool hash = false;
        do {
            const std::optional<std::string> key = j.string();
            if (!key || !j.take(':')) {
                return std::nullopt;
            }
            std::optional<std::string> value;
            if (*key == "label" || *key == "hash") {
                value = j.string();
                if (!value) {
                    return std::nullopt;
                }
                (*key == "label" ? s.label : s.hash) = std::move(*value);
                (*key == "label" ? label : hash) = true;
            } else if (!j.skip()) {
                return std::nullopt;
            }
        } while (j.take(','));
        if (!j.take('}') || !label || !hash) {
            return std::nullopt;
        }
        out.push_back(std::move(s));
    } while (j.take(','));
    if (!j.take(']')) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::vector<Claim>> read_json_claims(std::string_view line) {
    Json j(line);
    if (!j.take('{')) {
        return std::nullopt;
    }
    std::optional<std::string> path;
    std::optional<std::string> member;
    std::optional<uint64_t> size;
    std::optional<std::vector<Said>> said;
    // A null member, for the file itself, leaves `member` as unset as a missing key does. The flag
    // keeps the two apart, since the key is required.
    bool member_given = false;
    do {
        const std::optional<std::string> key = j.string();
        if (!key || !j.take(':')) {
            return std::nullopt;
        }
        if (*key == "path") {
            path = j.string();
            if (!path) {
                return std::nullopt;
            }
        } else if (*key == "member") {
            member_given = true;
            if (!j.literal("null")) {
                member = j.string();
                if (!member) {
                    return std::nullopt;
                }
            }
        } else if (*key == "size") {
            size = j.count();
            if (!size) {
                return std::nullopt;
            }
        } else if (*key == "lines") {
            said = lines_of(j);
            if (!said) {
                return std::nullopt;
            }
        } else if (!j.skip()) {
            return std::nullopt;
        }
    } while (j.take(','));
    if (!j.take('}') || !j.done() || !path || path->empty() || !member_given || !said ||
        path->find('\0') != std::string::npos || (member && member->empty())) {
        return std::nullopt;
    }
    std::vector<Claim> claims;
    for (const Said &s : *said) {
        const std::optional<size_t> method = method_named(s.label);
        std::array<uint8_t, 16> digest{};
        // One unknown label or malformed digest refuses the whole line, with the claims already
        // built from it.
        if (!method || !read_hex(s.hash, digest)) {
            return std::nullopt;
        }
        claims.push_back({*method, digest, *path, member, size});
    }
    return claims;
}

}  // namespace zelvo::scan
