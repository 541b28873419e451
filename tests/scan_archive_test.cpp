// zelvohash-scan over archives: each member's lines are those of the image
// unpacked under its own name, damage is named and never hashed, checks and
// audits treat members like files, and memory stays flat whatever a member's
// size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "archive_fixtures.hpp"
#include "engine/kernels.hpp"
#include "scan_support.hpp"

namespace {

using namespace archive_fixtures;

// The scan's lines for a member, from the model of zelvohash's lines for
// the image unpacked under the member's base name.
std::string member_lines(const std::string &archive, const std::string &member, const Bytes &data) {
    const std::string base = member.substr(member.rfind('/') + 1);
    std::string out;
    for (const std::string &line : model::lines(base, data)) {
        const size_t colon = line.find(": ");
        out += line.substr(colon + 2, 32) + "\t" + line.substr(0, colon) + "\t" + escaped(archive) +
               "\t" + escaped(member) + "\n";
    }
    return out;
}

// An archive at `dest` under the folder, made apart so that its sources
// stay out of the scan.
fs::path archive_at(const TempDir &dir, const std::string &dest, const std::string &format,
                    const std::vector<Member> &members) {
    const fs::path made =
        make_archive(dir, "made/" + fs::path(dest).filename().string(), format, members);
    fs::create_directories((dir.path() / dest).parent_path());
    fs::rename(made, dir.path() / dest);
    return dir.path() / dest;
}

std::string archive_lines(const std::string &archive, const std::vector<Member> &members) {
    std::string out;
    for (const Member &m : members) {
        if (!m.folder) {
            out += member_lines(archive, m.name, m.data);
        }
    }
    return out;
}

std::vector<Member> every_kind(const TempDir &dir) {
    Bytes lnx = rom_bytes(64 + 1500, 3);
    std::copy_n("LYNX", 4, lnx.begin());
    const Bytes inner =
        read_file(make_archive(dir, "inner.zip", "zip-deflated", {{"in.sfc", rom_bytes(300, 7)}}));
    return {
        {"short.sfc", rom_bytes(1000, 1)},
        {"games", {}, true},
        {"games/sonic.md", rom_bytes(3000, 2)},
        {"games/game.lnx", lnx},
        {"games/plain.nes", nes_image(false)},
        {"games/trainer.nes", nes_image(true)},
        {"empty.sfc", {}},
        {"odd\tname\n\xff\xfe.sfc", rom_bytes(500, 4), false, false},
        {"inner.zip", inner},  // hashed as a file: one level only
    };
}

struct Format {
    const char *maker;   // make_archive's format
    const char *suffix;  // of the archive's name
};

class EveryFormat : public testing::TestWithParam<Format> {};

TEST_P(EveryFormat, MembersGiveTheLinesOfTheirImagesAtAnyJobs) {
    const Format f = GetParam();
    TempDir dir;
    const std::string maker = f.maker;
    std::vector<Member> members = every_kind(dir);
    if (maker.starts_with("7z")) {
        std::erase_if(members, [](const Member &m) { return !m.portable; });
    }
    const Bytes first = rom_bytes(700, 20), last = rom_bytes(900, 21);
    dir.write("roms/a.sfc", first);
    dir.write("roms/z.md", last);
    std::string expected = scan_lines("roms/a.sfc", first);
    // Several archives, so that more than one is read at once.
    for (const char *name : {"b1", "b2", "b3"}) {
        const std::string file = std::string(name) + "." + f.suffix;
        if (maker == "gz") {
            const Bytes image = rom_bytes(100000, 9);
            archive_at(dir, "roms/" + file, maker, {{"x", image}});
            expected += member_lines("roms/" + file, std::string(name) + ".sfc", image);
        } else {
            archive_at(dir, "roms/" + file, maker, members);
            expected += archive_lines("roms/" + file, members);
        }
    }
    expected += scan_lines("roms/z.md", last);
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const RunResult r = scan(dir, {"-j", jobs, "roms"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(ScanArchive, EveryFormat,
                         testing::Values(Format{"zip-stored", "zip"}, Format{"zip-deflated", "ZIP"},
                                         Format{"7z", "7z"}, Format{"tar.gz", "tar.gz"},
                                         Format{"tar.xz", "txz"}, Format{"gz", "sfc.gz"}),
                         [](const auto &p) {
                             std::string name = p.param.maker;
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !std::isalnum(c); },
                                 '_');
                             return name;
                         });

// One worker reads several archives at once, a chunk of each one's member
// per step beside its files, all in its lanes: members that end at other
// steps and sizes that are no whole number of blocks or chunks, with methods
// that pad and windows that cut, must each come out as the model says.
TEST(ScanArchive, MembersOfSeveralArchivesShareTheLanes) {
    TempDir dir;
    const auto members = [](uint32_t seed) {
        return std::vector<Member>{
            {"a.sfc", rom_bytes(65536 + 1, seed)},
            {"b/long.bin", rom_bytes(3 * 65536 + 700, seed + 1)},
            {"c.md", rom_bytes(63, seed + 2)},
            {"d.nes", nes_image(seed % 2 == 0)},
            {"e.lnx", rom_bytes(200000, seed + 3)},
            {"f.sfc", rom_bytes(1, seed + 4)},
        };
    };
    std::string expected;
    const Bytes first = rom_bytes(5 * 65536 + 3, 30), mid = rom_bytes(100000, 31);
    dir.write("roms/0.bin", first);
    expected += scan_lines("roms/0.bin", first);
    uint32_t seed = 40;
    for (const char *format : {"zip-stored", "zip-deflated", "tar.gz", "7z", "zip-stored"}) {
        const std::string name = "roms/" + std::to_string(seed) + "." +
                                 (std::string(format).starts_with("zip") ? "zip" : format);
        const std::vector<Member> m = members(seed);
        archive_at(dir, name, format, m);
        expected += archive_lines(name, m);
        seed += 10;
    }
    dir.write("roms/m.md", mid);
    expected += scan_lines("roms/m.md", mid);
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const RunResult r = scan(dir, {"-j", jobs, "roms"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
    }
    // Each kernel, forced for every step: one worker holds all of them at once.
    RunOptions options;
    options.cwd = dir.path();
    options.program = "/bin/sh";
    for (const zelvo::engine::Kernel *kernel : zelvo::engine::available_kernels()) {
        SCOPED_TRACE(kernel->name);
        const RunResult r = run_program(
            {"-c", std::string("ZELVOHASH_KERNEL=") + kernel->name + " exec \"$0\" -j 1 roms",
             scan_program_path()},
            options);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
    }
}

// The members of one zip are read by whichever workers are free, each its
// own, largest first: the lines still come in the zip's order, a damaged
// member is named once and the others stay whole, at any number of workers
// and for every method a member may be compressed with.
TEST(ScanArchive, OneZipsMembersSpreadOverTheWorkers) {
    TempDir dir;
    const char *const kinds[] = {".sfc", ".bin", ".md", ".lnx", ".nes", ""};
    std::vector<Member> members;
    for (uint32_t i = 0; i < 48; i++) {
        // Those of a MiB and more that pack inflate on a thread of their own.
        const size_t size = i % 7 == 0 ? (size_t{1} << 20) + i * 1000 : 1 + i * 997;
        Bytes data = i % 2 == 0 ? random_bytes(size, 100 + i) : rom_bytes(size, 100 + i);
        if (i % 11 == 5) {
            data = nes_image(i % 2 == 0);
        }
        if (i % 14 == 0) {  // half zeros: it packs, its random half stays as it is
            std::fill(data.begin(), data.begin() + static_cast<ptrdiff_t>(size / 2), 0);
        }
        std::string name = "d";
        name.append(std::to_string(i % 3)).append("/m").append(std::to_string(i));
        members.push_back({name.append(kinds[i % 6]), std::move(data)});
    }
    members.push_back({"folder", {}, true});
    members.push_back({"empty.sfc", {}});
    const Bytes first = rom_bytes(700, 1), last = rom_bytes(900, 2);
    dir.write("roms/0.sfc", first);
    dir.write("roms/zz.md", last);
    std::string expected = scan_lines("roms/0.sfc", first);
    for (const char *format : {"zip-deflated", "zip-lzma", "zip-stored"}) {
        const std::string name = std::string("roms/") + format + ".zip";
        archive_at(dir, name, format, members);
        expected += archive_lines(name, members);
    }
    // The same stored, and deflated, with one member's bytes changed: its CRC
    // tells. Random bytes stay as they are in deflate's stored blocks.
    const fs::path damaged = archive_at(dir, "roms/zy.zip", "zip-stored", members);
    flip_in(damaged, members[14].data, members[14].data.size() / 2 + 1000);
    const fs::path inflated = archive_at(dir, "roms/zx.zip", "zip-deflated", members);
    flip_in(inflated, members[28].data, members[28].data.size() / 2 + 100000);
    for (const auto &[zip, at] : {std::pair{"roms/zx.zip", 28}, std::pair{"roms/zy.zip", 14}}) {
        std::vector<Member> whole = members;
        whole.erase(whole.begin() + at);
        expected += archive_lines(zip, whole);
    }
    expected += scan_lines("roms/zz.md", last);
    for (const char *jobs : {"1", "4", "15"}) {
        SCOPED_TRACE(jobs);
        const RunResult r = scan(dir, {"-j", jobs, "roms"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "zelvohash-scan: roms/zx.zip: " + members[28].name +
                             ": CRC mismatch\nzelvohash-scan: roms/zy.zip: " + members[14].name +
                             ": CRC mismatch\n");
    }
}

// A zip rewritten in place, over and over, between two versions of one
// size, while its members are read on several workers: a run that ends 0
// gives one version's lines whole; any other names its cause, and each line
// it gives is right for one version.
TEST(ScanArchive, ASpreadZipRewrittenWhileReadIsOneVersionOrNamed) {
    TempDir dir;
    std::vector<Member> a, b;
    for (uint32_t i = 0; i < 8; i++) {
        const std::string name = "m" + std::to_string(i) + ".sfc";
        a.push_back({name, random_bytes(40000 + i * 5000, 60 + i)});
        b.push_back({name, random_bytes(40000 + i * 5000, 80 + i)});
    }
    const fs::path zip = archive_at(dir, "roms/set.zip", "zip-stored", a);
    const Bytes va = read_file(zip);
    const Bytes vb = read_file(archive_at(dir, "other/set.zip", "zip-stored", b));
    ASSERT_EQ(va.size(), vb.size());
    const std::string lines_a = archive_lines("roms/set.zip", a);
    const std::string lines_b = archive_lines("roms/set.zip", b);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = open(zip.c_str(), O_WRONLY);
        for (;;) {
            for (const Bytes *v : {&va, &vb}) {
                (void)!pwrite(fd, v->data(), v->size(), 0);
                usleep(500);
            }
        }
    }
    std::vector<std::string> broken;
    for (int run = 0; run < 60 && broken.empty(); run++) {
        const RunResult r = scan(dir, {"-j", "4", "roms"});
        if (r.status == 0) {
            if ((r.out != lines_a && r.out != lines_b) || !r.err.empty()) {
                broken.push_back("status 0 with lines of no one version:\n" + r.out + r.err);
            }
            continue;
        }
        if (r.err.empty()) {
            broken.push_back("status " + std::to_string(r.status) + " without a message");
        }
        for (const std::string &line : split_lines(r.out)) {
            if (lines_a.find(line + "\n") == std::string::npos &&
                lines_b.find(line + "\n") == std::string::npos) {
                broken.push_back("a line of no version: " + line);
            }
        }
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(broken, std::vector<std::string>{});
}

// Three incompressible members, so that their data is stored as it is.
std::vector<Member> three() {
    return {{"a.sfc", random_bytes(20000, 1)},
            {"b.sfc", random_bytes(30000, 2)},
            {"c.sfc", random_bytes(40000, 3)}};
}

TEST(ScanArchive, DamageIsNamedAndTheScanGoesOn) {
    TempDir dir;
    const std::vector<Member> m = three();
    const fs::path crc = archive_at(dir, "roms/crc.zip", "zip-stored", m);
    flip_in(crc, m[1].data);
    const fs::path cut = archive_at(dir, "roms/cut.zip", "zip-stored", m);
    {
        Bytes bytes = read_file(cut);
        const auto at = std::search(bytes.begin(), bytes.end(), m[2].data.begin(), m[2].data.end());
        ASSERT_NE(at, bytes.end());
        bytes.resize(static_cast<size_t>(at - bytes.begin()) + 1000);
        write_file(cut, bytes);
    }
    const Bytes secret = rom_bytes(4000, 5), open = rom_bytes(5000, 6);
    dir.write("enc/secret.sfc", secret);
    dir.write("enc/open.sfc", open);
    run_tool("zip", {"-q", "-P", "password", "../roms/enc.zip", "secret.sfc"}, dir.path() / "enc");
    run_tool("zip", {"-q", "../roms/enc.zip", "open.sfc"}, dir.path() / "enc");
    // The gzip CRC of a tar.gz is known only once every member was read.
    const Bytes big = random_bytes(100000, 7);
    const fs::path targz =
        archive_at(dir, "roms/crc.tar.gz", "tar.gz", {{"a.sfc", m[0].data}, {"b.sfc", big}});
    flip_in(targz, big, 50000);
    // One so short that it is read whole when opened meets its check there.
    const fs::path short_targz = archive_at(dir, "roms/short.tar.gz", "tar.gz", {m[0], m[1]});
    flip_in(short_targz, m[1].data, 15000);
    dir.write("roms/fake.zip", random_bytes(3000, 8));
    const Bytes first = rom_bytes(800, 9), last = rom_bytes(600, 10);
    dir.write("roms/0.sfc", first);
    dir.write("roms/z.sfc", last);

    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const RunResult r = scan(dir, {"-j", jobs, "roms"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, scan_lines("roms/0.sfc", first) +
                             member_lines("roms/crc.zip", "a.sfc", m[0].data) +
                             member_lines("roms/crc.zip", "c.sfc", m[2].data) +
                             member_lines("roms/cut.zip", "a.sfc", m[0].data) +
                             member_lines("roms/cut.zip", "b.sfc", m[1].data) +
                             member_lines("roms/enc.zip", "open.sfc", open) +
                             scan_lines("roms/z.sfc", last));
        const std::vector<std::string> err = split_lines(r.err);
        const std::vector<std::string> named = {
            // The stream ends within b.sfc's reading, and its check with it.
            "zelvohash-scan: roms/crc.tar.gz: b.sfc: gzip CRC mismatch",
            "zelvohash-scan: roms/crc.tar.gz: the data before the damage is not vouched for",
            "zelvohash-scan: roms/crc.zip: b.sfc: ",
            "zelvohash-scan: roms/cut.zip: c.sfc: ",
            "zelvohash-scan: roms/enc.zip: secret.sfc: encrypted\n",
            "zelvohash-scan: roms/fake.zip: ",
            "zelvohash-scan: roms/short.tar.gz: gzip CRC mismatch\n",
        };
        ASSERT_EQ(err.size(), named.size()) << r.err;
        for (size_t i = 0; i < named.size(); i++) {
            EXPECT_TRUE(err[i].starts_with(named[i])) << err[i];
        }
    }

    // As files, archives are hashed whatever they hold.
    std::string files;
    for (const char *name : {"0.sfc", "crc.tar.gz", "crc.zip", "cut.zip", "enc.zip", "fake.zip",
                             "short.tar.gz", "z.sfc"}) {
        files += scan_lines(std::string("roms/") + name, read_file(dir.path() / "roms" / name));
    }
    const RunResult r = scan(dir, {"--no-archives", "roms"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, files);
}

// A compressed tar's check stands at the end of its stream, behind the tar's
// end marker and padding, which the tar reader never needs to read: the
// stream is read to its end all the same. A tar of 266240 bytes puts that
// padding across a 64 KiB boundary of the stream.
TEST(ScanArchive, ACompressedTarIsCheckedToItsEnd) {
    TempDir dir;
    const Bytes big = random_bytes(257000, 11);
    for (const char *format : {"tar.gz", "tar.bz2", "tar.xz", "tar.zst"}) {
        SCOPED_TRACE(format);
        const std::string name = std::string("t.") + format;
        const fs::path good = archive_at(dir, "good/" + name, format, {{"big.bin", big}});
        RunResult r = scan(dir, {"good"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, member_lines("good/" + name, "big.bin", big));
        const Bytes packed = read_file(good);
        Bytes flipped = packed;
        flipped[flipped.size() / 2] ^= 1;
        const Bytes cut(packed.begin(), packed.end() - 12);
        // bsdtar writes zstd frames with no checksum, which no reader can
        // tell from a changed byte, as with a plain tar; a cut shows.
        std::vector<const Bytes *> damages = {&cut};
        if (std::string_view(format) != "tar.zst") {
            damages.push_back(&flipped);
        }
        for (const Bytes *damaged : damages) {
            fs::remove_all(dir.path() / "bad");
            fs::create_directories(dir.path() / "bad");
            write_file(dir.path() / "bad" / name, *damaged);
            r = scan(dir, {"bad"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(r.err.starts_with("zelvohash-scan: bad/" + name + ": ")) << r.err;
        }
        fs::remove_all(dir.path() / "good");
    }
}

TEST(ScanArchive, CheckReadsMembersBackFromTheirArchives) {
    TempDir dir;
    const Bytes a = rom_bytes(1000, 1), b = rom_bytes(2000, 2), c = nes_image(false),
                d = rom_bytes(600, 3), e = rom_bytes(700, 4), f = rom_bytes(800, 5);
    const auto make_set = [&](const std::vector<Member> &members) {
        fs::remove_all(dir.path() / "made");
        archive_at(dir, "roms/set.zip", "zip-deflated", members);
    };
    make_set({{"a.sfc", a}, {"b.md", b}, {"games/c.nes", c}});
    archive_at(dir, "roms/pack.tar.gz", "tar.gz", {{"d.lnx", d}, {"e.bin", e}});
    dir.write("roms/f.sfc", f);
    const RunResult first = scan(dir, {"--exclude", "*.src", "roms"});
    ASSERT_EQ(first.status, 0) << first.err;
    dir.write("list", text_bytes(first.out));

    const RunResult ok = scan(dir, {"--check", "list"});
    EXPECT_EQ(ok.out,
              "roms/f.sfc: OK\n"
              "roms/pack.tar.gz: d.lnx: OK\n"
              "roms/pack.tar.gz: e.bin: OK\n"
              "roms/set.zip: a.sfc: OK\n"
              "roms/set.zip: b.md: OK\n"
              "roms/set.zip: games/c.nes: OK\n");
    EXPECT_EQ(ok.err, "zelvohash-scan: 6 files checked: 6 OK, 0 FAILED, 0 MISSING\n");
    EXPECT_EQ(ok.status, 0);

    // A member changed, one gone from its archive, and a whole archive gone.
    make_set({{"a.sfc", a}, {"b.md", rom_bytes(2000, 9)}});
    fs::rename(dir.path() / "roms/pack.tar.gz", dir.path() / "pack.tar.gz");
    const RunResult bad = scan(dir, {"--check", "list"});
    EXPECT_EQ(bad.out,
              "roms/f.sfc: OK\n"
              "roms/pack.tar.gz: d.lnx: MISSING\n"
              "roms/pack.tar.gz: e.bin: MISSING\n"
              "roms/set.zip: a.sfc: OK\n"
              "roms/set.zip: b.md: FAILED (Genesis, plain MD5)\n"
              "roms/set.zip: games/c.nes: MISSING\n");
    EXPECT_EQ(bad.err, "zelvohash-scan: 6 files checked: 2 OK, 1 FAILED, 3 MISSING\n");
    EXPECT_EQ(bad.status, 1);

    // An audit pairs members and files that moved either way, and names new members.
    fs::rename(dir.path() / "pack.tar.gz", dir.path() / "roms/pack.tar.gz");
    fs::remove(dir.path() / "roms/f.sfc");
    dir.write("roms/c.nes", c);
    make_set({{"a.sfc", a}, {"b.md", b}, {"f.sfc", f}, {"x.sfc", rom_bytes(900, 6)}});
    const RunResult audit = scan(dir, {"--check", "list", "roms"});
    EXPECT_EQ(audit.out,
              "roms/pack.tar.gz: d.lnx: OK\n"
              "roms/pack.tar.gz: e.bin: OK\n"
              "roms/set.zip: a.sfc: OK\n"
              "roms/set.zip: b.md: OK\n"
              "roms/c.nes: MOVED from roms/set.zip: games/c.nes\n"
              "roms/set.zip: f.sfc: MOVED from roms/f.sfc\n"
              "roms/set.zip: x.sfc: NEW\n");
    EXPECT_EQ(audit.err,
              "zelvohash-scan: 6 files checked: 4 OK, 0 FAILED, 0 MISSING, 2 MOVED, 1 NEW\n");
    EXPECT_EQ(audit.status, 1);
}

// What a crafted archive must give: the lines of the members its maker
// lists as true, and these messages (a "…" stands for whatever the report
// makes of bytes it cannot print as they are).
struct Hostile {
    const char *file;
    int status;
    std::vector<std::string> err;
};

bool message_matches(const std::string &line, const std::string &expected) {
    const size_t gap = expected.find("…");
    if (gap == std::string::npos) {
        return line == expected;
    }
    const std::string head = expected.substr(0, gap), tail = expected.substr(gap + 3);
    return line.size() >= head.size() + tail.size() && line.starts_with(head) &&
           line.ends_with(tail);
}

TEST(ScanArchive, CraftedArchivesGiveTrueLinesOrNamedDamage) {
    TempDir dir;
    run_tool("python3", {"-c", hostile_maker, dir.path().string()});
    const std::string p = "zelvohash-scan: ";
    const Hostile cases[] = {
        {"local-name.zip", 1, {p + "local-name.zip: a.sfc: its local header gives another name"}},
        {"forged.sfc.gz", 1, {p + "forged.sfc.gz: forged.sfc: gzip CRC mismatch"}},
        {"overlap.zip", 1, {p + "overlap.zip: members overlap (possible zip bomb)"}},
        {"cut.tar", 1, {p + "cut.tar: cut short after b.sfc: no end-of-archive block"}},
        {"cut-at-end.tar",
         1,
         {p + "cut-at-end.tar: cut short after c.sfc: no end-of-archive block"}},
        {"modes.zip",
         1,
         {p + "modes.zip: fifo.sfc: neither a regular file, a folder nor a link (mode 10644)",
          p + "modes.zip: sock.sfc: neither a regular file, a folder nor a link (mode 140644)"}},
        {"backslash.zip", 0, {}},
        {"backslash-dos.zip", 0, {}},
        {"cd-cut.zip",
         1,
         {p + "cd-cut.zip: no whole central directory: the zip is cut short or damaged"}},
        {"end-cut.zip",
         1,
         {p + "end-cut.zip: no whole central directory: the zip is cut short or damaged"}},
        {"multi.sfc.gz", 0, {}},
        {"multi.tar.gz", 0, {}},
        {"zeros.sfc.gz", 0, {}},
        {"garbage.sfc.gz", 1, {p + "garbage.sfc.gz: garbage.sfc: data after the last gzip member"}},
        {"empty.sfc.gz", 0, {}},
        {"inner.bin.gz", 0, {}},
        {"t.tar.gz.gz", 0, {}},
        {"deep.bin.gz", 0, {}},
        {"endless.bin.gz", 0, {}},
        // gzip data inside a tar.gz is no tar: read as one, never as more gzip.
        {"endless.tar.gz", 1, {p + "endless.tar.gz: …"}},
        {"deep.tar.gz", 1, {p + "deep.tar.gz: …"}},
        {"bad-utf8.zip", 0, {}},
        {"nul.zip",
         1,
         {p + "nul.zip: a…: its stored name holds a NUL byte",
          p + "nul.zip: a…: its stored name holds a NUL byte"}},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path truth = dir.path() / (std::string(c.file) + ".truth");
        std::string expected;
        std::ifstream list(truth / "list");
        std::string hex;
        for (size_t i = 0; std::getline(list, hex); ++i) {
            std::string name;
            for (size_t k = 0; k + 1 < hex.size(); k += 2) {
                name += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
            }
            expected += member_lines(c.file, name, read_file(truth / std::to_string(i)));
        }
        const RunResult r = scan(dir, {c.file});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, expected);
        const std::vector<std::string> err = split_lines(r.err);
        ASSERT_EQ(err.size(), c.err.size()) << r.err;
        for (size_t i = 0; i < err.size(); ++i) {
            std::string line = err[i];
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            EXPECT_TRUE(message_matches(line, c.err[i])) << line;
        }
    }
}

// Members that the reader once dropped without a word (a mode that is no
// file's, a name ending in a backslash) are checked like any other: a
// dropped one would be MISSING, which --ignore-missing forgives.
TEST(ScanArchive, ChecksNeverForgiveAMemberTheReaderDropped) {
    TempDir dir;
    const Bytes a = rom_bytes(1000, 1), b = rom_bytes(2000, 2);
    const fs::path zip =
        archive_at(dir, "roms/set.zip", "zip-deflated", {{"a.sfc", a}, {"trail\\", b}});
    const RunResult first = scan(dir, {"roms/set.zip"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, member_lines("roms/set.zip", "a.sfc", a) +
                             member_lines("roms/set.zip", "trail\\", b));
    dir.write("list", text_bytes(first.out));
    RunResult r = scan(dir, {"--ignore-missing", "--check", "list"});
    EXPECT_EQ(r.out, "roms/set.zip: a.sfc: OK\nroms/set.zip: trail\\\\: OK\n");
    EXPECT_EQ(r.status, 0) << r.err;

    // The second central entry's mode made a socket's.
    Bytes bytes = read_file(zip);
    const uint8_t central[] = {'P', 'K', 1, 2};
    const auto entry =
        std::find_end(bytes.begin(), bytes.end(), std::begin(central), std::end(central));
    ASSERT_NE(entry, bytes.end());
    entry[5] = 3;  // made on Unix
    entry[40] = 0xa4;
    entry[41] = 0xc1;
    write_file(zip, bytes);
    r = scan(dir, {"--ignore-missing", "--check", "list"});
    EXPECT_EQ(r.out, "roms/set.zip: a.sfc: OK\nroms/set.zip: trail\\\\: FAILED (plain MD5)\n");
    EXPECT_EQ(r.err,
              "zelvohash-scan: roms/set.zip: trail\\\\: neither a regular file, a folder nor "
              "a link (mode 140644)\nzelvohash-scan: 2 files checked: 1 OK, 1 FAILED, 0 MISSING\n");
    EXPECT_EQ(r.status, 1);
}

// A member past 4 GiB streams through the engine: the scanner's resident
// set stays that of a small file, whatever the member's size or ratio.
TEST(ScanArchive, HugeMemberStreamsInBoundedMemory) {
#ifdef ZELVO_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers' shadow memory is no measure of the scanner's";
#endif
    constexpr uint64_t mib = 4097;
    TempDir dir;
    run_tool("python3",
             {"-c", zeros_maker, "zip", (dir.path() / "zeros.zip").string(), std::to_string(mib)},
             {}, 300);
    auto zeros = std::async(std::launch::async, [] {
        Oracle md5;
        md5.fill(mib << 20, 0);
        return md5.hex();
    });
    RunOptions options;
    options.timeout_seconds = 300;
    const RunResult r = scan(dir, {"zeros.zip"}, options);
    const std::string hash = zeros.get();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Past 6 MiB the Genesis stream is the whole image.
    EXPECT_EQ(r.out, hash + "\tGenesis\tzeros.zip\tzeros.iso\n" + hash +
                         "\tplain MD5\tzeros.zip\tzeros.iso\n");
    EXPECT_GT(r.max_rss_kib, 0);
    EXPECT_LT(r.max_rss_kib, 64 * 1024) << "peak resident set in KiB";
    RecordProperty("max_rss_kib", std::to_string(r.max_rss_kib));
}

}  // namespace
