#include "scan/options.hpp"

#include <algorithm>
#include <string_view>

namespace zelvo::scan {

const char *const usage_text =
    "Usage: zelvohash-scan [-j N] [--include GLOB] [--exclude GLOB] [--no-archives] PATH...\n"
    "       zelvohash-scan [-j N] [--quiet | --status] [--ignore-missing] [--no-archives]\n"
    "                      [--include GLOB] [--exclude GLOB] --check LIST [--check LIST]...\n"
    "                      [PATH...]\n";

const char *const help_text =
    "Hash every regular file under each PATH and print one line per hash:\n"
    "HASH<TAB>LABEL<TAB>PATH. Folders are walked depth-first, names in byte order,\n"
    "never through a link; the output is the same whatever the number of jobs.\n"
    "Archives (.zip, .7z, .tar, .tar.gz/.tgz, .tar.bz2/.tbz2, .tar.xz/.txz,\n"
    ".tar.zst, and .gz for one image) are read, not unpacked: each member gives\n"
    "the lines of its image, HASH<TAB>LABEL<TAB>ARCHIVE<TAB>MEMBER, its methods\n"
    "chosen by the member's own name; awk -F'\\t' 'NF == 4' keeps these lines.\n"
    "\n"
    "  -j N, --jobs N      hash N files at once, 1 to 1024 (default: the processors\n"
    "                      available); an archive is one of them\n"
    "  --include GLOB      hash only files and members whose name matches GLOB\n"
    "                      (repeatable); archives are read whatever their names\n"
    "  --exclude GLOB      skip files, archives and members whose name matches GLOB\n"
    "                      (repeatable; wins)\n"
    "                      A GLOB holding a '/' is matched against the path below\n"
    "                      the PATH given ('Europe/', '*/BIOS/*'), and an exclude\n"
    "                      so leaves out whole folders; in a check, the filters\n"
    "                      choose the lines of LIST that are checked\n"
    "  --no-archives       hash archives as the files they are\n"
    "  --check LIST        check the claims of an earlier output ('-': standard input;\n"
    "                      repeatable, the claims of every LIST taken together):\n"
    "                      PATH: OK, PATH: FAILED (LABEL, ...) or PATH: MISSING, and\n"
    "                      ARCHIVE: MEMBER: OK (and so on) for members; with PATHs,\n"
    "                      also PATH: NEW and PATH: MOVED from OLD for files and\n"
    "                      members there that LIST does not name\n"
    "  --quiet             with --check, print only what is not OK\n"
    "  --status            with --check, print no result and no summary\n"
    "  --ignore-missing    with --check, a missing file is no failure\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Example: zelvohash-scan roms > roms.zelvo hashes the images in roms and in\n"
    "the archives there; zelvohash-scan --check roms.zelvo checks them later.\n"
    "\n"
    "Exit status: 0 when every file was hashed (or checked OK), 1 when any\n"
    "failed (or was not OK), 2 for a bad command line.\n";

namespace {

bool parse_jobs(std::string_view text, size_t &jobs) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Leading zeros change nothing.
    const size_t first = std::min(text.find_first_not_of('0'), text.size());
    text.remove_prefix(first);
    if (text.empty() || text.size() > 4) {
        return false;
    }
    size_t n = 0;
    for (const char c : text) {
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    jobs = n;
    return n >= 1 && n <= 1024;
}

}  // namespace

Options parse_options(int argc, const char *const *argv) {
    Options o;
    auto usage = [&](std::string problem) {
        o.action = Options::Action::usage_error;
        o.problem = std::move(problem);
        return o;
    };
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            o.paths.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help") {
            o.action = Options::Action::help;
            return o;
        }
        if (arg == "--version") {
            o.action = Options::Action::version;
            return o;
        }
        if (arg == "--no-archives") {
            o.no_archives = true;
            continue;
        }
        if (arg == "--quiet" || arg == "--status" || arg == "--ignore-missing") {
            (arg == "--quiet"    ? o.quiet
             : arg == "--status" ? o.status_only
                                 : o.ignore_missing) = true;
            continue;
        }
        // An option with a value: "-j N", "-jN", "--name VALUE" or "--name=VALUE".
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (arg.starts_with("-j") && arg.size() > 2) {
            name = "-j";
            value = arg.substr(2);
        } else if (const size_t eq = arg.find('=');
                   arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (name != "-j" && name != "--jobs" && name != "--check" && name != "--include" &&
            name != "--exclude") {
            return usage("unknown option '" + std::string(arg) + "'");
        }
        if (!value) {
            if (i + 1 == argc) {
                return usage("option '" + std::string(name) + "' needs a value");
            }
            value = argv[++i];
        }
        if (value->empty()) {
            return usage("option '" + std::string(name) + "' needs a value");
        }
        if (name == "-j" || name == "--jobs") {
            if (!parse_jobs(*value, o.jobs)) {
                return usage("invalid number of jobs: '" + std::string(*value) + "' (1 to 1024)");
            }
        } else if (name == "--check") {
            if (*value == "-" && std::find(o.lists.begin(), o.lists.end(), "-") != o.lists.end()) {
                return usage("standard input given twice to --check");
            }
            o.lists.emplace_back(*value);
        } else {
            (name == "--include" ? o.include : o.exclude).emplace_back(*value);
        }
    }
    if (o.lists.empty() && o.paths.empty()) {
        return usage("no PATH given");
    }
    if (o.lists.empty() && (o.quiet || o.status_only || o.ignore_missing)) {
        return usage("--quiet, --status and --ignore-missing need --check");
    }
    if (o.quiet && o.status_only) {
        return usage("--quiet and --status exclude each other");
    }
    return o;
}

}  // namespace zelvo::scan
