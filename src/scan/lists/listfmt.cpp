/*
 * Writes digests as lines of tab-separated fields (digest, label, path and perhaps a member) and
 * reads such lines back into claims. Names are escaped on the way out, so that a tab or newline in
 * one cannot split a line, and unescaped on the way in. Labels stand for indices in zelvo_rules,
 * which is what digests and claims hold. LineReader cuts the input of a descriptor into lines,
 * handed out as views of a buffer that later calls move and refill.
 */
#include "scan/lists/listfmt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fd.hpp"

namespace zelvo::scan {

Digests digests_of(const engine::Lines &lines) {
    Digests d;
    for (size_t i = 0; i < lines.count; i++) {
        const engine::Line &line = lines.line[i];
        // The index is kept in one byte, so the table of rules must not outgrow 256.
        d.method[d.count] = static_cast<uint8_t>(method_named(line.label).value_or(0));
        d.digest[d.count] = line.digest;
        d.count++;
    }
    return d;
}

std::optional<size_t> method_named(std::string_view label) {
    for (size_t i = 0; i < zelvo_method_count; i++) {
        if (label == zelvo_rules[i]->label) {
            return i;
        }
    }
    return std::nullopt;
}

namespace {

// Other control bytes (ESC, BEL, DEL...) would act on a terminal: they are
// written \xHH, so that no name reaches one raw.
bool append_control(std::string &out, char c) {
    switch (c) {
        case '\t':
            out += "\\t";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        default:
            break;
    }
    const auto byte = static_cast<unsigned char>(c);
    // False means that nothing was appended and the caller writes the byte itself. Bytes from 0x80
    // up, as in UTF-8 names, go this way.
    if (byte >= 0x20 && byte != 0x7f) {
        return false;
    }
    const char *digits = "0123456789abcdef";
    out += "\\x";
    // ESC, 0x1b, becomes \x1b: the high four bits give 1, the low four give b.
    out += digits[byte >> 4];
    out += digits[byte & 15];
    return true;
}

}  // namespace

std::string escape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        // Doubled so that a name holding a backslash and a t does not come back as a tab.
        if (c == '\\') {
            out += "\\\\";
        } else if (!append_control(out, c)) {
            out += c;
        }
    }
    return out;
}

// Backslashes stay single, so a tab and the two characters \t come out alike: unlike escape(),
// this cannot be undone.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!append_control(out, c)) {
            out += c;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> unescape(std::string_view text, std::string_view escapes) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Refuses a backslash that ends the text, and an escape that the caller's set does not
        // list.
        if (++i == text.size() || escapes.find(text[i]) == std::string_view::npos) {
            return std::nullopt;
        }
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'x': {
                // i stands on the x, and both digits must lie within the text. A bad first digit
                // leaves the second unread.
                const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
                const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
                // \x00 is refused, so no escape can put a NUL in a name.
                if (low < 0 || (high == 0 && low == 0)) {
                    return std::nullopt;
                }
                out += static_cast<char>(high << 4 | low);
                // Stops on the second digit; the loop's own step passes it.
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

namespace {

// Takes its name field already escaped and writes it as it is, since it may hold the tab that
// parts a path from a member.
void append_lines(std::string &out, const Digests &digests, std::string_view escaped) {
    for (size_t i = 0; i < digests.count; i++) {
        char hex[33];
        engine::to_hex(digests.digest[i].data(), hex);
        out.append(hex, 32).append("\t").append(zelvo_rules[digests.method[i]]->label);
        out.append("\t").append(escaped) += '\n';
    }
}

}  // namespace

void write_lines(std::string &out, const Digests &digests, std::string_view path) {
    // Most paths need no escape: a copy of each would cost the printing
    // thread an allocation per file.
    const bool plain = std::none_of(path.begin(), path.end(), [](char c) {
        // Must cover each byte that escape() changes: one missed here would be written raw.
        const auto byte = static_cast<unsigned char>(c);
        return c == '\\' || byte < 0x20 || byte == 0x7f;
    });
    if (plain) {
        append_lines(out, digests, path);
    } else {
        append_lines(out, digests, escape(path));
    }
}

void write_member_lines(std::string &out, const Digests &digests, std::string_view path,
                        std::string_view member) {
    // Each name is escaped before the tab joins them. Escaping the joined text would write that
    // tab as \t, and read_claim would find no member.
    append_lines(out, digests, escape(path) + "\t" + escape(member));
}

std::optional<Claim> read_claim(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const size_t tab1 = line.find('\t');
    // The first tab must come right after 32 digits; a line without a tab fails here too.
    if (tab1 != 32) {
        return std::nullopt;
    }
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) {
        return std::nullopt;
    }
    Claim claim{};
    if (!read_hex(line.substr(0, tab1), claim.digest)) {
        return std::nullopt;
    }
    const std::optional<size_t> method = method_named(line.substr(tab1 + 1, tab2 - tab1 - 1));
    if (!method) {
        return std::nullopt;
    }
    // A fourth field names a member; the scan writes a tab in a name as \t,
    // so a fifth is malformed.
    std::string_view field = line.substr(tab2 + 1);
    const size_t tab3 = field.find('\t');
    if (tab3 != std::string_view::npos) {
        const std::string_view member_field = field.substr(tab3 + 1);
        std::optional<std::string> member = unescape(member_field);
        if (member_field.find('\t') != std::string_view::npos || !member || member->empty()) {
            return std::nullopt;
        }
        claim.member = std::move(member);
        // Cut at the raw tab before unescaping, since a path may hold an escaped one.
        field = field.substr(0, tab3);
    }
    std::optional<std::string> path = unescape(field);
    if (!path || path->empty()) {
        return std::nullopt;
    }
    claim.method = *method;
    claim.path = std::move(*path);
    return claim;
}

// The buffer grows only as long lines need: most lists hold short ones.
LineReader::LineReader(int fd) : fd_(fd), buffer_(size_t{128} << 10) {}

// Moves the held bytes to the front, so earlier views and offsets no longer hold after it. False
// means the end or an error; both last, and later calls read nothing.
bool LineReader::fill() {
    if (eof_ || error_ != 0) {
        return false;
    }
    if (begin_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A full buffer must grow, as a read of no bytes would pass for the end. next() holds at most
    // max_line + 1 bytes when it calls, so the largest size still leaves room for as many again.
    if (end_ == buffer_.size()) {
        buffer_.resize(std::min(2 * buffer_.size(), 2 * max_line + 2));
    }
    // One read, not a full buffer: a terminal or a pipe gives what it has.
    const ssize_t got = core::read_some(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0) {
        error_ = errno;
        return false;
    }
    if (got == 0) {
        eof_ = true;
        return false;
    }
    end_ += static_cast<size_t>(got);
    return true;
}

// Drops input up to and including the next newline, keeping what follows it. The buffer is emptied
// before each read, so a line of any length passes without making it grow.
bool LineReader::skip_rest() {
    for (;;) {
        const void *nl = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_);
        if (nl != nullptr) {
            begin_ = static_cast<size_t>(static_cast<const char *>(nl) - buffer_.data()) + 1;
            skipping_ = false;
            return true;
        }
        begin_ = end_ = 0;
        if (!fill()) {
            return false;
        }
    }
}

// The view in `text` lasts only until the next call.
LineReader::Kind LineReader::next(std::string_view &text, bool &terminated) {
    if (skipping_ && !skip_rest()) {
        return error_ != 0 ? Kind::error : Kind::end;
    }
    // A long line comes in several reads; this keeps each from searching again what the last one
    // did.
    size_t scanned = begin_;  // no newline before this
    for (;;) {
        const char *start = buffer_.data() + scanned;
        const void *nl = std::memchr(start, '\n', end_ - scanned);
        if (nl != nullptr) {
            const auto at = static_cast<size_t>(static_cast<const char *>(nl) - buffer_.data());
            number_++;
            size_t length = at - begin_;
            // Taken off before the bound is checked, so a line of max_line bytes passes with
            // either ending.
            if (length != 0 && buffer_[begin_ + length - 1] == '\r') {
                length--;
            }
            text = std::string_view(buffer_.data() + begin_, length);
            terminated = true;
            begin_ = at + 1;
            return length > max_line ? Kind::too_long : Kind::line;
        }
        // Past the bound even with a carriage return to come off: told now,
        // before its newline, which may never come.
        if (end_ - begin_ > max_line + 1) {
            // Counted here, as the skipping done by the next call does not count. `text` and
            // `terminated` are left as they were.
            number_++;
            skipping_ = true;
            begin_ = end_ = 0;
            return Kind::too_long;
        }
        // Kept relative to begin_: with 100 and 150 as the bounds, 50 bytes are searched, and the
        // search resumes at 50 once they are moved to 0.
        const size_t searched = end_ - begin_;
        if (!fill()) {
            // After a failed read, the part of a line already held is not handed out.
            if (error_ != 0) {
                return Kind::error;
            }
            if (begin_ == end_) {
                return Kind::end;
            }
            number_++;
            const size_t length = end_ - begin_;
            text = std::string_view(buffer_.data() + begin_, length);
            // The last line had no newline. A carriage return at its end stays in the text, and
            // the next call finds nothing held and reports the end.
            terminated = false;
            begin_ = end_;
            return length > max_line ? Kind::too_long : Kind::line;
        }
        scanned = begin_ + searched;  // fill() moved the held bytes to the front
    }
}

}  // namespace zelvo::scan
