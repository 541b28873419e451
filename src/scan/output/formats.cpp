#include "scan/output/formats.hpp"

#include "engine/image.hpp"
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
    if (name == "zelvohash") {
        return Format::zelvohash;
    }
    if (name == "md5sum") {
        return Format::md5sum;
    }
    if (name == "hashdeep") {
        return Format::hashdeep;
    }
    if (name == "json") {
        return Format::json;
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

void FormatWriter::begin() {
    if (format_ == Format::hashdeep) {
        report_.out("%%%% HASHDEEP-1.0\n%%%% size,md5,filename\n## Written by zelvohash-scan\n");
    }
}

void FormatWriter::write(const Job &job) {
    std::string text;
    for (const Outcome &o : job.outcomes) {
        if (!o.error.empty()) {
            report_.out(text);
            text.clear();
            if (o.in_archive) {
                report_.failure(o.path, o.member, o.error);
            } else {
                report_.failure(o.path, o.error);
            }
            continue;
        }
        switch (format_) {
            case Format::zelvohash:
                break;
            case Format::md5sum:
                if (o.in_archive) {
                    members_left_out_++;
                } else {
                    md5sum_line(text, plain_md5(o.digests), o.path);
                    written_++;
                }
                break;
            case Format::hashdeep:
                if (o.in_archive) {
                    members_left_out_++;
                } else if (o.path.find('\n') != std::string::npos || o.path.ends_with('\r')) {
                    report_.out(text);
                    text.clear();
                    report_.failure(o.path,
                                    o.path.ends_with('\r')
                                        ? "a hashdeep list cannot hold a name ending in a "
                                          "carriage return"
                                        : "a hashdeep list cannot hold a name with a newline");
                } else {
                    text.append(std::to_string(o.size)).append(",").append(plain_md5(o.digests));
                    text.append(",").append(o.path) += '\n';
                    written_++;
                }
                break;
            case Format::json: {
                text.append("{\"path\":").append(json_string(o.path)).append(",\"member\":");
                text.append(o.in_archive ? json_string(o.member) : "null");
                text.append(",\"size\":").append(std::to_string(o.size)).append(",\"lines\":[");
                for (size_t i = 0; i < o.digests.count; i++) {
                    text.append(i == 0 ? "{\"label\":\"" : ",{\"label\":\"");
                    text.append(zelvo_rules[o.digests.method[i]]->label).append("\",\"hash\":\"");
                    text.append(hex_of(o.digests.digest[i])).append("\"}");
                }
                text.append("]}\n");
                written_++;
                break;
            }
        }
    }
    report_.out(text);
}

bool FormatWriter::end() {
    if (members_left_out_ == 0) {
        return true;
    }
    const std::string tool = format_ == Format::md5sum ? "md5sum" : "hashdeep";
    const std::string count =
        std::to_string(members_left_out_) + " archive member" + (members_left_out_ == 1 ? "" : "s");
    if (written_ == 0) {
        report_.flush();
        report_.note("nothing to write: " + tool + " lists name files only, and the " + count +
                     " found cannot be named (--no-archives hashes archives as files)");
        report_.fail();
        return false;
    }
    report_.flush();
    report_.note(count + " left out: " + tool +
                 " lists name files only (--no-archives hashes archives as files)");
    return true;
}

}  // namespace zelvo::scan
