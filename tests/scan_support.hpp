// Helpers for the scanner's end-to-end tests: its lines as the model gives
// them, and running it in a scratch folder.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support.hpp"

inline RunResult scan(const TempDir &dir, const std::vector<std::string> &args,
                      RunOptions options = {}) {
    options.program = scan_program_path();
    return run_in(dir, args, options);
}

inline std::string escaped(const std::string &path) {
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        char hex[8];
        (void)snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += c == '\\'                     ? "\\\\"
               : c == '\t'                   ? "\\t"
               : c == '\n'                   ? "\\n"
               : c == '\r'                   ? "\\r"
               : byte < 0x20 || byte == 0x7f ? std::string(hex)
                                             : std::string(1, c);
    }
    return out;
}

// One line of a scan or a list.
inline std::string list_line(const std::string &hash, const std::string &label,
                             const std::string &path) {
    return hash + "\t" + label + "\t" + escaped(path) + "\n";
}

// The scan's lines for one file, from the model of zelvohash's own lines.
inline std::vector<std::string> scan_line_list(const std::string &path, const Bytes &content) {
    std::vector<std::string> out;
    for (const std::string &line : model::lines(path, content)) {
        const size_t colon = line.find(": ");
        out.push_back(list_line(line.substr(colon + 2, 32), line.substr(0, colon), path));
    }
    return out;
}

inline std::string scan_lines(const std::string &path, const Bytes &content) {
    std::string out;
    for (const std::string &line : scan_line_list(path, content)) {
        out += line;
    }
    return out;
}

// Said once per list, with its first malformed line.
inline std::string forms_hint(const std::string &list) {
    return "zelvohash-scan: " + list +
           ": the lines read are this program's (HASH<TAB>LABEL<TAB>PATH, a member's with "
           "<TAB>MEMBER after), md5sum's (HASH  PATH), hashdeep's (SIZE,MD5,PATH) and its JSON "
           "Lines ({\"path\": ...})\n";
}
