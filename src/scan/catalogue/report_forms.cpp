/*
 * Picks a report's writer from its path and turns names and hashes into the text the writers put
 * out. report_form_for goes through the table in its order and returns a reference to a row of
 * that constant table, so the caller has nothing to free. The text helpers keep no state between
 * calls. markup and utf8_or_hex both step through their text a whole UTF-8 character at a time,
 * and a single byte at a time where no character can be read.
 */
#include "scan/catalogue/report_forms.hpp"

#include <cstdio>

#include "scan/lists/utf8.hpp"

namespace zelvo::scan {

const ReportForm &report_form_for(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    // A name whose last dot is its first character has no extension: "out/.json" gets the first
    // row, and so does "a.b/list", as the directories are cut off before the dot is looked for.
    if (dot == std::string_view::npos || dot == 0) {
        return report_forms[0];
    }
    std::string extension(base.substr(dot));
    for (char &c : extension) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const ReportForm &form : report_forms) {
        for (const std::string_view e : form.extensions) {
            if (!e.empty() && e == extension) {
                return form;
            }
        }
    }
    return report_forms[0];
}

namespace report_text {

void markup(std::string &out, std::string_view text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                // Tabs and line breaks go out as references, since a parser turns bare ones in an
                // attribute into spaces.
                case '\t':
                    out += "&#9;";
                    break;
                case '\n':
                    out += "&#10;";
                    break;
                case '\r':
                    out += "&#13;";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\xEF\xBF\xBD";
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            i++;
            continue;
        }
        const size_t len = utf8_length(text, i);
        // U+FFFE and U+FFFF are no characters of XML's.
        const bool ok =
            len != 0 && !(len == 3 && c == 0xEF && s[i + 1] == 0xBF && s[i + 2] >= 0xBE);
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // Gives up one byte and tries again at the next, so a good character right after a bad
            // byte is kept.
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
}

std::string utf8_or_hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : utf8_length(text, i);
        if (n == 0) {
            // A lone byte 0xE9 becomes \xe9: digit 14, then digit 9.
            out.append("\\x").append({digits[c >> 4], digits[c & 15]});
            i++;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string crc(uint32_t crc) {
    // Eight digits and the closing zero: 0x1a2b gives 00001a2b.
    char text[9];
    (void)snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
    return text;
}

}  // namespace report_text

}  // namespace zelvo::scan
