// Lists that other tools read and write: each output format judged by its
// own reader (md5sum -c, hashdeep -a -k, Python's json.loads), md5sum and
// hashdeep lists made by those tools and checked here, and updates of a list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "archive_fixtures.hpp"
#include "scan_support.hpp"

namespace {

namespace fs = std::filesystem;
using archive_fixtures::Member;

// An archive of the members at `path`, its makings gone, as a collection holds it.
void make_set(const TempDir &dir, const std::string &path, const std::string &format,
              const std::vector<Member> &members) {
    archive_fixtures::make_archive(dir, "made.archive", format, members);
    fs::rename(dir.path() / "made.archive", dir.path() / path);
    fs::remove_all(dir.path() / "made.archive.src");
}

void make_zip(const TempDir &dir, const std::string &path, const std::vector<Member> &members) {
    make_set(dir, path, "zip-deflated", members);
}

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

const std::string wrong = "0123456789abcdef0123456789abcdef";

RunResult tool(const TempDir &dir, const std::string &program,
               const std::vector<std::string> &args) {
    RunOptions options;
    options.program = program;
    return run_in(dir, args, options);
}

// Files whose names each writer has to get right, in walk order (byte order
// of the names), with what each holds.
struct OddFile {
    std::string path;
    Bytes data;
};

std::vector<OddFile> odd_files() {
    std::vector<OddFile> files = {
        {"roms/back\\slash.sfc", random_bytes(1500, 1)},
        {"roms/bad\xff\xfe.lnx", random_bytes(900, 2)},
        {"roms/car\rriage.md", random_bytes(700, 3)},
        {"roms/comma,name \"quoted\".dat", random_bytes(300, 4)},
        {"roms/empty.dat", {}},
        {"roms/new\nline.bin", random_bytes(500, 5)},
        {"roms/tab\there.nes", random_bytes(16 + bank, 6)},
        {"roms/\xc3\xa9t\xc3\xa9.dat", random_bytes(200, 7)},
    };
    put_ines_header(files[6].data, 1);
    return files;
}

const std::vector<Member> set_members = {{"a.nes", random_bytes(16 + bank, 8)},
                                         {"b/c.sfc", random_bytes(600, 9)}};

// Archives beside the odd files, each of set_members, in the formats that
// collections come in.
const std::vector<std::pair<std::string, std::string>> set_archives = {
    {"roms/set.7z", "7z"}, {"roms/set.tar.gz", "tar.gz"}, {"roms/set.zip", "zip-deflated"}};

bool is_set(const std::string &path) {
    return std::any_of(set_archives.begin(), set_archives.end(),
                       [&](const auto &a) { return a.first == path; });
}

void write_all(const TempDir &dir, const std::vector<OddFile> &files) {
    for (const OddFile &f : files) {
        dir.write(f.path, f.data);
    }
}

// The odd files and the archives, by path in walk order: one folder's names
// in byte order.
std::vector<std::string> walk_order(const std::vector<OddFile> &files) {
    std::vector<std::string> paths;
    for (const OddFile &f : files) {
        paths.push_back(f.path);
    }
    for (const auto &a : set_archives) {
        paths.push_back(a.first);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Every object as Python reads it back: the name's bytes in hex (os.fsencode
// undoes the rule for bytes that are not UTF-8), the member's or "-", the
// size and each line.
constexpr const char *json_reader = R"(
import json, os, sys
for raw in open(sys.argv[1], 'rb'):
    o = json.loads(raw.decode('utf-8'))
    assert sorted(o) == ['lines', 'member', 'path', 'size'], o
    assert raw.endswith(b'\n') and b'\n' not in raw[:-1]
    member = '-' if o['member'] is None else os.fsencode(o['member']).hex()
    lines = ','.join(l['label'] + '=' + l['hash'] for l in o['lines'])
    print(os.fsencode(o['path']).hex(), member, o['size'], lines)
)";

std::string json_expected(const std::vector<OddFile> &files) {
    std::string out;
    auto record = [&](const std::string &path, const std::string &member, std::string_view base,
                      const Bytes &data) {
        std::string lines;
        for (const std::string &line : model::lines(base, data)) {
            const size_t colon = line.find(": ");
            const size_t end = line.size() - 1;  // the newline
            lines.append(lines.empty() ? "" : ",").append(line, 0, colon).append("=");
            lines.append(line, colon + 2, end - colon - 2);
        }
        out += archive_fixtures::hex_of(path) + " " +
               (member.empty() ? "-" : archive_fixtures::hex_of(member)) + " " +
               std::to_string(data.size()) + " " + lines + "\n";
    };
    for (const std::string &path : walk_order(files)) {
        if (is_set(path)) {
            for (const Member &m : set_members) {
                record(path, m.name, m.name.substr(m.name.rfind('/') + 1), m.data);
            }
            continue;
        }
        const auto f = std::find_if(files.begin(), files.end(),
                                    [&](const OddFile &o) { return o.path == path; });
        record(path, "", path, f->data);
    }
    return out;
}

// md5sum and hashdeep read files on disk: an archive is listed as the file
// it is, and their checks pass on the tree as it stands. The other forms
// give the members.
TEST(ScanLists, EachFormatIsReadBackByItsOwnTool) {
    const std::vector<OddFile> files = odd_files();
    const std::vector<std::string> paths = walk_order(files);
    struct Case {
        std::string format;
        std::string err;  // the scan's
        std::function<void(const TempDir &, const RunResult &)> judge;
    };
    const std::vector<Case> cases = {
        {"md5sum", "",
         [&](const TempDir &dir, const RunResult &r) {
             // Byte for byte what md5sum itself writes of the same files.
             const RunResult own = tool(dir, "md5sum", paths);
             EXPECT_EQ(r.out, own.out);
             const RunResult c = tool(dir, "md5sum", {"-c", "out"});
             EXPECT_EQ(c.status, 0) << c.out << c.err;
             EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), ptrdiff_t(paths.size()));
             EXPECT_EQ(c.out.find("FAILED"), std::string::npos) << c.out;
         }},
        {"hashdeep",
         "zelvohash-scan: roms/new\\nline.bin: a hashdeep list cannot hold a name with a "
         "newline\n",
         [&](const TempDir &dir, const RunResult &r) {
             // hashdeep cannot list the newline's name either: it audits the rest.
             EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), ptrdiff_t(paths.size() + 2));
             fs::remove(dir.path() / "roms/new\nline.bin");
             const RunResult a = tool(dir, "hashdeep", {"-a", "-k", "out", "-r", "-l", "roms"});
             EXPECT_EQ(a.status, 0) << a.out << a.err;
             EXPECT_EQ(a.out, "hashdeep: Audit passed\n");
         }},
        {"json", "",
         [&](const TempDir &dir, const RunResult &) {
             const RunResult p = tool(dir, "python3", {"-c", json_reader, "out"});
             EXPECT_EQ(p.status, 0) << p.err;
             EXPECT_EQ(p.out, json_expected(files));
             // And by this program's check: every file and member OK, the
             // empty file in no list, as in the scan.
             std::string ok;
             for (const std::string &path : paths) {
                 if (is_set(path)) {
                     ok += path + ": a.nes: OK\n" + path + ": b/c.sfc: OK\n";
                 } else if (path != "roms/empty.dat") {
                     ok += escaped(path) + ": OK\n";
                 }
             }
             RunResult c = scan(dir, {"--check", "out"});
             EXPECT_EQ(c.out, ok);
             EXPECT_EQ(c.status, 0) << c.err;
             // A file changed since fails, and a line that is no such object is malformed.
             dir.write("roms/back\\slash.sfc", random_bytes(100, 99));
             put(dir.path() / "out", slurp(dir.path() / "out") + "{\"path\": \"x\"}\n");
             c = scan(dir, {"--check", "out", "--quiet"});
             EXPECT_EQ(c.out, "roms/back\\\\slash.sfc: FAILED (size, SNES, plain MD5)\n");
             EXPECT_NE(c.err.find("out:" + std::to_string(split_lines(p.out).size() + 1) +
                                  ": malformed line"),
                       std::string::npos)
                 << c.err;
             EXPECT_EQ(c.status, 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        TempDir dir;
        write_all(dir, files);
        for (const auto &[path, format] : set_archives) {
            make_set(dir, path, format, set_members);
        }
        RunOptions options;
        options.stdout_path = (dir.path() / "out").string();
        const RunResult r = scan(dir, {"--format", c.format, "roms"}, options);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.format == "hashdeep" ? 1 : 0);
        RunResult written = r;
        written.out = slurp(dir.path() / "out");
        c.judge(dir, written);
    }
}

TEST(ScanLists, AFormatUnknownOrNotForTheModeIsAUsageError) {
    TempDir dir;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--format", "sha1", "set.zip"},
          {"--format", "json", "--check", "list"},
          {"--format=md5sum", "--update", "list", "."}}) {
        const RunResult r = scan(dir, args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.out, "");
    }
}

// md5sum's and hashdeep's own lists, mixed with this program's, in one check.
TEST(ScanLists, ChecksReadTheListsOfMd5sumAndHashdeep) {
    const std::vector<OddFile> files = odd_files();
    TempDir dir;
    write_all(dir, files);
    make_zip(dir, "roms/set.zip", set_members);
    // md5sum of the first half (the binary marker for one, the --tag form
    // for another), hashdeep of the rest but the name it cannot hold.
    const RunResult m1 = tool(dir, "md5sum", {files[0].path, files[1].path, files[5].path});
    const RunResult m2 = tool(dir, "md5sum", {"-b", files[2].path});
    const RunResult m3 = tool(dir, "md5sum", {"--tag", files[3].path});
    const RunResult h =
        tool(dir, "hashdeep",
             {"-j", "0", "-c", "md5", "-l", files[4].path, files[6].path, files[7].path});
    const RunResult own = scan(dir, {"roms/set.zip"});
    ASSERT_EQ(m1.status + m2.status + m3.status + h.status + own.status, 0) << h.err;
    ASSERT_NE(m1.out.find("\\"), std::string::npos);  // the escaped form is read too

    std::string expected;
    for (const size_t i : std::vector<size_t>{0, 1, 5, 2, 3, 4, 6, 7}) {
        expected += escaped(files[i].path) + ": OK\n";
    }
    expected += "roms/set.zip: a.nes: OK\nroms/set.zip: b/c.sfc: OK\n";
    const std::string list = m1.out + m2.out + m3.out + h.out + own.out;
    put(dir.path() / "list", list);
    RunResult r = scan(dir, {"--check", "list"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "zelvohash-scan: 10 files checked: 10 OK, 0 FAILED, 0 MISSING\n");
    EXPECT_EQ(r.status, 0);

    // Lines of no known form: each named, the forms read said once.
    const size_t lines = static_cast<size_t>(std::count(list.begin(), list.end(), '\n'));
    put(dir.path() / "list", list + "SHA1 (x) = 00\n" + "0123,abc,x\n");
    r = scan(dir, {"--check", "list"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "zelvohash-scan: list:" + std::to_string(lines + 1) + ": malformed line\n" +
                         forms_hint("list") + "zelvohash-scan: list:" + std::to_string(lines + 2) +
                         ": malformed line\nzelvohash-scan: 10 files checked: 10 OK, 0 FAILED, 0 "
                         "MISSING; 2 malformed lines\n");
    EXPECT_EQ(r.status, 1);

    // A claim of md5sum's that the file no longer bears out.
    dir.write(files[0].path, random_bytes(1500, 99));
    dir.write(files[4].path, random_bytes(1, 99));  // hashdeep's empty file
    put(dir.path() / "list", list);
    r = scan(dir, {"--check", "list", "--quiet"});
    EXPECT_EQ(r.out, escaped(files[0].path) + ": FAILED (plain MD5)\n" + escaped(files[4].path) +
                         ": FAILED (size, plain MD5)\n");
    EXPECT_EQ(r.status, 1);
}

// Lists as the tools write them, after a byte order mark that an editor put
// at the start; anywhere else the mark spoils its line.
TEST(ScanLists, ListsOfOtherToolsMayStartWithAByteOrderMark) {
    TempDir dir;
    dir.write("roms/a.dat", random_bytes(700, 1));
    dir.write("roms/b.dat", random_bytes(300, 2));
    const RunResult m = tool(dir, "md5sum", {"roms/a.dat", "roms/b.dat"});
    const RunResult h = tool(dir, "hashdeep", {"-j", "0", "-c", "md5", "-l", "roms/a.dat"});
    ASSERT_EQ(m.status + h.status, 0) << m.err << h.err;
    const std::string bom = "\xEF\xBB\xBF";
    const std::string m2 = split_lines(m.out)[1];
    const std::string both_ok = "roms/a.dat: OK\nroms/b.dat: OK\n";
    const std::string summary_of_2 = "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING\n";
    struct Case {
        std::string name, list, out, err;
        int status;
    };
    const std::vector<Case> cases = {
        {"md5sum's", bom + m.out, both_ok, summary_of_2, 0},
        {"hashdeep's", bom + h.out + m2, both_ok, summary_of_2, 0},
        {"a mark before the second line", split_lines(m.out)[0] + bom + m2, "roms/a.dat: OK\n",
         "zelvohash-scan: list:2: malformed line\n" + forms_hint("list") +
             "zelvohash-scan: 1 file checked: 1 OK, 0 FAILED, 0 MISSING; 1 malformed line\n",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(dir.path() / "list", c.list);
        const RunResult r = scan(dir, {"--check", "list"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// hashdeep matches a file by its size as by its hash: another size fails
// the line, and no file of another size has moved from a listed one.
TEST(ScanLists, HashdeepLinesClaimTheSizeToo) {
    TempDir dir;
    const Bytes a = random_bytes(700, 1);
    dir.write("roms/a.dat", a);
    dir.write("roms/empty.dat", {});
    const std::string md5 = oracle_md5(a);
    const std::string nothing = oracle_md5({});
    const std::string header = "%%%% HASHDEEP-1.0\n%%%% size,md5,filename\n## made by hand\n";
    auto line = [](const std::string &size, const std::string &hash, const std::string &path) {
        return size + "," + hash + "," + path + "\n";
    };
    auto summary = [](const std::string &counts) { return "zelvohash-scan: " + counts + "\n"; };
    struct Case {
        std::string name, list;
        std::vector<std::string> audit;  // paths after the list
        std::string out, err;
        int status;
    };
    const std::vector<Case> cases = {
        {"sizes as they are",
         header + line("700", md5, "roms/a.dat") + line("0", nothing, "roms/empty.dat"),
         {},
         "roms/a.dat: OK\nroms/empty.dat: OK\n",
         summary("2 files checked: 2 OK, 0 FAILED, 0 MISSING"),
         0},
        {"another size",
         header + line("701", md5, "roms/a.dat") + line("5", nothing, "roms/empty.dat"),
         {},
         "roms/a.dat: FAILED (size)\nroms/empty.dat: FAILED (size)\n",
         summary("2 files checked: 0 OK, 2 FAILED, 0 MISSING"),
         1},
        {"another hash, and both",
         header + line("700", wrong, "roms/a.dat") + line("1", wrong, "roms/empty.dat"),
         {},
         "roms/a.dat: FAILED (plain MD5)\nroms/empty.dat: FAILED (size, plain MD5)\n",
         summary("2 files checked: 0 OK, 2 FAILED, 0 MISSING"),
         1},
        {"two sizes for one file, the right one first",
         header + line("700", md5, "roms/a.dat") + line("7000", md5, "./roms//a.dat"),
         {},
         "roms/a.dat: FAILED (size)\n",
         summary("1 file checked: 0 OK, 1 FAILED, 0 MISSING"),
         1},
        {"no size column",
         "%%%% HASHDEEP-1.0\n%%%% md5,filename\n" + md5 + ",roms/a.dat\n",
         {},
         "roms/a.dat: OK\n",
         summary("1 file checked: 1 OK, 0 FAILED, 0 MISSING"),
         0},
        {"the largest size, and one past it",
         header + line("18446744073709551615", md5, "roms/a.dat") +
             line("18446744073709551616", nothing, "roms/empty.dat"),
         {},
         "roms/a.dat: FAILED (size)\n",
         "zelvohash-scan: list:5: malformed line\n" + forms_hint("list") +
             summary("1 file checked: 0 OK, 1 FAILED, 0 MISSING; 1 malformed line"),
         1},
        {"an audit: moved under the listed size",
         header + line("700", md5, "roms/gone.dat"),
         {"roms"},
         "roms/a.dat: MOVED from roms/gone.dat\n",
         summary("1 file checked: 0 OK, 0 FAILED, 0 MISSING, 1 MOVED, 0 NEW"),
         1},
        {"an audit: another size has not moved",
         header + line("699", md5, "roms/gone.dat"),
         {"roms"},
         "roms/a.dat: NEW\nroms/gone.dat: MISSING\n",
         summary("1 file checked: 0 OK, 0 FAILED, 1 MISSING, 0 MOVED, 1 NEW"),
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(dir.path() / "list", c.list);
        std::vector<std::string> args = {"--check", "list"};
        args.insert(args.end(), c.audit.begin(), c.audit.end());
        const RunResult r = scan(dir, args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// A list as an update leaves it: its lines as a fresh scan writes them,
// each file's stamp line ahead of them.
std::string without_stamps(const std::string &list) {
    std::string out;
    for (const std::string &line : split_lines(list)) {
        if (!line.starts_with("#stat ")) {
            out += line;
        }
    }
    return out;
}

void set_mtime(const fs::path &p, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string replace_once(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(ScanLists, AnUpdateReadsOnlyWhatIsNewOrChanged) {
    TempDir dir;
    const Bytes a = random_bytes(1200, 1), b = random_bytes(700, 2), c = random_bytes(300, 3);
    dir.write("roms/a.sfc", a);
    dir.write("roms/b.bin", b);
    dir.write("roms/c.dat", c);
    dir.write("roms/gone.dat", random_bytes(100, 4));
    dir.write("roms/empty.dat", {});
    make_zip(dir, "roms/set.zip", set_members);
    make_zip(dir, "roms/set2.zip", {set_members[0]});
    for (const char *p : {"roms/a.sfc", "roms/b.bin", "roms/c.dat", "roms/gone.dat",
                          "roms/empty.dat", "roms/set.zip", "roms/set2.zip"}) {
        set_mtime(dir.path() / p, 1000000000);
    }
    RunResult r = scan(dir, {"--update", "roms.zelvo", "roms"});
    EXPECT_EQ(r.err,
              "zelvohash-scan: roms.zelvo updated: 0 kept, 0 hashed again, 8 added, 0 "
              "dropped\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string first = slurp(dir.path() / "roms.zelvo");
    EXPECT_EQ(without_stamps(first), scan(dir, {"roms"}).out);
    EXPECT_NE(
        first.find("#stat 1200 1000000000.000000000 roms/a.sfc\n" + scan_lines("roms/a.sfc", a)),
        std::string::npos)
        << first;
    EXPECT_NE(first.find("#stat 0 1000000000.000000000 roms/empty.dat\n"), std::string::npos);

    // Lines of an unchanged file and an unchanged archive's members are kept
    // unread: wrong ones here stay wrong. A line of a file beyond the path
    // walked stays too.
    const std::string a_plain = split_lines(scan_lines("roms/a.sfc", a))[1];
    const std::string member_line = split_lines(scan(dir, {"roms/set.zip"}).out)[0];
    const std::string beyond = list_line(wrong, "plain MD5", "elsewhere/x.dat");
    std::string edited = replace_once(first, a_plain, wrong + a_plain.substr(32));
    edited = beyond + replace_once(edited, member_line, wrong + member_line.substr(32));
    put(dir.path() / "roms.zelvo", edited);

    Bytes b2 = random_bytes(700, 22);  // same size, new time
    dir.write("roms/b.bin", b2);
    set_mtime(dir.path() / "roms/b.bin", 1000000001);
    Bytes c2 = random_bytes(301, 33);  // new size, same time
    dir.write("roms/c.dat", c2);
    set_mtime(dir.path() / "roms/c.dat", 1000000000);
    fs::remove(dir.path() / "roms/gone.dat");
    dir.write("roms/new.dat", random_bytes(50, 5));
    make_zip(dir, "roms/set2.zip", set_members);  // a member more

    r = scan(dir, {"--update", "roms.zelvo", "roms"});
    // Kept: a, empty, set's two members, the line beyond; hashed again: b, c
    // and set2's first member; added: new and set2's second.
    EXPECT_EQ(r.err,
              "zelvohash-scan: roms.zelvo updated: 5 kept, 3 hashed again, 2 added, 1 "
              "dropped\n");
    EXPECT_EQ(r.status, 0);
    const std::string second = slurp(dir.path() / "roms.zelvo");
    std::string fresh = scan(dir, {"roms"}).out;
    fresh = replace_once(fresh, a_plain, wrong + a_plain.substr(32));
    fresh = replace_once(fresh, member_line, wrong + member_line.substr(32));
    EXPECT_EQ(without_stamps(second), beyond + fresh);

    // Today's check reads the new form: the stamps are comments to it.
    r = scan(dir, {"--check", "roms.zelvo", "--quiet"});
    EXPECT_EQ(r.err.find("malformed"), std::string::npos) << r.err;

    // An update with nothing new keeps every line, and the list stays the file it was.
    const std::string before = slurp(dir.path() / "roms.zelvo");
    struct stat was {};
    ASSERT_EQ(stat((dir.path() / "roms.zelvo").c_str(), &was), 0);
    r = scan(dir, {"--update", "roms.zelvo", "roms"});
    struct stat is {};
    ASSERT_EQ(stat((dir.path() / "roms.zelvo").c_str(), &is), 0);
    EXPECT_EQ(is.st_ino, was.st_ino);
    EXPECT_EQ(r.err,
              "zelvohash-scan: roms.zelvo updated: 10 kept, 0 hashed again, 0 added, 0 "
              "dropped\n");
    EXPECT_EQ(slurp(dir.path() / "roms.zelvo"), before);
}

// One file named relatively by one run and absolutely, or by another
// spelling, by the next is one file: its lines are kept, not hashed again
// and added twice.
TEST(ScanLists, AnUpdateKnowsFilesByAnySpellingOfTheirPath) {
    TempDir dir;
    dir.write("roms/a.sfc", random_bytes(1200, 1));
    dir.write("roms/b.dat", random_bytes(100, 2));
    make_zip(dir, "roms/set.zip", set_members);
    RunResult r = scan(dir, {"--update", "roms.zelvo", "roms"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string absolute = (dir.path() / "roms").string();
    for (const std::string &spelling :
         {absolute, std::string("./roms/"), absolute + "/", std::string("roms")}) {
        SCOPED_TRACE(spelling);
        r = scan(dir, {"--update", "roms.zelvo", spelling});
        EXPECT_EQ(r.err,
                  "zelvohash-scan: roms.zelvo updated: 4 kept, 0 hashed again, 0 added, 0 "
                  "dropped\n");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(ScanLists, AnUpdateOfAListOfTheOldFormReadsEveryFileOnce) {
    TempDir dir;
    dir.write("roms/a.sfc", random_bytes(1200, 1));
    dir.write("roms/b.dat", random_bytes(100, 2));
    make_zip(dir, "roms/set.zip", set_members);
    const std::string old = scan(dir, {"roms"}).out;
    put(dir.path() / "roms.zelvo", "# my own notes\n" + old);
    chmod((dir.path() / "roms.zelvo").c_str(), 0640);
    RunResult r = scan(dir, {"--update", "roms.zelvo", "roms"});
    EXPECT_EQ(r.err,
              "zelvohash-scan: roms.zelvo updated: 0 kept, 4 hashed again, 0 added, 0 "
              "dropped\n");
    EXPECT_EQ(r.status, 0);
    const std::string now = slurp(dir.path() / "roms.zelvo");
    EXPECT_EQ(without_stamps(now), "# my own notes\n" + old);
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "roms.zelvo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    r = scan(dir, {"--update", "roms.zelvo", "roms"});
    EXPECT_EQ(r.err,
              "zelvohash-scan: roms.zelvo updated: 4 kept, 0 hashed again, 0 added, 0 "
              "dropped\n");
    EXPECT_EQ(slurp(dir.path() / "roms.zelvo"), now);

    // A list with a line of no known form is left as it was.
    put(dir.path() / "roms.zelvo", now + "junk\n");
    r = scan(dir, {"--update", "roms.zelvo", "roms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(dir.path() / "roms.zelvo"), now + "junk\n");
    EXPECT_NE(r.err.find("roms.zelvo:" + std::to_string(split_lines(now).size() + 1) +
                         ": malformed line\n"),
              std::string::npos)
        << r.err;
}

// Files the filters leave out are never looked at, so an update keeps their
// lines as it keeps those outside every PATH; a PATH that is not there at all
// fails whatever the filters, and the list stays whole.
TEST(ScanLists, AnUpdateWithFiltersKeepsWhatTheyLeaveOut) {
    TempDir dir;
    dir.write("roms/a.sfc", random_bytes(1200, 1));
    dir.write("roms/b.nes", random_bytes(300, 2));
    dir.write("roms/sub/c.lnx", random_bytes(900, 3));
    ASSERT_EQ(scan(dir, {"--update", "roms.zelvo", "roms"}).status, 0);
    const std::string whole = slurp(dir.path() / "roms.zelvo");
    for (const std::vector<std::string> &filter :
         {std::vector<std::string>{"--include", "*.nes"},
          std::vector<std::string>{"--exclude", "sub/"},
          std::vector<std::string>{"--exclude", "*.sfc", "--exclude", "*/sub/*"}}) {
        std::vector<std::string> args = filter;
        args.insert(args.end(), {"--update", "roms.zelvo", "roms"});
        const RunResult r = scan(dir, args);
        EXPECT_EQ(r.status, 0) << filter[1] << r.err;
        EXPECT_EQ(r.err,
                  "zelvohash-scan: roms.zelvo updated: 3 kept, 0 hashed again, 0 added, "
                  "0 dropped\n")
            << filter[1];
        // Those left out come first, as lines outside the PATHs do.
        std::vector<std::string> now = split_lines(slurp(dir.path() / "roms.zelvo"));
        std::vector<std::string> before = split_lines(whole);
        std::sort(now.begin(), now.end());
        std::sort(before.begin(), before.end());
        EXPECT_EQ(now, before) << filter[1];
    }
    const std::string last = slurp(dir.path() / "roms.zelvo");
    const RunResult gone = scan(dir, {"--include", "*.nes", "--update", "roms.zelvo", "nowhere"});
    EXPECT_EQ(gone.status, 1) << gone.err;
    EXPECT_NE(gone.err.find("nowhere: No such file or directory"), std::string::npos) << gone.err;
    EXPECT_EQ(slurp(dir.path() / "roms.zelvo"), last);
}

// Killed while it hashes, an update leaves the old list whole; the next one
// takes neither the list nor what the killed one left for files of the
// collection.
TEST(ScanLists, AnUpdateKilledMidwayLeavesTheOldListWhole) {
    TempDir dir;
    dir.write("roms/small.dat", random_bytes(100, 1));
    for (int i = 0; i < 3; i++) {
        const fs::path big = dir.path() / ("roms/big" + std::to_string(i) + ".dat");
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{2} << 30), 0);  // sparse: nothing to read from the disk
        close(fd);
    }
    const std::string old = "# the old list\n" + scan_lines("roms/small.dat", random_bytes(100, 1));
    put(dir.path() / "roms/list.zelvo", old);
    bool killed = false;
    RunOptions options;
    options.started = [&](pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!killed && std::chrono::steady_clock::now() < deadline) {
            for (const auto &entry : fs::directory_iterator(dir.path() / "roms")) {
                if (entry.path().filename().string().starts_with(".list.zelvo.update-")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    killed = kill(pid, SIGKILL) == 0;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const RunResult r = scan(dir, {"-j", "1", "--update", "roms/list.zelvo", "roms"}, options);
    ASSERT_TRUE(killed);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(slurp(dir.path() / "roms/list.zelvo"), old);

    for (int i = 0; i < 3; i++) {
        fs::remove(dir.path() / ("roms/big" + std::to_string(i) + ".dat"));
    }
    const RunResult again = scan(dir, {"--update", "roms/list.zelvo", "roms"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(without_stamps(slurp(dir.path() / "roms/list.zelvo")), old);
}

// The "DONE/TOTAL files" of each progress line shown.
std::vector<std::pair<uint64_t, uint64_t>> progress_counts(const std::string &shown) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
        uint64_t done = 0;
        uint64_t total = 0;
        int end = 0;
        if (sscanf(shown.c_str() + at + 1, "%" SCNu64 "/%" SCNu64 " files, %n", &done, &total,
                   &end) == 2 &&
            end != 0) {
            out.emplace_back(done, total);
        }
    }
    return out;
}

// Stopped by a signal, an update writes the list with what it hashed until
// then and the old lines of each file it did not reach, leaves no temporary
// and ends as the signal would have. Its progress counts, from the first
// line, the files to hash and no others.
TEST(ScanLists, AnUpdateStoppedBySignalKeepsWhatItHashed) {
    TempDir dir;
    const size_t count = 3000, unchanged = 500;
    for (size_t i = 0; i < count; i++) {
        // One in three an SNES image, padded to 8 MiB: enough work to stop midway.
        const std::string name =
            "roms/f" + std::to_string(10000 + i) + (i % 3 == 0 ? ".sfc" : ".dat");
        dir.write(name, random_bytes(8192, static_cast<uint32_t>(i)));
        set_mtime(dir.path() / name, 1000000000);
    }
    ASSERT_EQ(scan(dir, {"--update", "roms.zelvo", "roms"}).status, 0);
    // The same bytes at a new time: all but the first files are read again.
    for (size_t i = unchanged; i < count; i++) {
        set_mtime(
            dir.path() / ("roms/f" + std::to_string(10000 + i) + (i % 3 == 0 ? ".sfc" : ".dat")),
            1000000001);
    }
    const uint64_t to_hash = count - unchanged;

    const Terminal terminal;
    std::string shown;
    std::atomic<bool> ended{false};
    uint64_t done_when_sent = 0;
    std::thread watcher;
    RunOptions options;
    options.stderr_path = terminal.path();
    options.started = [&](pid_t pid) {
        watcher = std::thread([&, pid] {
            while (!ended) {
                const bool any = terminal.read_into(shown);
                const auto counts = progress_counts(shown);
                if (done_when_sent == 0 && !counts.empty() && counts.back().first >= to_hash / 5) {
                    done_when_sent = counts.back().first;
                    (void)kill(pid, SIGINT);
                }
                if (!any) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    };
    const RunResult r = scan(dir, {"-j", "1", "--update", "roms.zelvo", "roms"}, options);
    ended = true;
    watcher.join();
    terminal.read_into(shown);
    ASSERT_NE(done_when_sent, 0u) << shown;
    EXPECT_EQ(r.status, -1);  // ended by the signal
    for (const auto &[done, total] : progress_counts(shown)) {
        EXPECT_EQ(total, to_hash) << done;
    }
    for (const auto &entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".roms.zelvo.update-"));
    }

    // "K kept, H hashed again, 0 added, 0 dropped; U not reached keep their lines"
    const std::string head = "roms.zelvo updated in part, stopped by a signal: ";
    const size_t at = shown.find(head);
    ASSERT_NE(at, std::string::npos) << shown;
    uint64_t kept = 0, again = 0, unreached = 0;
    ASSERT_EQ(sscanf(shown.c_str() + at + head.size(),
                     "%" SCNu64 " kept, %" SCNu64 " hashed again, 0 added, 0 dropped; %" SCNu64
                     " not reached keep their lines",
                     &kept, &again, &unreached),
              3)
        << shown;
    EXPECT_EQ(kept, unchanged);
    EXPECT_EQ(again + unreached, to_hash);
    EXPECT_GE(again, done_when_sent / 2);  // the hashes made are kept, give or take those in flight
    EXPECT_GT(unreached, 0u);

    // Every file is in the list, each line true, and what was hashed is kept.
    RunResult c = scan(dir, {"--check", "roms.zelvo", "roms"});
    EXPECT_EQ(c.err,
              "zelvohash-scan: 3000 files checked: 3000 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW\n");
    EXPECT_EQ(c.status, 0);
    c = scan(dir, {"--update", "roms.zelvo", "roms"});
    EXPECT_EQ(c.err, "zelvohash-scan: roms.zelvo updated: " + std::to_string(kept + again) +
                         " kept, " + std::to_string(unreached) +
                         " hashed again, 0 added, 0 dropped\n");
    EXPECT_EQ(c.status, 0);
}

}  // namespace
