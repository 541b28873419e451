/*
 * Reads one line of an md5sum or hashdeep list into a Claim under the plain method. The forms are
 * tried in turn: md5sum's two, hashdeep's version and column headers, then a row of hashdeep's
 * columns. A column header changes how later rows are split, so the lines of one list must pass
 * through one ForeignLines in their order. The claim is filled only when Kind::claim is returned.
 */
#include "scan/lists/foreign_lists.hpp"

#include <cstdint>
#include <vector>

#include "engine/image.hpp"

namespace zelvo::scan {

namespace {

constexpr std::array<uint8_t, 16> md5_of_nothing = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                    0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

// Found by the rule's address, so the index follows the order of zelvo_rules.
size_t plain_method() {
    for (size_t i = 0; i < zelvo_method_count; i++) {
        if (zelvo_rules[i] == &zelvo_plain_rule) {
            return i;
        }
    }
    return 0;
}

// "HASH  NAME" or "HASH *NAME" (text and binary), and md5sum --tag's
// "MD5 (NAME) = HASH"; a leading backslash marks an escaped name.
std::optional<std::pair<std::array<uint8_t, 16>, std::string>> md5sum_line(std::string_view line) {
    const bool escaped = line.starts_with('\\');
    if (escaped) {
        line.remove_prefix(1);
    }
    std::array<uint8_t, 16> digest{};
    std::string_view name;
    // The 32 digits and two separators make 34 characters, so a line must be longer than that to
    // hold a name.
    if (line.size() > 34 && line[32] == ' ' && (line[33] == ' ' || line[33] == '*') &&
        read_hex(line.substr(0, 32), digest)) {
        name = line.substr(34);
    } else if (line.starts_with("MD5 (") && line.size() > 5 + 36 &&
               line.substr(line.size() - 36, 4) == ") = " &&
               read_hex(line.substr(line.size() - 32), digest)) {
        // 5 is the length of "MD5 (" and 36 that of ") = " with its 32 digits: a line of 42 leaves
        // a name of one character. Measuring from the back lets the name itself hold ") = ".
        name = line.substr(5, line.size() - 5 - 36);
    } else {
        return std::nullopt;
    }
    // Without the leading backslash, the backslashes of a name are its own and stay.
    std::optional<std::string> path = escaped ? unescape(name, "\\nr") : std::string(name);
    if (!path || path->empty() || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return std::pair{digest, std::move(*path)};
}

// Decimal digits only, as hashdeep writes a size; one past 64 bits is no
// file's.
std::optional<uint64_t> size_of(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t size = 0;
    for (const char c : text) {
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so size never wraps: after 1844674407370955161 a 5 still fits,
        // which gives UINT64_MAX, and a 6 is refused.
        if (c < '0' || c > '9' || size > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        size = size * 10 + digit;
    }
    return size;
}

}  // namespace

bool claims_nothing(size_t method, const std::array<uint8_t, 16> &digest) {
    return method == plain_method() && digest == md5_of_nothing;
}

ForeignLines::Kind ForeignLines::read(std::string_view line, Claim &claim) {
    if (auto m = md5sum_line(line)) {
        claim = {plain_method(), m->first, std::move(m->second), std::nullopt, std::nullopt};
        return Kind::claim;
    }
    if (line == "%%%% HASHDEEP-1.0") {
        return Kind::header;
    }
    if (line.starts_with("%%%% ")) {
        // The columns, "size,md5,filename" or more hashes beside md5.
        std::vector<std::string_view> names;
        for (std::string_view rest = line.substr(5);;) {
            const size_t comma = rest.find(',');
            names.push_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        if (names.size() < 2 || names.back() != "filename") {
            return Kind::none;
        }
        columns_ = names.size();
        // An index equal to columns_ means that the header names no such column. Without md5 the
        // rows that follow give no claim; without size their claims carry none. A header refused
        // above leaves the earlier columns in force.
        size_ = md5_ = columns_;
        for (size_t i = 0; i + 1 < names.size(); i++) {
            if (names[i] == "size") {
                size_ = i;
            } else if (names[i] == "md5") {
                md5_ = i;
            }
        }
        return Kind::header;
    }
    // hashdeep: the columns, the name last and taking any commas it holds.
    if (md5_ == columns_) {
        return Kind::none;
    }
    std::array<std::string_view, 16> fields{};
    if (columns_ > fields.size()) {
        return Kind::none;
    }
    std::string_view rest = line;
    // One comma is taken for each column but the last: with three columns, "12,HASH,a,b" gives the
    // fields "12" and "HASH" and leaves "a,b" as the name.
    for (size_t i = 0; i + 1 < columns_; i++) {
        const size_t comma = rest.find(',');
        if (comma == std::string_view::npos) {
            return Kind::none;
        }
        fields[i] = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
    }
    std::optional<uint64_t> size;
    if (size_ < columns_) {
        size = size_of(fields[size_]);
        if (!size) {
            return Kind::none;
        }
    }
    std::array<uint8_t, 16> digest{};
    if (rest.empty() || rest.find('\0') != std::string_view::npos ||
        !read_hex(fields[md5_], digest)) {
        return Kind::none;
    }
    // The name is taken as it stands: no escape is undone in hashdeep's rows.
    claim = {plain_method(), digest, std::string(rest), std::nullopt, size};
    return Kind::claim;
}

std::optional<std::string> ForeignLines::hint() {
    if (hinted_) {
        return std::nullopt;
    }
    hinted_ = true;
    return std::string(
        "the lines read are this program's (HASH<TAB>LABEL<TAB>PATH, a member's with "
        "<TAB>MEMBER after), md5sum's (HASH  PATH), hashdeep's (SIZE,MD5,PATH) and its JSON "
        "Lines ({\"path\": ...})");
}

}  // namespace zelvo::scan
