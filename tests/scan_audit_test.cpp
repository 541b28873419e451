// Audits of collections as collectors keep them: the list inside the tree,
// files that give no line, one file named several ways, files that cannot be
// read, filters that leave out folders, and whatever a scan writes read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>

#include "archive_fixtures.hpp"
#include "scan_support.hpp"

namespace {

using namespace archive_fixtures;

// Runs the scanner as an unprivileged user when the tests run as root, who reads everything.
RunResult scan_unprivileged(const TempDir &dir, const std::vector<std::string> &args) {
    RunOptions options;
    options.cwd = dir.path();
    // This goes to run_program directly and not through scan, so the working folder and the
    // program have to be set here; without the folder, relative arguments such as "list" would not
    // point into the test's tree.
    options.program = scan_program_path();
    // Mode 0 denies even a file's owner, so an ordinary user needs no switch. Root is let past the
    // mode bits, and the tests that expect "Permission denied" would fail.
    if (geteuid() == 0) {
        options.as_nobody = true;  // with copies of the programs, wherever the checkout is
    }
    return run_program(args, options);
}

// Callers compare this with the whole of stderr, prefix and newline included, so a stray warning
// fails a test as surely as a wrong count does.
std::string summary(const std::string &counts) { return "zelvohash-scan: " + counts + "\n"; }

// A small collection: images loose and in a zip, an empty file, an empty
// member, a link to an image, and folders a collector may leave out.
struct Collection {
    // The bytes stay in the object so that a test can work out the expected lines from the same
    // data that was written to disk.
    Bytes a = rom_bytes(1200, 1), b = rom_bytes(900, 2), bios = rom_bytes(300, 3);
    Bytes nes = nes_image(false);

    explicit Collection(const TempDir &dir) {
        dir.write("roms/a.sfc", a);
        dir.write("roms/empty.sfc", {});
        dir.write("roms/Europe/b.md", b);
        dir.write("roms/BIOS/bios.bin", bios);
        make_archive(dir, "roms/set.zip", "zip-deflated", {{"g.nes", nes}, {"none.nes", {}}});
        // make_archive leaves its sources beside the archive; left there, the walk would find them
        // as further loose files.
        fs::remove_all(dir.path() / "roms/set.zip.src");
        // A link's target is resolved from the folder that holds the link, so the bare name leads
        // to roms/a.sfc.
        fs::create_symlink("a.sfc", dir.path() / "roms/link.sfc");
    }
};

TEST(ScanAudit, AnUnchangedTreePassesItsAudit) {
    TempDir dir;
    const Collection c(dir);
    fs::create_symlink("roms", dir.path() / "linked");
    // The list is kept inside the tree it describes, and the scan skips it.
    RunOptions to_list;
    to_list.stdout_path = (dir.path() / "roms/list.zelvo").string();
    ASSERT_EQ(scan(dir, {"roms"}, to_list).status, 0);
    // Five entries in walk order, upper-case names before lower-case ones. The empty file and the
    // empty member gave no line when listed, so they are absent here, and the audits below must
    // not call them NEW either. The link counts as a file of its own.
    const std::string results =
        "roms/BIOS/bios.bin: OK\nroms/Europe/b.md: OK\nroms/a.sfc: OK\nroms/link.sfc: OK\n"
        "roms/set.zip: g.nes: OK\n";
    const std::string root = dir.path().string();
    // Without a path after the list the run is a check, and its summary ends at MISSING. A path
    // makes it an audit, which adds MOVED and NEW. In the last row the filter drops the Europe
    // line from the list as well as from the walk, so the count falls from 5 to 4 and nothing is
    // MISSING.
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"--check", "roms/list.zelvo"},
         results,
         summary("5 files checked: 5 OK, 0 FAILED, 0 MISSING")},
        {{"--check", "roms/list.zelvo", "roms"},
         results,
         summary("5 files checked: 5 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW")},
        {{"-j", "1", "--check", "roms/list.zelvo", "./roms//"},
         results,
         summary("5 files checked: 5 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW")},
        // The same files reached another way are the files listed, not new ones.
        {{"--check", "roms/list.zelvo", root + "/roms"},
         results,
         summary("5 files checked: 5 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW")},
        {{"--check", "roms/list.zelvo", "linked/"},
         results,
         summary("5 files checked: 5 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW")},
        {{"--check", "roms/list.zelvo", "--exclude", "Europe/", "roms"},
         "roms/BIOS/bios.bin: OK\nroms/a.sfc: OK\nroms/link.sfc: OK\nroms/set.zip: g.nes: OK\n",
         summary("4 files checked: 4 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args.back());
        const RunResult r = scan(dir, k.args);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
        EXPECT_EQ(r.status, 0);
    }
    // A file that gave lines when listed and gives none now has changed.
    dir.write("roms/a.sfc", {});
    // roms/link.sfc reads the same bytes and is now empty too; the filter keeps the expected
    // output to the one file.
    const RunResult r = scan(dir, {"--check", "roms/list.zelvo", "--include", "a.sfc", "roms"});
    // The list holds two lines for this name, one for each label. With nothing left to hash
    // neither claim can hold, so both labels are given.
    EXPECT_EQ(r.out, "roms/a.sfc: FAILED (SNES, plain MD5)\n");
    EXPECT_EQ(r.status, 1);
}

TEST(ScanAudit, OneFileSpelledManyWaysIsOneEntry) {
    TempDir dir;
    const Bytes a = rom_bytes(1000, 4);
    dir.write("roms/a.sfc", a);
    fs::create_symlink("roms", dir.path() / "via");
    const std::string abs = dir.path().string() + "/roms/a.sfc";
    // Three lists for the same bytes that differ only in the path they give. They are built by the
    // test's own model and not by a scan, so each spelling can be chosen freely.
    const std::string relative = scan_lines("roms/a.sfc", a);
    const std::string absolute = scan_lines(abs, a);
    const std::string linked = scan_lines("via/a.sfc", a);
    // One summary serves every case, the one with three spellings included: counting names instead
    // of files would give 3 there, and failing to link list and walk would give a NEW.
    const std::string one = summary("1 file checked: 1 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW");
    struct Case {
        // The result is printed under the list's spelling, not the audited one. Where the list has
        // several, the first wins: the last case audits "via" and still expects roms/a.sfc.
        std::string name, list, audited, out;
    } cases[] = {
        {"relative, audited absolute", relative, dir.path().string() + "/roms", "roms/a.sfc: OK\n"},
        {"absolute, audited relative", absolute, "roms", escaped(abs) + ": OK\n"},
        {"through a linked folder", linked, "roms", "via/a.sfc: OK\n"},
        {"listed three ways", relative + absolute + linked, "via", "roms/a.sfc: OK\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list lies beside roms and not in it, so the audited walk does not meet it.
        dir.write("list", text_bytes(c.list));
        const RunResult r = scan(dir, {"--check", "list", c.audited});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, one);
        EXPECT_EQ(r.status, 0);
    }
    // A member is its archive's, however the archive is named.
    make_archive(dir, "roms/set.zip", "zip-stored", {{"m.sfc", a}});
    fs::remove_all(dir.path() / "roms/set.zip.src");
    const RunResult members = scan(dir, {"roms/set.zip"});
    dir.write("list", text_bytes(members.out));
    // The walk reaches the archive twice, through the link and by its absolute path, yet one
    // result is expected. The filter is needed because roms/a.sfc is not in this list and would be
    // NEW.
    const RunResult archived =
        scan(dir, {"--check", "list", "--exclude", "a.sfc", "via", dir.path().string() + "/roms"});
    EXPECT_EQ(archived.out, "roms/set.zip: m.sfc: OK\n");
    EXPECT_EQ(archived.status, 0);
    // The next list does not name the archive, so leaving it in place would add a NEW line and
    // status 1.
    fs::remove(dir.path() / "roms/set.zip");
    // A link under another name is hashed under its own: the name chooses the methods.
    fs::create_symlink("a.sfc", dir.path() / "roms/a.bin");
    // Both names lead to the same bytes, but here they stay two entries, unlike the spellings
    // above, which end in the same file name.
    dir.write("list", text_bytes(relative + scan_lines("roms/a.bin", a)));
    const RunResult named = scan(dir, {"--check", "list", "roms"});
    EXPECT_EQ(named.out, "roms/a.sfc: OK\nroms/a.bin: OK\n");
    EXPECT_EQ(named.status, 0);
    // The claims of all the spellings are checked against one hashing.
    dir.write("list", text_bytes(relative + list_line(std::string(32, '0'), "plain MD5", abs)));
    const RunResult r = scan(dir, {"--check", "list"});
    EXPECT_EQ(r.out, "roms/a.sfc: FAILED (plain MD5)\n");
    EXPECT_EQ(r.status, 1);
}

// The last progress line drawn: files done of the total, and the work.
std::string last_progress(const TempDir &dir, const std::vector<std::string> &args) {
    // The scanner gets a pseudo-terminal as its stderr, and what it draws there is read back from
    // the master side. O_NOCTTY keeps the terminal from becoming the controlling one of the test
    // process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Holding the terminal's other side open here means that the scanner's exit is not its last
    // close, which on some systems would end the session before the output is read.
    const int keep = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    RunOptions options;
    options.stderr_path = terminal;
    (void)scan(dir, args, options);
    std::string shown;
    char buffer[4096];
    (void)fcntl(master, F_SETFL, O_NONBLOCK);
    // The scanner has finished by now, so the buffered output is complete. As this process still
    // holds the other side open, no end of file would come, and a blocking read would hang once
    // the buffer is drained; a non-blocking one returns -1 and ends the loop.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
        shown.append(buffer, static_cast<size_t>(n));
    }
    close(keep);
    close(master);
    // Each drawing begins with a carriage return and overwrites the one before, so the last "
    // left" marks the last full drawing and the nearest '\r' before it marks its start. With '\r'
    // at 30 and " left" at 60, the result is the 29 characters from 31 to 59. If either is not
    // found, the whole output is returned for the failure message.
    const size_t end = shown.rfind(" left");
    const size_t start = end == std::string::npos ? end : shown.rfind('\r', end);
    return start == std::string::npos ? shown : shown.substr(start + 1, end - start - 1);
}

TEST(ScanAudit, ProgressOfChecksAndAuditsReachesItsTotal) {
    TempDir dir;
    const Collection c(dir);
    RunOptions to_list;
    to_list.stdout_path = (dir.path() / "list").string();
    ASSERT_EQ(scan(dir, {"roms"}, to_list).status, 0);
    // Written after the list, so the two runs have different work: the audit also walks onto a
    // file that no line names, and its total must still be reached.
    dir.write("roms/new.sfc", rom_bytes(5000, 9));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--check", "list"}, {"--check", "list", "roms"}}) {
        SCOPED_TRACE(args.size());
        const std::string shown = last_progress(dir, args);
        // "N/N files, W of W, ..."
        const size_t slash = shown.find('/'), files = shown.find(" files, ");
        const size_t of = shown.find(" of "), comma = shown.find(", ", of);
        // A search that starts at npos finds nothing, so this one assertion also covers a line
        // with no " of ".
        ASSERT_NE(comma, std::string::npos) << shown;
        EXPECT_EQ(shown.substr(0, slash), shown.substr(slash + 1, files - slash - 1)) << shown;
        EXPECT_EQ(shown.substr(files + 8, of - files - 8), shown.substr(of + 4, comma - of - 4))
            << shown;
    }
}

TEST(ScanAudit, AFileThatCannotBeReadIsNotAChangedOne) {
    TempDir dir;
    const Collection c(dir);
    const RunResult listed = scan(dir, {"roms"});
    ASSERT_EQ(listed.status, 0);
    dir.write("list", text_bytes(listed.out));
    // The link opens this same file, so taking away its mode makes two entries unreadable.
    chmod((dir.path() / "roms/a.sfc").c_str(), 0);
    chmod((dir.path() / "roms/set.zip").c_str(), 0);
    const std::string unreadable =
        "roms/a.sfc: FAILED open or read\nroms/link.sfc: FAILED open or read\n"
        "roms/set.zip: g.nes: FAILED open or read\n";
    // The errors name what could not be opened, which for a member is its archive, while the
    // results on stdout name the member from the list.
    const std::string err =
        "zelvohash-scan: roms/a.sfc: Permission denied\n"
        "zelvohash-scan: roms/link.sfc: Permission denied\n"
        "zelvohash-scan: roms/set.zip: Permission denied\n";
    const RunResult plain = scan_unprivileged(dir, {"--check", "list"});
    EXPECT_EQ(plain.out, "roms/BIOS/bios.bin: OK\nroms/Europe/b.md: OK\n" + unreadable);
    EXPECT_EQ(plain.err,
              err + summary("5 files checked: 2 OK, 0 FAILED, 0 MISSING, 3 could not be read"));
    EXPECT_EQ(plain.status, 1);
    // Quiet drops the OK lines and keeps the rest; --status prints no results, which leaves the
    // exit status to tell the outcome.
    const RunResult quiet = scan_unprivileged(dir, {"--quiet", "--check", "list"});
    EXPECT_EQ(quiet.out, unreadable);
    EXPECT_EQ(quiet.status, 1);
    const RunResult status = scan_unprivileged(dir, {"--status", "--check", "list"});
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.status, 1);
}

TEST(ScanAudit, FiltersDecideBeforeAnythingIsLookedAt) {
    TempDir dir;
    const Collection c(dir);
    // Rows that expect success must filter this link out by name, and their empty stderr shows
    // that it was not followed first.
    fs::create_symlink("nowhere.sfc", dir.path() / "roms/dangling.sfc");
    // Entered, this folder would fail the run: the unprivileged user cannot read it.
    dir.write("roms/Europe/closed/x.sfc", rom_bytes(10, 5));
    chmod((dir.path() / "roms/Europe/closed").c_str(), 0);
    const std::string a = scan_lines("roms/a.sfc", c.a);
    const std::string b = scan_lines("roms/Europe/b.md", c.b);
    const std::string bios = scan_lines("roms/BIOS/bios.bin", c.bios);
    const std::string link = scan_lines("roms/link.sfc", c.a);
    // A hash line separates archive and member with a tab, unlike the ": " used in check results.
    const std::string g = "roms/set.zip\tg.nes";
    struct Case {
        std::vector<std::string> filters;
        std::string out;  // the files, by their lines
    } cases[] = {
        {{"--exclude", "dangling.sfc", "--exclude", "Europe/"}, bios + a + link},
        {{"--exclude", "dangling.sfc", "--exclude", "Europe/*"}, bios + a + link},
        {{"--exclude", "dangling.sfc", "--exclude", "*/Europe"}, bios + a + link},
        {{"--exclude", "*.sfc", "--exclude", "*/BIOS/*", "--exclude", "*/closed/"}, b},
        {{"--include", "*.md", "--exclude", "closed/"}, ""},  // closed/ is not right below roms
        {{"--include", "*.md", "--exclude", "Europe/closed/"}, b},
        {{"--include", "BIOS/*", "--exclude", "*/closed"}, bios},
    };
    for (const Case &k : cases) {
        std::string shown;
        for (const std::string &f : k.filters) {
            shown += f + " ";
        }
        SCOPED_TRACE(shown);
        // The walk runs through scan_unprivileged because root could enter the closed folder, and
        // then the row that expects a refusal would pass through it unnoticed.
        std::vector<std::string> args = k.filters;
        args.push_back("roms");
        const RunResult r = scan_unprivileged(dir, args);
        // An empty expectation marks the row whose filter does not reach the closed folder, which
        // must therefore fail.
        if (k.out.empty()) {
            EXPECT_EQ(r.status, 1);  // the closed folder was entered
            EXPECT_NE(r.err.find("roms/Europe/closed: Permission denied"), std::string::npos);
            continue;
        }
        std::string files;
        // The archive member's lines are dropped, so the rows above speak for loose files alone;
        // the checks further down cover how filters treat the archive and its member.
        for (const std::string &line : split_lines(r.out)) {
            if (line.find(g) == std::string::npos) {
                files += line;
            }
        }
        EXPECT_EQ(files, k.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // In a check the filters choose the list's lines; in an audit, the walked files too.
    RunOptions to_list;
    to_list.stdout_path = (dir.path() / "list").string();
    // From here the scans run as the test's own user, who needs access to list the folder; its
    // x.sfc therefore enters the list.
    chmod((dir.path() / "roms/Europe/closed").c_str(), 0755);
    ASSERT_EQ(scan(dir, {"--exclude", "dangling.sfc", "roms"}, to_list).status, 0);
    // Both files appear after the list is written, so an audit whose filters let them through
    // reports them NEW and ends with status 1, while a plain check says nothing of them.
    dir.write("roms/BIOS/new.bin", rom_bytes(100, 6));
    dir.write("roms/Europe/new.md", rom_bytes(100, 7));
    struct Check {
        std::vector<std::string> args;
        std::string out;
        int status;
    } checks[] = {
        {{"--include", "*.md"}, "roms/Europe/b.md: OK\n", 0},
        {{"--exclude", "*/BIOS/*", "--exclude", "*.sfc", "--exclude", "Europe/"},
         "roms/set.zip: g.nes: OK\n",
         0},
        {{"--include", "*.nes"}, "roms/set.zip: g.nes: OK\n", 0},
        {{"--exclude", "set.zip", "--include", "*.md", "roms"},
         "roms/Europe/b.md: OK\nroms/Europe/new.md: NEW\n",
         1},
        {{"--exclude", "Europe/", "--exclude", "dangling.sfc", "--exclude", "*.zip", "roms"},
         "roms/BIOS/bios.bin: OK\nroms/a.sfc: OK\nroms/link.sfc: OK\nroms/BIOS/new.bin: NEW\n",
         1},
        {{"--exclude", "*/BIOS", "--exclude", "*.sfc", "--exclude", "*.md", "roms"},
         "roms/set.zip: g.nes: OK\n",
         0},
    };
    for (const Check &k : checks) {
        SCOPED_TRACE(k.args.front() + " " + k.args[1]);
        std::vector<std::string> args = {"--check", "list"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const RunResult r = scan(dir, args);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.status, k.status);
    }
}

TEST(ScanAudit, SeveralListsAreTakenTogether) {
    TempDir dir;
    const Bytes a = rom_bytes(1000, 1), b = rom_bytes(800, 2);
    dir.write("roms/a.sfc", a);
    dir.write("roms/b.bin", b);
    dir.write("one", text_bytes(scan_lines("roms/a.sfc", a)));
    // Written by hand: upper-case digits and no newline after the last line.
    std::string two = scan_line_list("roms/b.bin", b)[1];
    // A list line opens with its 32 hex digits, so changing positions 0 to 31 leaves the label and
    // the name as they were.
    for (size_t i = 0; i < 32; i++) {
        two[i] = static_cast<char>(toupper(two[i]));
    }
    two.pop_back();
    dir.write("two", text_bytes(two));
    // Each list names one of the two files. Taken one at a time, either would leave the other's
    // file NEW, so 0 NEW shows that they were joined. Both ways of giving the option's value are
    // used.
    const RunResult r = scan(dir, {"--check", "one", "--check=two", "roms"});
    EXPECT_EQ(r.out, "roms/a.sfc: OK\nroms/b.bin: OK\n");
    EXPECT_EQ(r.err, summary("2 files checked: 2 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW"));
    EXPECT_EQ(r.status, 0);
    // A folder given as a list says so once; the other list is still checked.
    const RunResult folder = scan(dir, {"--check", "roms", "--check", "one"});
    EXPECT_EQ(folder.out, "roms/a.sfc: OK\n");
    EXPECT_EQ(folder.err, "zelvohash-scan: roms: a folder, not a list\n" +
                              summary("1 file checked: 1 OK, 0 FAILED, 0 MISSING"));
    EXPECT_EQ(folder.status, 1);
}

std::string reversed(const std::string &text) {
    std::vector<std::string> lines = split_lines(text);
    std::string out;
    // split_lines leaves each newline on its line, so joining them needs no separator.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        out += *it;
    }
    return out;
}

// What the scan writes, the check reads back OK, whatever the order of the lines.
void expect_read_back(const TempDir &dir, const std::vector<std::string> &paths, size_t files) {
    // `files` counts entries and not lines: a name with two labels, or two members under one name,
    // still adds one.
    const RunResult listed = scan(dir, paths);
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Reversal also swaps the lines of two members that share a name, so a reader that pairs
    // claims with members by position would fail on one of the two passes.
    for (const std::string &list : {listed.out, reversed(listed.out)}) {
        dir.write("list", text_bytes(list));
        std::vector<std::string> audit = {"--check", "list"};
        const RunResult check = scan(dir, audit);
        EXPECT_EQ(check.err,
                  summary(std::to_string(files) + (files == 1 ? " file" : " files") +
                          " checked: " + std::to_string(files) + " OK, 0 FAILED, 0 MISSING"));
        EXPECT_EQ(check.status, 0);
        // The paths are added after the plain check has run, which turns the same arguments into
        // an audit.
        audit.insert(audit.end(), paths.begin(), paths.end());
        const RunResult audited = scan(dir, audit);
        EXPECT_EQ(audited.status, 0) << audited.out;
    }
}

TEST(ScanAudit, WhatAScanWritesACheckReadsBack) {
    {
        SCOPED_TRACE("a tree deeper than PATH_MAX");
        TempDir dir;
        std::string path = "deep";
        fs::create_directory(dir.path() / path);
        int fd = open((dir.path() / path).c_str(), O_RDONLY | O_DIRECTORY);
        // A path this long cannot be passed to the system whole, so each folder is made and opened
        // relative to its parent's descriptor. Each round adds 201 characters to the first 4: with
        // a PATH_MAX of 4096, 20 rounds give 4024 and the 21st ends the loop at 4225.
        while (path.size() <= PATH_MAX) {
            const std::string name(200, 'd');
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
            const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            // The child is already open, so the parent can go and the descent holds one descriptor
            // at a time.
            close(fd);
            fd = next;
            path += "/" + name;
        }
        const int file = openat(fd, "x.sfc", O_WRONLY | O_CREAT, 0644);
        // The file must not be empty, as an empty one gives no line to read back.
        ASSERT_EQ(write(file, "abc", 3), 3);
        close(file);
        close(fd);
        expect_read_back(dir, {"deep"}, 1);
    }
    {
        SCOPED_TRACE("a member's name of 70,000 bytes, and two members of one name");
        TempDir dir;
        make_archive(dir, "set.tar", "tar",
                     {{std::string(70000, 'n') + ".sfc", rom_bytes(100, 1), false, false},
                      {"same.nes", rom_bytes(200, 2)},
                      {"same.nes", rom_bytes(300, 3)}});
        fs::remove_all(dir.path() / "set.tar.src");
        const RunResult listed = scan(dir, {"set.tar"});
        EXPECT_EQ(split_lines(listed.out).size(), 4u);  // SNES and plain MD5, and two plain MD5
        // Four lines but two entries: the long name has two labels, and the two members called
        // same.nes count as one.
        expect_read_back(dir, {"set.tar"}, 2);
    }
    {
        SCOPED_TRACE("a file's name that holds \": \", beside a member of that name");
        TempDir dir;
        make_archive(dir, "a.zip", "zip-stored", {{"m.sfc", rom_bytes(100, 5)}});
        fs::remove_all(dir.path() / "a.zip.src");
        dir.write("a.zip: m.sfc", rom_bytes(100, 6));
        dir.write("b\\: c.sfc", rom_bytes(100, 7));
        const RunResult listed = scan(dir, {"a.zip", "a.zip: m.sfc", "b\\: c.sfc"});
        dir.write("list", text_bytes(listed.out));
        const RunResult r = scan(dir, {"--check", "list"});
        // A bare ": " separates archive and member, so a colon that belongs to a file's name is
        // written "\:" and a backslash is doubled. The file b\: c.sfc thus appears as b\\\: c.sfc,
        // and the first two results can be told apart.
        EXPECT_EQ(r.out, "a.zip: m.sfc: OK\na.zip\\: m.sfc: OK\nb\\\\\\: c.sfc: OK\n");
        expect_read_back(dir, {"a.zip", "a.zip: m.sfc", "b\\: c.sfc"}, 3);
    }
    {
        SCOPED_TRACE("a trailing slash names no file");
        TempDir dir;
        const Bytes x = rom_bytes(100, 4);
        dir.write("tree/x.sfc", x);
        const std::string good = scan_lines("tree/x.sfc", x);
        const std::string slashed = scan_lines("tree/x.sfc/", x);
        // The slashed name claims the right hashes but cannot be opened as a file. Both orders are
        // tried, since merging the two spellings could let whichever came first decide for the
        // other.
        for (const std::string &list : {good + slashed, slashed + good}) {
            dir.write("list", text_bytes(list));
            const RunResult r = scan(dir, {"--check", "list"});
            EXPECT_NE(r.out.find("tree/x.sfc: OK\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("tree/x.sfc/: MISSING\n"), std::string::npos) << r.out;
        }
    }
}

}  // namespace

// A listed link under another name does not vouch for its target, whose name
// chooses other methods: an audit still finds the target NEW.
TEST(ScanAudit, ALinkListedUnderAnotherNameLeavesItsTargetNew) {
    const TempDir dir;
    dir.write("roms/a.nes", nes_image(false));
    dir.write("roms/b.sfc", rom_bytes(900, 2));
    fs::create_symlink("a.nes", dir.path() / "roms/link.bin");
    // The link and b.sfc are scanned by name, so the list never mentions a.nes although the link's
    // hashes come from its bytes.
    const std::string list = scan(dir, {"roms/link.bin", "roms/b.sfc"}).out;
    dir.write("list", {reinterpret_cast<const uint8_t *>(list.data()), list.size()});
    const RunResult r = scan(dir, {"--check", "list", "roms"});
    EXPECT_EQ(r.out, "roms/link.bin: OK\nroms/b.sfc: OK\nroms/a.nes: NEW\n");
    // The NEW file is not part of the "2 files checked", which counts entries of the list; it
    // alone turns the status to 1.
    EXPECT_EQ(r.err, summary("2 files checked: 2 OK, 0 FAILED, 0 MISSING, 0 MOVED, 1 NEW"));
    EXPECT_EQ(r.status, 1);
}
