/*
 * Turns the outcomes of hashing into text in a chosen output form. format_named picks a row, whose
 * functions append an outcome's lines to a string or give a reason for refusing it. FormatWriter
 * drives that row: begin() for the header, write() for each job and end() for the trailer, all
 * passed on to the report. A namer, where there is one, sees an outcome before the row's own
 * writer does.
 */
#include "scan/output/formats.hpp"

#include "engine/image.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/lists/utf8.hpp"
#include "scan/pool/pool.hpp"

namespace zelvo::scan {

namespace {

// md5sum and hashdeep list an empty file with the MD5 of nothing, which
// this program prints no line for.
constexpr std::string_view md5_of_nothing = "d41d8cd98f00b204e9800998ecf8427e";

std::string hex_of(const std::array<uint8_t, 16> &digest) {
    char hex[33];
    engine::to_hex(digest.data(), hex);
    return std::string(hex, 32);
}

// The plain MD5 of what the file holds, as md5sum prints it.
std::string plain_md5(const Digests &d) {
    // digest[i] belongs to method[i], and the plain rule is recognised by its address in
    // zelvo_rules, not by its label.
    for (size_t i = 0; i < d.count; i++) {
        if (zelvo_rules[d.method[i]] == &zelvo_plain_rule) {
            return hex_of(d.digest[i]);
        }
    }
    return std::string(md5_of_nothing);
}

// GNU md5sum's form: a name holding a backslash, newline or carriage return
// is written escaped, and its line starts with a backslash.
void md5sum_line(std::string &out, const std::string &md5, std::string_view name) {
    const bool escaped = name.find_first_of("\\\n\r") != std::string_view::npos;
    if (escaped) {
        out += '\\';
    }
    out.append(md5).append("  ");
    if (!escaped) {
        out.append(name);
    } else {
        for (const char c : name) {
            out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
        }
    }
    out += '\n';
}

}  // namespace

std::optional<Format> format_named(std::string_view name) {
    for (const FormatRow &row : format_rows) {
        if (row.name == name) {
            return &row;
        }
    }
    return std::nullopt;
}

std::string json_string(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            const size_t n = utf8_length(bytes, i);
            if (n != 0) {
                out.append(bytes.substr(i, n));
                i += n;
            } else {
                out.append("\\udc").append({digits[c >> 4], digits[c & 15]});
                // Only the one bad byte is passed over, so a valid sequence starting right after
                // it is still found.
                i++;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // DEL too, so that no name acts on a terminal, as in every form.
                if (c < 0x20 || c == 0x7f) {
                    out.append("\\u00").append({digits[c >> 4], digits[c & 15]});
                } else {
                    out += static_cast<char>(c);
                }
        }
        i++;
    }
    return out += '"';
}

namespace writers {

bool own_lines(const Outcome &o, std::string &out, std::string & /*why*/) {
    if (o.in_archive) {
        write_member_lines(out, o.digests, o.path, o.member);
    } else {
        write_lines(out, o.digests, o.path);
    }
    return true;
}

bool md5sum_lines(const Outcome &o, std::string &out, std::string & /*why*/) {
    md5sum_line(out, plain_md5(o.digests), o.path);
    return true;
}

void hashdeep_header(std::string &out) {
    // This is no printf format: all four percent signs are written, as hashdeep's header has them.
    out += "%%%% HASHDEEP-1.0\n%%%% size,md5,filename\n## Written by zelvohash-scan\n";
}

// Both refusals come before anything is appended, so `out` holds no partial line when false is
// returned. The name goes last and unquoted; a comma in it cannot be mistaken for the first two
// separators.
bool hashdeep_lines(const Outcome &o, std::string &out, std::string &why) {
    if (o.path.ends_with('\r')) {
        why = "a hashdeep list cannot hold a name ending in a carriage return";
        return false;
    }
    if (o.path.find('\n') != std::string::npos) {
        why = "a hashdeep list cannot hold a name with a newline";
        return false;
    }
    out.append(std::to_string(o.size)).append(",").append(plain_md5(o.digests));
    out.append(",").append(o.path) += '\n';
    return true;
}

// Writes one object per line. A null member marks a plain file, and an outcome without digests
// gets an empty "lines" array.
bool json_lines(const Outcome &o, std::string &out, std::string & /*why*/) {
    out.append("{\"path\":").append(json_string(o.path)).append(",\"member\":");
    out.append(o.in_archive ? json_string(o.member) : "null");
    out.append(",\"size\":").append(std::to_string(o.size)).append(",\"lines\":[");
    for (size_t i = 0; i < o.digests.count; i++) {
        out.append(i == 0 ? "{\"label\":\"" : ",{\"label\":\"");
        // The label goes in unescaped, so a rule's label must hold no quote, backslash or control
        // character.
        out.append(zelvo_rules[o.digests.method[i]]->label).append("\",\"hash\":\"");
        out.append(hex_of(o.digests.digest[i])).append("\"}");
    }
    out.append("]}\n");
    return true;
}

}  // namespace writers

void FormatWriter::begin() {
    if (row_.header != nullptr) {
        std::string text;
        row_.header(text);
        report_.out(text);
    }
}

// True means the namer has written the text and the form's own lines must be left out. When names
// do not go in place, its text is dropped and false lets the form write as usual.
bool FormatWriter::named(const Outcome &o, std::string &text) {
    if (namer_ == nullptr) {
        return false;
    }
    if (row_.names_in_place) {
        return namer_->take(o, text);
    }
    // The catalogues still see every image; the form writes its lines.
    std::string unused;
    namer_->take(o, unused);
    return false;
}

void FormatWriter::write(const Job &job) {
    // The buffer is a member reused from job to job, so two write() calls on one writer must not
    // overlap.
    std::string &text = text_;
    text.clear();
    for (const Outcome &o : job.outcomes) {
        std::string why = o.error;
        // The order counts: an outcome with an error reaches neither namer nor form, and the form
        // is asked only when named() returned false.
        if (why.empty() && (named(o, text) || row_.lines(o, text, why))) {
            continue;
        }
        // Sends the lines gathered so far before the failure is reported, so that the report
        // receives both in the order of the outcomes.
        report_.out(text);
        text.clear();
        if (o.in_archive) {
            report_.failure(o.path, o.member, why);
        } else {
            report_.failure(o.path, why);
        }
    }
    report_.out(text);
}

void FormatWriter::end() {
    if (row_.trailer != nullptr) {
        std::string text;
        row_.trailer(text);
        report_.out(text);
    }
}

}  // namespace zelvo::scan
