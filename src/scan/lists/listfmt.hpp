// The list format, written and read in one place: one line per hash,
// HASH<TAB>LABEL<TAB>PATH for a file, HASH<TAB>LABEL<TAB>ARCHIVE<TAB>MEMBER
// for a member of an archive, the names escaped so that any of them
// survives the trip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image.hpp"

namespace zelvo::scan {

// One image's lines, compact: a result waits in memory until its turn.
struct Digests {
    uint8_t count = 0;
    std::array<uint8_t, zelvo_method_count> method{};  // index into zelvo_rules
    std::array<std::array<uint8_t, 16>, zelvo_method_count> digest{};
};

Digests digests_of(const engine::Lines &lines);

// A backslash, tab, newline and carriage return become \\, \t, \n and \r,
// any other control byte (below 0x20, and 0x7f) \xHH in lower case.
std::string escape(std::string_view path);
// Only the control bytes, as escape() writes them: for messages, whose
// names are escaped already.
std::string escape_controls(std::string_view text);
// The reverse; nothing for a lone backslash or an escape not in `escapes`
// (the letters after the backslash: md5sum's lists know only \\, \n and \r).
std::optional<std::string> unescape(std::string_view text, std::string_view escapes = "\\tnrx");

// A hexadecimal digit's value in either case (lists are edited by hand and
// written by other tools), or -1.
int hex_digit(char c);
// Exactly 2 * N hexadecimal digits as N bytes.
template <size_t N>
bool read_hex(std::string_view text, std::array<uint8_t, N> &out) {
    if (text.size() != 2 * N) {
        return false;
    }
    for (size_t i = 0; i < N; i++) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Appends the image's lines, in method order, for the path.
void write_lines(std::string &out, const Digests &digests, std::string_view path);
// The same for a member of the archive at `path`.
void write_member_lines(std::string &out, const Digests &digests, std::string_view path,
                        std::string_view member);

// One claim of a list: the file at `path` (or its member `member`) gives
// `digest` for the method.
struct Claim {
    size_t method;
    std::array<uint8_t, 16> digest;
    std::string path;
    std::optional<std::string> member;
    std::optional<uint64_t> size;  // hashdeep's lines claim the file's size as well
};

// A line's text (its newline and any carriage return before it removed);
// nothing when malformed.
std::optional<Claim> read_claim(std::string_view line);

// The index into zelvo_rules of the method with this label, if any.
std::optional<size_t> method_named(std::string_view label);

// Reads a list's lines from a descriptor in bounded memory: a line longer
// than max_line is never held whole. It is told as soon as it passes the
// bound, newline or not, since what never ends (/dev/zero, a pipe fed for
// ever) would otherwise be read for ever; if reading goes on, the rest of it
// streams past. The bound, 1 MiB, is far above the longest line a scan
// writes, a hash, a label and a path escaped (at most four bytes for one),
// though a member's name alone may pass 64 KiB and a path too long for the
// kernel passes PATH_MAX.
class LineReader {
  public:
    static constexpr size_t max_line = size_t{1} << 20;
    enum class Kind { line, too_long, end, error };

    explicit LineReader(int fd);
    // The next line: its text without the newline (and without a carriage
    // return before it), whether a newline ended it, and its number from 1.
    // Past a line too long, the next call starts after that line's newline.
    Kind next(std::string_view &text, bool &terminated);
    size_t number() const { return number_; }
    int error() const { return error_; }

  private:
    bool fill();       // reads more behind what is held; false at the end or on an error
    bool skip_rest();  // past the newline of a line too long; false at the end or on an error

    int fd_;
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0;
    size_t number_ = 0;
    bool eof_ = false;
    bool skipping_ = false;  // in a line told too long before its newline
    int error_ = 0;
};

}  // namespace zelvo::scan
