// The command line: what to do, or why not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "scan/output/formats.hpp"

namespace zelvo::scan {

extern const char *const usage_text;
extern const char *const help_text;

struct Options {
    enum class Action { run, help, version, usage_error } action = Action::run;
    std::string problem;             // for a usage error
    size_t jobs = 0;                 // 0: the processors available
    std::vector<std::string> lists;  // --check, each list in turn
    std::vector<std::string> paths;
    std::vector<std::string> include, exclude;
    bool quiet = false, status_only = false, ignore_missing = false;
    bool no_archives = false;
    // Catalogues to name the images by, and what to make of them.
    std::vector<std::string> dats;
    std::vector<std::string> header_rules;  // --header-rules, each file in turn
    std::optional<std::string> report, fixdat;
    bool names = false, fail_on_missing = false;
    // --organise OUT, and how the set is made there.
    std::optional<std::string> organise;
    std::optional<std::string> unknown;  // --unknown DIR: where the images no DAT names go
    bool link = false, move = false, keep_headers = false, dry_run = false, zip = false;
    std::optional<Format> format;       // --format; this program's own lines when not given
    std::optional<std::string> update;  // --update LIST
};

Options parse_options(int argc, const char *const *argv);

}  // namespace zelvo::scan
