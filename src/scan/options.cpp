/*
 * Turns the command line into an Options value and holds the usage and help texts. The help is put
 * together while compiling: fixed pieces stand around two entries whose words come from
 * format_rows and report_forms, so a row changed there changes the help too. assembled runs a
 * writer such as Help twice, to count and then to write, and fill breaks an entry into lines. At
 * run time parse_options reads the arguments left to right and checks their combinations after the
 * last, so that two options conflict in either order; the first problem found is the one returned.
 */
#include "scan/options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "scan/catalogue/report_forms.hpp"

namespace zelvo::scan {

// The header's extern declaration gives this external linkage, which a const at namespace scope
// would otherwise lack. None of it is made from the parser or the rows, so a new option has to be
// added here by hand.
const char *const usage_text =
    "Usage: zelvohash-scan [-j N] [--include GLOB] [--exclude GLOB] [--no-archives]\n"
    "                      [--format NAME] PATH...\n"
    "       zelvohash-scan [OPTION...] --dat CATALOGUE [--names] [--report FILE]\n"
    "                      [--fixdat FILE.dat] [--fail-on-missing] PATH...\n"
    "       zelvohash-scan [OPTION...] --dat CATALOGUE --organise OUT [--link | --move]\n"
    "                      [--zip] [--unknown DIR] [--keep-headers] [--dry-run]\n"
    "                      PATH...\n"
    "       zelvohash-scan [-j N] [--quiet | --status] [--ignore-missing] [--no-archives]\n"
    "                      [--include GLOB] [--exclude GLOB] --check LIST [--check LIST]...\n"
    "                      [PATH...]\n"
    "       zelvohash-scan [-j N] [--include GLOB] [--exclude GLOB] [--no-archives]\n"
    "                      --update LIST PATH...\n";

namespace {

// The help around the entry of --format, which the forms' rows make.
constexpr std::string_view help_before =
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
    "  --no-archives       hash archives as the files they are\n";

constexpr std::string_view help_after =
    "  --check LIST        check the claims of an earlier output ('-': standard input;\n"
    "                      repeatable, the claims of every LIST taken together):\n"
    "                      PATH: OK, PATH: FAILED (LABEL, ...) or PATH: MISSING, and\n"
    "                      ARCHIVE: MEMBER: OK (and so on) for members; with PATHs,\n"
    "                      also PATH: NEW and PATH: MOVED from OLD for files and\n"
    "                      members there that LIST does not name; LIST may also\n"
    "                      be a list of md5sum's or hashdeep's, or --format\n"
    "                      json's, or mix them\n"
    "  --update LIST       bring LIST up to date for the PATHs, replacing it whole:\n"
    "                      files it names whose size and modification time are as\n"
    "                      it recorded keep their lines unread, others are hashed,\n"
    "                      lines of files gone are dropped; stopped by a signal\n"
    "                      (Ctrl-C), it writes LIST with what it hashed until then\n"
    "  --quiet             with --check, print only what is not OK\n"
    "  --status            with --check, print no result and no summary\n"
    "  --ignore-missing    with --check, a missing file is no failure\n"
    "  --dat CATALOGUE     name the images from a Logiqx XML or ClrMamePro DAT\n"
    "                      (loose, or each *.dat and *.xml in a zip, 7z or tar, or\n"
    "                      one in a .gz), or from a list this program wrote\n"
    "                      (repeatable); a summary per catalogue goes to standard\n"
    "                      error\n"
    "  --header-rules FILE with --dat, cut images as this header rule file says\n"
    "                      for the DATs whose header names it (repeatable); iNES,\n"
    "                      FDS, Lynx, Atari 7800 and copier headers are known\n"
    "  --names             with --dat, print DAT<TAB>GAME<TAB>ROM<TAB>PATH for each\n"
    "                      match instead of hash lines, ?<TAB>?<TAB>?<TAB>PATH for\n"
    "                      an image that matches nothing (an empty file gets none);\n"
    "                      ROM ends in \" (without its header: NAME)\" where the\n"
    "                      match was made without the image's header\n";

constexpr std::string_view help_last =
    "  --fixdat FILE.dat   with --dat, write a DAT of the roms not found\n"
    "  --fail-on-missing   with --dat, exit with 3 when a game is not complete\n"
    "  --organise OUT      with --dat, after the scan, copy each rom found into\n"
    "                      OUT/DAT/ROM, or OUT/DAT/GAME/ROM for a game of several\n"
    "                      roms, extracting members and writing a headerless match\n"
    "                      without its header; each file is checked against the\n"
    "                      catalogue before it takes its name, and never replaces\n"
    "                      another; prints ACTION<TAB>TARGET<TAB>SOURCE lines\n"
    "                      instead of hash lines\n"
    "  --link              with --organise, hard-link whole loose images instead of\n"
    "                      copying them, where OUT is on their file system\n"
    "  --move              with --organise, remove each source once everything it\n"
    "                      holds is in OUT (an archive: every member)\n"
    "  --zip               with --organise, write one zip per game, OUT/DAT/GAME.zip,\n"
    "                      its roms as members, the same bytes for the same roms\n"
    "  --unknown DIR       with --organise, copy (with --move, move) each image no\n"
    "                      catalogue names into DIR under its own name; a member of\n"
    "                      an archive that held a rom goes to DIR/ARCHIVE/MEMBER\n"
    "  --keep-headers      with --organise, write a headerless match as found\n"
    "  --dry-run           with --organise, print what would be done; change nothing\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Example: zelvohash-scan roms > roms.zelvo hashes the images in roms and in\n"
    "the archives there; zelvohash-scan --check roms.zelvo checks them later;\n"
    "zelvohash-scan --update roms.zelvo roms brings the list up to date, reading\n"
    "only the files that are new or changed; zelvohash-scan --dat set.dat --names\n"
    "roms names them from a DAT.\n"
    "\n"
    "Exit status: 0 when every file was hashed (or checked OK), 1 when any\n"
    "failed (or was not OK), 2 for a bad command line or a catalogue that cannot\n"
    "be used, 3 when --fail-on-missing finds a game not complete and nothing\n"
    "failed. Missing games are no failure unless --fail-on-missing is given.\n";

// Where an option's words start, and the column its lines end by.
constexpr size_t option_column = 22;
// Leaves 78 - 22 = 56 columns for the words of an entry.
constexpr size_t help_width = 78;

// Text put together while compiling, so that the help stays one constant: a
// pass with no room counts it, and sizes the pass that writes it.
template <size_t N>
struct Chars {
    std::array<char, N + 1> chars{};  // and a NUL after the text
    size_t size = 0;

    // Does not check for room: N has to come from a counting pass over the same text. While
    // compiling, a write past the array stops the build.
    constexpr void append(std::string_view s) {
        for (const char c : s) {
            // With N of 0 the store is left out, since the array then has one element and a second
            // character would fall outside it.
            if constexpr (N != 0) {
                chars[size] = c;
            }
            size++;
        }
    }
    // Borrows chars, so the object has to outlive the view.
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

// Runs Write on a Chars<0>, then on a Chars of the size counted, so Write has to be
// default-constructible, callable with either size, and give the same text both times. For "ab"
// the first pass leaves size 2 and the second fills a Chars<2>, three elements with the NUL.
template <class Write>
constexpr auto assembled() {
    // Has to be a constant, because the type of text below depends on it.
    constexpr size_t size = [] {
        Chars<0> counted;
        Write{}(counted);
        return counted.size;
    }();
    Chars<size> text;
    Write{}(text);
    return text;
}

// The forms by name as a sentence lists them, each with its help words or
// without: "zelvohash, md5sum, hashdeep or json".
template <class Text>
constexpr void list_forms(Text &text, bool with_help) {
    const size_t count = std::size(format_rows);
    for (size_t i = 0; i < count; i++) {
        const FormatRow &row = format_rows[i];
        // Testing for the first row first keeps " or " away from a lone one. Rows a, b and c give
        // "a, b or c".
        text.append(i == 0 ? "" : i + 1 == count ? " or " : ", ");
        text.append(row.name);
        if (with_help) {
            text.append(" (");
            text.append(row.help);
            text.append(row.whole_files ? "; archives as the files they are)" : ")");
        }
    }
}

struct FormatWords {
    template <size_t N>
    constexpr void operator()(Chars<N> &text) const {
        text.append("write the scan's results as NAME: ");
        list_forms(text, true);
    }
};

constexpr auto format_words = assembled<FormatWords>();

// The report's forms as their rows name them: ".csv (one row per game),
// .json (...) or .html/.htm (...); any other name: CSV".
struct ReportWords {
    template <size_t N>
    constexpr void operator()(Chars<N> &text) const {
        text.append(
            "with --dat, write how complete each game is, the roms found and where, and "
            "the DAT's file and version, in the form FILE's extension names: ");
        const size_t count = std::size(report_forms);
        for (size_t i = 0; i < count; i++) {
            const ReportForm &form = report_forms[i];
            text.append(i == 0 ? "" : i + 1 == count ? " or " : ", ");
            // The extensions end at the first empty one or at the end of the array; the size is
            // tested before the element is read.
            for (size_t e = 0; e < form.extensions.size() && !form.extensions[e].empty(); e++) {
                text.append(e == 0 ? "" : "/");
                text.append(form.extensions[e]);
            }
            text.append(" (");
            text.append(form.description);
            text.append(")");
        }
        text.append("; any other name: ");
        // The help names the first row as the form for any other name, so moving another row to
        // the front changes this sentence.
        text.append(report_forms[0].name);
    }
};

constexpr auto report_words = assembled<ReportWords>();

// Where the words part: at a single space, so that a double one, as in
// md5sum's "HASH  PATH", holds its words on one line.
constexpr size_t word_end(std::string_view words) {
    // The bounds make sure that both neighbours exist, so a space at either end parts nothing. "a
    // b" gives 1; in "HASH  PATH" the spaces at 4 and 5 stand beside each other, so the result is
    // the whole length, 10.
    for (size_t i = 1; i + 1 < words.size(); i++) {
        if (words[i] == ' ' && words[i - 1] != ' ' && words[i + 1] != ' ') {
            return i;
        }
    }
    return words.size();
}

// An option's words, as many on a line as end by the help's width, each
// line after the first indented to the option column.
template <size_t N>
constexpr void fill(Chars<N> &text, std::string_view words) {
    // The caller has already written the label, padded to 22 characters, so the count starts there
    // and not at 0.
    size_t column = option_column;
    bool line_empty = true;
    while (!words.empty()) {
        const size_t end = word_end(words);
        const std::string_view word = words.substr(0, end);
        // Drops the word and the space after it. The last word has no space, and end + 1 would
        // pass the end of the view, which remove_prefix does not allow.
        words.remove_prefix(std::min(end + 1, words.size()));
        // The 1 is the space before the word. At column 70 a word of 7 ends at 78 and stays; one
        // of 8 would end at 79 and moves down. A word longer than 56 gets a line to itself and
        // runs past the width uncut.
        if (!line_empty && column + 1 + word.size() > help_width) {
            text.append("\n");
            for (size_t i = 0; i < option_column; i++) {
                text.append(" ");
            }
            column = option_column;
            line_empty = true;
        }
        if (!line_empty) {
            text.append(" ");
            column++;
        }
        text.append(word);
        column += word.size();
        line_empty = false;
    }
    text.append("\n");
}

// The whole help in the order it is printed. Each label before a fill is 22 characters, 2 spaces,
// 13 of text and 7 of padding, as fill assumes; another length would shift the first line and the
// place it breaks.
struct Help {
    template <size_t N>
    constexpr void operator()(Chars<N> &text) const {
        text.append(help_before);
        text.append("  --format NAME       ");
        fill(text, format_words.view());
        text.append(help_after);
        text.append("  --report FILE       ");
        fill(text, report_words.view());
        text.append(help_last);
    }
};

constexpr auto help = assembled<Help>();

// The digit test refuses signs, spaces and an empty text and leaves jobs alone. A number such as
// 2000 is stored before the range test refuses it, so jobs counts only when the result is true.
bool parse_jobs(std::string_view text, size_t &jobs) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Leading zeros change nothing.
    const size_t first = std::min(text.find_first_not_of('0'), text.size());
    // For zeros alone the search gives npos, capped to the length, so "000" becomes empty and is
    // refused; "0008" becomes "8".
    text.remove_prefix(first);
    // 1024 has four digits, so a longer number is out of range. Stopping here keeps n at 9999 at
    // most, and the sum cannot overflow however long the argument is.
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

// Points into help, which lives as long as the program; the array's spare last element stays zero
// and ends the C string.
const char *const help_text = help.chars.data();

// Starts at index 1, past the program's name. With a usage error the fields read before it stay
// filled, so a caller has to look at action first.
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
        // A lone "-" is a path, and so is an empty argument. After "--" even "--help" is one.
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            o.paths.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Returns at once: later arguments are not read and combinations not checked, but a bad
        // argument before it has already ended the parse.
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
        // The conditional yields the flag itself, so it can be assigned to. Its last branch takes
        // whatever is left: a name added to this test but not to the chain would set dry_run.
        if (arg == "--link" || arg == "--move" || arg == "--keep-headers" || arg == "--dry-run" ||
            arg == "--zip") {
            (arg == "--link"           ? o.link
             : arg == "--move"         ? o.move
             : arg == "--keep-headers" ? o.keep_headers
             : arg == "--zip"          ? o.zip
                                       : o.dry_run) = true;
            continue;
        }
        if (arg == "--names" || arg == "--fail-on-missing") {
            (arg == "--names" ? o.names : o.fail_on_missing) = true;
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
        // Stays unset when no value is attached. An attached empty one, as in "--dat=", is
        // distinct and is refused below instead of taking the next argument.
        std::optional<std::string_view> value;
        if (arg.starts_with("-j") && arg.size() > 2) {
            name = "-j";
            value = arg.substr(2);
        } else if (const size_t eq = arg.find('=');
                   arg.starts_with("--") && eq != std::string_view::npos) {
            // Cut at the first '=', so that a value may hold others: "--include=a=b" gives "a=b".
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Comes before the value is fetched, so that an unknown name is reported as such even as
        // the last argument. "--quiet=1" ends here too. A new option with a value needs its name
        // here and a branch below, or the last branch takes its value for an exclude pattern.
        if (name != "-j" && name != "--jobs" && name != "--check" && name != "--include" &&
            name != "--exclude" && name != "--dat" && name != "--report" && name != "--fixdat" &&
            name != "--format" && name != "--update" && name != "--header-rules" &&
            name != "--organise" && name != "--unknown") {
            return usage("unknown option '" + std::string(arg) + "'");
        }
        if (!value) {
            if (i + 1 == argc) {
                return usage("option '" + std::string(name) + "' needs a value");
            }
            // The next argument is taken whatever it looks like: "--dat --names" asks for a
            // catalogue called "--names".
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
            // Standard input can be read through once, so a second "-" would find nothing left. A
            // file named twice is let through.
            if (*value == "-" && std::find(o.lists.begin(), o.lists.end(), "-") != o.lists.end()) {
                return usage("standard input given twice to --check");
            }
            o.lists.emplace_back(*value);
        } else if (name == "--header-rules") {
            o.header_rules.emplace_back(*value);
        } else if (name == "--dat") {
            o.dats.emplace_back(*value);
        } else if (name == "--report" || name == "--fixdat" || name == "--organise" ||
                   name == "--unknown") {
            std::optional<std::string> &file = name == "--report"     ? o.report
                                               : name == "--fixdat"   ? o.fixdat
                                               : name == "--organise" ? o.organise
                                                                      : o.unknown;
            if (file) {
                return usage(std::string(name) + " given twice");
            }
            file = std::string(*value);
        } else if (name == "--format") {
            // A later --format replaces an earlier one, unlike --report or --update, which are
            // refused the second time.
            o.format = format_named(*value);
            if (!o.format) {
                std::string names;
                // A std::string has the append that list_forms needs, so the error lists the same
                // rows as the help.
                list_forms(names, false);
                return usage("unknown format '" + std::string(*value) + "' (" + names + ")");
            }
        } else if (name == "--update") {
            if (o.update) {
                return usage("--update given twice");
            }
            o.update = std::string(*value);
        } else {
            (name == "--include" ? o.include : o.exclude).emplace_back(*value);
        }
    }
    // From here on the options are checked together. The first test that fails gives the message,
    // and later tests can rely on earlier ones.
    if (o.update && (!o.lists.empty() || o.update == "-")) {
        return usage(!o.lists.empty() ? "--check and --update exclude each other"
                                      : "--update needs a list file, not standard input");
    }
    // Naming native_format outright is let through, as it asks for nothing different.
    if ((!o.lists.empty() || o.update) && o.format && *o.format != native_format) {
        return usage("--format sets a scan's output; --check and --update keep their own forms");
    }
    // A check can go without a PATH, since its lists name the files; a scan or --update cannot.
    if (o.lists.empty() && o.paths.empty()) {
        return usage("no PATH given");
    }
    if (o.lists.empty() && (o.quiet || o.status_only || o.ignore_missing)) {
        return usage("--quiet, --status and --ignore-missing need --check");
    }
    // --organise is among these, so the options that need it, tested next, need --dat through it.
    if (o.dats.empty() && (o.names || o.fail_on_missing || o.report || o.fixdat ||
                           !o.header_rules.empty() || o.organise)) {
        return usage(
            "--names, --report, --fixdat, --fail-on-missing, --header-rules and --organise "
            "need --dat");
    }
    if (!o.organise && (o.link || o.move || o.keep_headers || o.dry_run || o.zip || o.unknown)) {
        return usage(
            "--link, --move, --zip, --unknown, --keep-headers and --dry-run need --organise");
    }
    // With all three given, --move is the one named. --move and --zip may go together.
    if (o.link && (o.move || o.zip)) {
        return usage(o.move ? "--link and --move exclude each other"
                            : "--link and --zip exclude each other: a member is no link");
    }
    if (o.organise && (o.names || (o.format && *o.format != native_format))) {
        return usage(
            "--organise prints its actions instead of hash lines; --names and "
            "--format are for those");
    }
    // The two values are compared as text; when equal, both outputs would go to one file.
    if (o.report && o.fixdat && *o.report == *o.fixdat) {
        return usage("--report and --fixdat name one file");
    }
    // This also keeps --organise away from --check and --update, as it cannot get here without
    // --dat.
    if ((!o.lists.empty() || o.update) && !o.dats.empty()) {
        return usage("--dat names the images of a scan, not of --check or --update");
    }
    if (o.names && o.format && *o.format != native_format) {
        return usage("--names prints names instead of hash lines; --format is for hash lines");
    }
    // Both were found above to need --check, so this concerns checks alone.
    if (o.quiet && o.status_only) {
        return usage("--quiet and --status exclude each other");
    }
    // action still has its default, run: the paths that set another have returned.
    return o;
}

}  // namespace zelvo::scan
