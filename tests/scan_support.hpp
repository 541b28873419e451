// Helpers for the scanner's end-to-end tests: its lines as the model gives
// them, running it in a scratch folder, and a terminal for its progress.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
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

// A pseudo-terminal to give the scanner as its standard error, as a user's:
// the progress line shows on it, and what it shows is read back here.
class Terminal {
  public:
    Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        path_ = ptsname(master_);
        keep_ = open(path_.c_str(), O_RDWR | O_NOCTTY);  // so the terminal outlives the run
        (void)fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Terminal() {
        (void)close(keep_);
        (void)close(master_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    const std::string &path() const { return path_; }
    // Adds what was shown since to `shown`, without waiting: false when nothing was.
    bool read_into(std::string &shown) const {
        char buffer[4096];
        bool any = false;
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) {
            shown.append(buffer, static_cast<size_t>(n));
            any = true;
        }
        return any;
    }

  private:
    int master_;
    int keep_ = -1;
    std::string path_;
};
