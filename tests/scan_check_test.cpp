// zelvohash-scan --check as collectors use it: every line a claim about one
// file, lists sorted, cut down, joined or edited by hand, and audits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "scan_support.hpp"

namespace {

namespace fs = std::filesystem;

// Runs zelvohash-scan on small temporary trees and compares its standard output, standard error
// and exit status, byte for byte, with expected text. A fixture supplies the file contents and the
// list lines that match them; small text helpers and a table builder turn those lines into lists
// and the results they should give. Two of the tests walk such tables, writing the tree and the
// list afresh for each case before running the check. The audit test instead makes its list with a
// real scan, changes the tree, then checks the one against the other.
const std::string summary_of_3 = "zelvohash-scan: 3 files checked: 3 OK, 0 FAILED, 0 MISSING\n";
// Has the form of a hash, 32 hex digits, so a line holding it is well formed and must fail as a
// claim, not as malformed. Its letters also give upper() something to change.
const std::string wrong = "0123456789abcdef0123456789abcdef";

struct Fixture {
    // The contents must stay declared above the line lists, because members are initialized in
    // order of declaration and the lists are computed from these bytes.
    Bytes a = random_bytes(1200, 11), b = random_bytes(700, 12), c = random_bytes(300, 13),
          d = random_bytes(40, 14);
    // Two lines, the system's at index 0 and the plain MD5 at index 1, as for b; c has a single
    // line. The cases index into these and rely on the counts for the line numbers they expect.
    std::vector<std::string> la = scan_line_list("roms/a.sfc", a);  // SNES, plain MD5
    std::vector<std::string> lb = scan_line_list("roms/b.bin", b);  // Genesis, plain MD5
    std::vector<std::string> lc = scan_line_list("roms/c.dat", c);  // plain MD5
    std::vector<std::string> ld = scan_line_list("roms/d\r.dat", d);

    // Writes all four files even where a list names fewer, so a case also shows that a check
    // without paths reports nothing about files its list leaves out.
    void write(const TempDir &dir) const {
        dir.write("roms/a.sfc", a);
        dir.write("roms/b.bin", b);
        dir.write("roms/c.dat", c);
        dir.write("roms/d\r.dat", d);
    }
};

// Adds no separator, since each line carries its own newline.
std::string join(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) {
        out += l;
    }
    return out;
}

std::string crlf(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // The std::string on the right gives both branches a common type; a bare char could not be
        // paired with the literal.
        out += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return out;
}

std::string upper(std::string text) {
    // Touches only a to f, where subtracting 32 gives the ASCII capital: 'a' is 97 and 'A' is 65.
    // Callers pass just the 32 digits of a hash, so labels and paths keep their case.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    return text;
}

// Filled by position in the table, so the order of the fields matters. A case that leaves out the
// last one gets an empty function and an unchanged tree.
struct Case {
    std::string name;
    std::string list;
    std::vector<std::string> options;  // beside --check list
    std::string out, err;
    int status;
    std::function<void(const TempDir &)> change = nullptr;  // after the list was made
};

std::vector<Case> cases(const Fixture &f) {
    const std::string ok_a = "roms/a.sfc: OK\n";
    const std::string ok_b = "roms/b.bin: OK\n";
    const std::string ok_c = "roms/c.dat: OK\n";
    std::vector<std::string> sorted = f.la;
    sorted.insert(sorted.end(), f.lb.begin(), f.lb.end());
    sorted.insert(sorted.end(), f.lc.begin(), f.lc.end());
    // Lines start with their hash, so sorting orders them by hash and may part the two lines of
    // one file, as a collector's sort would.
    std::sort(sorted.begin(), sorted.end());
    // Results come in the order of each path's first line.
    std::string sorted_out;
    for (const std::string &line : sorted) {
        // Takes the path between the last tab and the newline. For a's plain MD5 line the tab is
        // at 42 and the size is 54, so it reads 54 - 1 - 42 - 1 = 10 characters from 43:
        // "roms/a.sfc".
        const std::string result =
            line.substr(line.rfind('\t') + 1, line.size() - 1 - line.rfind('\t') - 1) + ": OK\n";
        // Keeps only the first result for a path. A substring search is enough here because none
        // of the three paths is the tail of another.
        if (sorted_out.find(result) == std::string::npos) {
            sorted_out += result;
        }
    }
    // Keeps the size at 700 bytes and changes only the content, so the failure must come from the
    // hashes.
    auto flip_b = [](const TempDir &dir) { dir.write("roms/b.bin", random_bytes(700, 99)); };
    // No case creates this path, so the result is MISSING and the hash in the line is never
    // compared.
    const std::string gone = list_line(wrong, "plain MD5", "roms/gone.dat");
    // Fits only cases whose bad line is the second of the list, which is why they put exactly one
    // line before it: f.la[0] or the single line of c.
    const std::string malformed2 = "zelvohash-scan: list:2: malformed line\n" + forms_hint("list");
    // Cuts at 32 end after the hash, cuts at 43 after "plain MD5" and its tab, where the path
    // begins. The path with a NUL needs its explicit length of 12, or the literal would end at the
    // NUL. Note that --ignore-missing changes only the exit status: the file is still printed and
    // counted as MISSING. Likewise --status drops results and summary but not the warning of a
    // malformed line.
    return {
        {"a sorted list", join(sorted), {}, sorted_out, summary_of_3, 0},
        {"plain MD5 lines only",
         f.la[1] + f.lb[1] + f.lc[0],
         {},
         ok_a + ok_b + ok_c,
         summary_of_3,
         0},
        {"two lists concatenated",
         join(f.la) + join(f.lb) + join(f.lc) + join(f.la),
         {},
         ok_a + ok_b + ok_c,
         summary_of_3,
         0},
        {"a path named twice, apart",
         f.la[0] + f.lc[0] + f.la[1] + f.la[1],
         {},
         ok_a + ok_c,
         "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"a malformed line between two lines of one file",
         f.la[0] + "garbage\n" + f.la[1],
         {},
         ok_a,
         malformed2 +
             "zelvohash-scan: 1 file checked: 1 OK, 0 FAILED, 0 MISSING; 1 malformed line\n",
         1},
        {"CRLF line ends, and a carriage return in a name",
         crlf(join(f.la) + join(f.ld)),
         {},
         ok_a + "roms/d\\r.dat: OK\n",
         "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"a byte order mark at the start",
         "\xEF\xBB\xBF" + join(f.la) + join(f.lb),
         {},
         ok_a + ok_b,
         "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"a byte order mark anywhere else",
         join(f.lc) + "\xEF\xBB\xBF" + join(f.la),
         {},
         ok_c + ok_a,
         malformed2 +
             "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING; 1 malformed line\n",
         1},
        {"blank and comment lines",
         "# made by hand\n\n" + join(f.la) + "  \n#" + f.lb[0] + join(f.lb),
         {},
         ok_a + ok_b,
         "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"an empty list", "", {}, "", "zelvohash-scan: list: no properly formatted lines\n", 1},
        {"comments only",
         "# nothing yet\n\n",
         {},
         "",
         "zelvohash-scan: list: no properly formatted lines\n",
         1},
        {"malformed lines only",
         "junk\n",
         {},
         "",
         "zelvohash-scan: list:1: malformed line\n" + forms_hint("list") +
             "zelvohash-scan: list: no properly formatted "
             "lines\n",
         1},
        {"two hashes for one label, the right one first",
         join(f.la) + list_line(wrong, "plain MD5", "roms/a.sfc"),
         {},
         "roms/a.sfc: FAILED (plain MD5)\n",
         "zelvohash-scan: 1 file checked: 0 OK, 1 FAILED, 0 MISSING\n",
         1},
        {"two hashes for one label, the right one last",
         list_line(wrong, "plain MD5", "roms/a.sfc") + join(f.la),
         {},
         "roms/a.sfc: FAILED (plain MD5)\n",
         "zelvohash-scan: 1 file checked: 0 OK, 1 FAILED, 0 MISSING\n",
         1},
        {"a line the file no longer gives",
         join(f.lc) + list_line(wrong, "NES", "roms/c.dat"),
         {},
         "roms/c.dat: FAILED (NES)\n",
         "zelvohash-scan: 1 file checked: 0 OK, 1 FAILED, 0 MISSING\n",
         1},
        {"no newline after the last line",
         join(f.la) + f.lb[0] + f.lb[1].substr(0, f.lb[1].size() - 1),
         {},
         ok_a + ok_b,
         "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"no newline after a last line that is wrong",
         join(f.la) + f.lb[0] + wrong + "\tplain MD5\troms/b.bin",
         {},
         ok_a + "roms/b.bin: FAILED (plain MD5)\n",
         "zelvohash-scan: 2 files checked: 1 OK, 1 FAILED, 0 MISSING\n",
         1},
        {"an unknown escape",
         join(f.lc) + f.la[1].substr(0, 43) + "roms/a\\q.sfc\n",
         {},
         ok_c,
         malformed2 +
             "zelvohash-scan: 1 file checked: 1 OK, 0 FAILED, 0 MISSING; 1 malformed line\n",
         1},
        {"a NUL in a path",
         join(f.lc) + f.la[1].substr(0, 43) + std::string("roms/a\0.sfc\n", 12),
         {},
         ok_c,
         malformed2 +
             "zelvohash-scan: 1 file checked: 1 OK, 0 FAILED, 0 MISSING; 1 malformed line\n",
         1},
        {"upper-case digits",
         join(f.lc) + upper(f.la[1].substr(0, 32)) + f.la[1].substr(32),
         {},
         ok_c + ok_a,
         "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"upper-case digits that are wrong",
         join(f.lc) + upper(wrong) + "\tplain MD5\troms/a.sfc\n",
         {},
         ok_c + "roms/a.sfc: FAILED (plain MD5)\n",
         "zelvohash-scan: 2 files checked: 1 OK, 1 FAILED, 0 MISSING\n",
         1},
        {"--quiet",
         join(f.la) + join(f.lb) + join(f.lc),
         {"--quiet"},
         "roms/b.bin: FAILED (Genesis, plain MD5)\n",
         "zelvohash-scan: 3 files checked: 2 OK, 1 FAILED, 0 MISSING\n",
         1,
         flip_b},
        {"--status, a file changed", join(f.la) + join(f.lb), {"--status"}, "", "", 1, flip_b},
        {"--status, all well", join(f.la) + join(f.lb), {"--status"}, "", "", 0},
        {"--status warns of a malformed line",
         join(f.lc) + "junk\n",
         {"--status"},
         "",
         malformed2,
         1},
        {"a missing file",
         join(f.la) + gone,
         {},
         ok_a + "roms/gone.dat: MISSING\n",
         "zelvohash-scan: 2 files checked: 1 OK, 0 FAILED, 1 MISSING\n",
         1},
        {"--ignore-missing",
         join(f.la) + gone,
         {"--ignore-missing"},
         ok_a + "roms/gone.dat: MISSING\n",
         "zelvohash-scan: 2 files checked: 1 OK, 0 FAILED, 1 MISSING\n",
         0},
        {"--ignore-missing --quiet",
         join(f.la) + gone,
         {"--ignore-missing", "--quiet"},
         "",
         "zelvohash-scan: 2 files checked: 1 OK, 0 FAILED, 1 MISSING\n",
         0},
        {"a listed file that cannot be hashed",
         join(f.la) + join(f.lc),
         {},
         "roms/a.sfc: FAILED (SNES, plain MD5)\n" + ok_c,
         "zelvohash-scan: roms/a.sfc: no longer a regular file\n"
         "zelvohash-scan: 2 files checked: 1 OK, 1 FAILED, 0 MISSING\n",
         1,
         [](const TempDir &dir) {
             // The file has to go before a directory can take its name. The path then still
             // exists, so the expected result is FAILED for both labels with a reason on standard
             // error, not MISSING.
             fs::remove(dir.path() / "roms/a.sfc");
             fs::create_directory(dir.path() / "roms/a.sfc");
         }},
    };
}

TEST(ScanCheck, ListsAsCollectorsKeepThem) {
    const Fixture f;
    for (const Case &c : cases(f)) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, since a change made by one would otherwise spoil the tree
        // for the next.
        TempDir dir;
        f.write(dir);
        dir.write("list", text_bytes(c.list));
        // Runs after tree and list are written, so the list still describes the old contents. The
        // test for an empty function is needed because calling one throws.
        if (c.change) {
            c.change(dir);
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--check", "list"});
        const RunResult r = scan(dir, args);
        // Expectations, not assertions: a mismatch is reported under the case's name and the
        // remaining cases still run.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// No line of a list passes 1 MiB: a longer one, or a stream with no newline
// at all, stops the run before anything is checked, however it goes on.
TEST(ScanCheck, ALineTooLongForAListStopsTheRun) {
    const Fixture f;
    constexpr size_t bound = size_t{1} << 20;
    // One '#' and 1048575 'x' make exactly 1048576 bytes without the newline. As a comment the
    // line claims nothing, so only its length can affect the result.
    const std::string comment = "#" + std::string(bound - 1, 'x');  // the longest line there is
    auto too_long = [](const std::string &list, size_t line) {
        return "zelvohash-scan: " + list + ": line " + std::to_string(line) +
               ", column 1048577: a line longer than 1 MiB: not a list\n";
    };
    struct Long {
        std::string name;
        // May hold a further --check, which is how one case passes two lists.
        std::vector<std::string> args;  // after --check
        std::string list;               // written to "list"
        std::string stdin_path;
        std::string out, err;
        int status;
    };
    // Accepted cases with b's lines after the long one show that reading goes on past it; a
    // carriage return before the newline does not count towards the bound. Refused cases expect no
    // results even for good lines ahead, and status 2 where a failed check gives 1.
    const std::vector<Long> cases = {
        {"a line of 1 MiB",
         {"list"},
         join(f.la) + comment + "\n" + join(f.lb),
         "",
         "roms/a.sfc: OK\nroms/b.bin: OK\n",
         "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"a line of 1 MiB and a carriage return",
         {"list"},
         join(f.la) + comment + "\r\n" + join(f.lb),
         "",
         "roms/a.sfc: OK\nroms/b.bin: OK\n",
         "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"a last line of 1 MiB with no newline",
         {"list"},
         join(f.la) + comment,
         "",
         "roms/a.sfc: OK\n",
         "zelvohash-scan: 1 file checked: 1 OK, 0 FAILED, 0 MISSING\n",
         0},
        {"a byte more",
         {"list"},
         join(f.la) + comment + "x\n" + join(f.lb),
         "",
         "",
         too_long("list", 3),
         2},
        {"a byte more with no newline",
         {"list"},
         join(f.la) + f.lb[0] + comment + "x",
         "",
         "",
         too_long("list", 4),
         2},
        {"megabytes with no newline",
         {"list"},
         join(f.la) + std::string(5 * bound, 'x'),
         "",
         "",
         too_long("list", 3),
         2},
        {"/dev/zero", {"/dev/zero"}, "", "", "", too_long("/dev/zero", 1), 2},
        {"/dev/zero as standard input",
         {"-"},
         "",
         "/dev/zero",
         "",
         too_long("standard input", 1),
         2},
        {"the second of two lists",
         {"list", "--check", "/dev/zero"},
         join(f.la),
         "",
         "",
         too_long("/dev/zero", 1),
         2},
    };
    for (const Long &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        f.write(dir);
        dir.write("list", text_bytes(c.list));
        std::vector<std::string> args = {"--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.stdin_path = c.stdin_path;
        // /dev/zero never ends, so a run that failed to stop at the bound would hang the test
        // without this limit.
        options.timeout_seconds = 30;
        const RunResult r = scan(dir, args, options);
        // Ends the test at once, as the output of a run cut off by the limit is not worth
        // comparing.
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(ScanCheck, AuditNamesNewAndMovedFiles) {
    TempDir dir;
    const Bytes a = random_bytes(1200, 1), old = random_bytes(500, 2), gone = random_bytes(600, 3);
    dir.write("roms/a.sfc", a);
    dir.write("roms/gone.dat", gone);
    dir.write("roms/old.dat", old);
    const RunResult first = scan(dir, {"roms"});
    // The output of this scan becomes the list, so nothing after it means anything if it failed.
    ASSERT_EQ(first.status, 0);
    dir.write("list", text_bytes(first.out));
    fs::remove(dir.path() / "roms/gone.dat");
    // The folder must exist before the rename into it. Renaming keeps the bytes, so the file's
    // hashes still match those listed under the old path, and that makes it MOVED and not NEW.
    fs::create_directory(dir.path() / "roms/sub");
    fs::rename(dir.path() / "roms/old.dat", dir.path() / "roms/sub/renamed.dat");
    dir.write("roms/fresh.bin", random_bytes(800, 4));
    // Files found by the walk come first, in its order; a listed file that was not found follows
    // at the end.
    const std::string out =
        "roms/a.sfc: OK\n"
        "roms/fresh.bin: NEW\n"
        "roms/sub/renamed.dat: MOVED from roms/old.dat\n"
        "roms/gone.dat: MISSING\n";
    // The 3 are the listed files: one OK, one MISSING, one MOVED. The NEW file is counted apart
    // from them.
    const std::string err =
        "zelvohash-scan: 3 files checked: 1 OK, 0 FAILED, 1 MISSING, 1 MOVED, 1 NEW\n";
    // Output must be the same with default options and with a single job. The first element names
    // its type so that the braced list has one to deduce.
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, {"--ignore-missing"}, {"-j", "1"}}) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--check", "list", "roms"});
        const RunResult r = scan(dir, args);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, 1);  // NEW and MOVED are no OK, whatever is ignored
    }
    // Filters choose what the audit looks at; the listed files are checked all the same.
    const RunResult r = scan(dir, {"--check", "list", "--exclude", "*.bin", "./roms/"});
    // A moved file is named as the walk reached it, "./roms/" included, while a listed file keeps
    // the list's spelling. That a.sfc is OK and not NEW shows the two spellings are matched as one
    // path.
    EXPECT_EQ(r.out,
              "roms/a.sfc: OK\n./roms/sub/renamed.dat: MOVED from roms/old.dat\n"
              "roms/gone.dat: MISSING\n");
    // The excluded fresh.bin is no longer counted, so NEW falls to 0 while the counts of listed
    // files stay as before.
    EXPECT_EQ(r.err,
              "zelvohash-scan: 3 files checked: 1 OK, 0 FAILED, 1 MISSING, 1 MOVED, 0 NEW\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
