// The archive reader: members of every kind streamed whole and in order,
// damage named and never passed off as whole, archives of the wrong kind
// refused. Fixtures are made here by Python, bsdtar and zip.
#include "archive/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "archive_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace archive_fixtures;
using zelvo::archive::archive_kind;
using zelvo::archive::ArchiveKind;
using zelvo::archive::MemberSink;
using zelvo::archive::read_archive;

// What the sink saw of one member.
struct Seen {
    std::string name;
    // The size announced at begin, empty when the reader gave none. It is kept apart from `count`,
    // so that a test can compare what was promised with what came.
    std::optional<uint64_t> size;
    uint64_t count = 0;
    std::string md5;     // of the bytes delivered, once it ended whole
    std::string damage;  // why it is damaged; empty when it ended whole
};

// Records members and checks that the calls come in their order: begin,
// data, then end or damaged.
class Recorder : public MemberSink {
  public:
    // In the order of the begin calls. The last entry is the one that data, end and damaged write
    // to, so nothing may be appended while a member is open.
    std::vector<Seen> seen;
    // Names that begin turns down. They leave no entry in `seen`.
    std::set<std::string> skip;

    // Returning false declines the member. `open_` then stays false, so data, an end or a damaged
    // call that still came for it would fail the test.
    bool begin(std::string_view name, std::optional<uint64_t> size) override {
        // The message may use seen.back() because it is built only on failure, when `open_` is
        // true and an entry therefore exists.
        EXPECT_FALSE(open_) << "begin inside " << seen.back().name;
        if (skip.contains(std::string(name))) {
            return false;
        }
        seen.push_back({std::string(name), size, 0, "", ""});
        // A fresh digest for each member; without it the second member's MD5 would also cover the
        // bytes of the first.
        md5_.emplace();
        open_ = true;
        return true;
    }
    // A chunk without bytes counts as an error of the reader. A member may come in several chunks,
    // which are hashed and counted as they arrive and not kept, so members of several GiB can be
    // recorded too.
    void data(std::span<const uint8_t> bytes) override {
        EXPECT_TRUE(open_);
        EXPECT_FALSE(bytes.empty());
        md5_->update(bytes);
        seen.back().count += bytes.size();
    }
    void end() override {
        EXPECT_TRUE(open_);
        // Set only here, so a damaged member keeps an empty `md5` and cannot be taken for a whole
        // one by its digest.
        seen.back().md5 = md5_->hex();
        open_ = false;
    }
    // Expects an open member, so the reader must call begin even for one that it cannot read at
    // all, such as an encrypted one.
    void damaged(std::string_view name, std::string message) override {
        EXPECT_TRUE(open_);
        EXPECT_EQ(name, seen.back().name);
        EXPECT_FALSE(message.empty());
        // An empty `damage` means whole, so an empty message is replaced by "?" and the member
        // still counts as damaged after the check above has failed.
        seen.back().damage = message.empty() ? "?" : std::move(message);
        open_ = false;
    }
    bool open() const { return open_; }

  private:
    // True from a begin that accepted its member until the matching end or damaged.
    bool open_ = false;
    std::optional<Oracle> md5_;
};

// Outcome of one whole reading. `failure` speaks of the archive and `damage` of a member, and they
// are independent: a cut zip gives both, along with members that are whole, while a wrong CRC in a
// zip gives only the damage.
struct Reading {
    std::vector<Seen> seen;
    std::string failure;
};

// Reads an archive from disk through a Recorder and checks after it that no member was left open.
// The kind is passed in and not taken from the name, so a test can claim a wrong one.
Reading read(const fs::path &path, ArchiveKind kind, const std::set<std::string> &skip = {}) {
    Recorder sink;
    sink.skip = skip;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    Reading r;
    // Only the last part of the path is given as the name. For a gz it matters, as its member is
    // named after it.
    r.failure = read_archive(fd, path.filename().string(), kind, sink);
    close(fd);
    // Checked after failed readings too: a reader that gives up inside a member must first report
    // that member as damaged.
    EXPECT_FALSE(sink.open()) << "a member neither ended nor damaged";
    r.seen = std::move(sink.seen);
    return r;
}

// A real zip used as plain bytes. As a member of another archive it must come out as one member,
// nested.zip, and its a.sfc and b.md must not appear.
Bytes inner_zip(const TempDir &dir) {
    return read_file(make_archive(dir, "inner.zip", "zip-deflated",
                                  {{"a.sfc", rom_bytes(300, 7)}, {"b.md", rom_bytes(200, 8)}}));
}

// Members picked for their edge cases: names with control characters, invalid UTF-8 or multi-byte
// characters, a folder, an empty file, paths that climb out or are absolute, and console images
// with headers. The order counts, since the tests compare by position.
std::vector<Member> collection(const TempDir &dir) {
    // A 64-byte header and 1500 bytes of data; the magic is copied over the first four bytes
    // below.
    Bytes lnx = rom_bytes(64 + 1500, 3);
    std::copy_n("LYNX", 4, lnx.begin());
    return {
        {"short.sfc", rom_bytes(1000, 1)},
        {"odd\tname\n\xff\xfe.md", rom_bytes(3000, 2), false, false},
        {"Pok\xc3\xa9mon \xe2\x80\x94 \xe3\x83\x9d.gb", rom_bytes(900, 10)},
        {"games", {}, true},
        {"games/game.lnx", lnx},
        {"games/plain.nes", nes_image(false)},
        {"games/trainer.nes", nes_image(true)},
        {"empty.sfc", {}},
        {"../up.smc", rom_bytes(700, 4), false, false},
        {"/etc/passwd", rom_bytes(50, 5), false, false},
        {"nested.zip", inner_zip(dir)},
        {"big.bin", random_bytes(300000, 6)},  // several reads, incompressible
    };
}

class EveryFormat : public testing::TestWithParam<std::pair<const char *, ArchiveKind>> {};

// Packs the collection in one format and expects the reader to give back the same names, sizes and
// digests in the same order.
TEST_P(EveryFormat, StreamsEachRegularMemberWholeInOrder) {
    const auto [format, kind] = GetParam();
    TempDir dir;
    std::vector<Member> members = collection(dir);
    if (std::string_view(format).starts_with("7z") || std::string_view(format) == "tar.zst") {
        // bsdtar needs these members as files on disk. Joining the source folder with
        // "/etc/passwd" gives "/etc/passwd" itself, since an absolute path replaces what stands
        // before it, and "../up.smc" would land outside the folder.
        std::erase_if(members, [](const Member &m) { return !m.portable; });
    }
    // For a zip the file is called, for example, set.zip-deflated, a name that does not tell its
    // kind. The kind is therefore handed to read from the test's parameter.
    const fs::path archive =
        make_archive(dir, std::string("set.") + (kind == ArchiveKind::sevenzip ? "7z" : format),
                     format, members);
    const Reading r = read(archive, kind);
    EXPECT_EQ(r.failure, "");
    std::vector<const Member *> expected;
    for (const Member &m : members) {
        // The reader gives no call for folders and for files without bytes, so games and empty.sfc
        // are left out of what is expected.
        if (!m.folder && !m.data.empty()) {
            expected.push_back(&m);
        }
    }
    // Fatal, because the loop below indexes `seen` by the positions in `expected`.
    ASSERT_EQ(r.seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Seen &s = r.seen[i];
        EXPECT_EQ(s.name, expected[i]->name);
        EXPECT_EQ(s.damage, "") << s.name;
        EXPECT_EQ(s.count, expected[i]->data.size()) << s.name;
        EXPECT_EQ(s.md5, oracle_md5(expected[i]->data)) << s.name;
        // A format need not tell the size beforehand, but a size that is told must be the true
        // one.
        if (s.size) {
            EXPECT_EQ(*s.size, expected[i]->data.size()) << s.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archive, EveryFormat,
    testing::Values(
        std::pair{"zip-stored", ArchiveKind::zip}, std::pair{"zip-deflated", ArchiveKind::zip},
        std::pair{"zip-bzip2", ArchiveKind::zip}, std::pair{"zip-lzma", ArchiveKind::zip},
        std::pair{"7z", ArchiveKind::sevenzip}, std::pair{"tar", ArchiveKind::tar},
        std::pair{"tar.gz", ArchiveKind::tar_gz}, std::pair{"tar.bz2", ArchiveKind::tar_bz2},
        std::pair{"tar.xz", ArchiveKind::tar_xz}, std::pair{"tar.zst", ArchiveKind::tar_zst}),
    [](const auto &p) {
        // GoogleTest allows only letters, digits and underscores in these names, so "tar.gz"
        // becomes tar_gz and "zip-lzma" becomes zip_lzma.
        std::string name = p.param.first;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
        return name;
    });

TEST(Archive, GzipIsOneMemberNamedAfterTheFile) {
    TempDir dir;
    const Bytes image = rom_bytes(100000, 9);
    // The member name "x" is not used by this format: the script writes only the data. The
    // expected name is the archive's own without its .GZ, with the case of the rest kept.
    const fs::path archive = make_archive(dir, "Game (E).SFC.GZ", "gz", {{"x", image}});
    const Reading r = read(archive, ArchiveKind::gz);
    EXPECT_EQ(r.failure, "");
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].name, "Game (E).SFC");
    EXPECT_EQ(r.seen[0].damage, "");
    EXPECT_EQ(r.seen[0].md5, oracle_md5(image));
}

// A skipped member costs nothing of the others, also inside a solid 7z.
TEST(Archive, SkippedMembersLeaveTheOthersWhole) {
    TempDir dir;
    const std::vector<Member> members = {{"a.sfc", rom_bytes(5000, 1)},
                                         {"b.sfc", rom_bytes(6000, 2)},
                                         {"c.sfc", rom_bytes(7000, 3)}};
    for (const char *format : {"7z", "zip-deflated"}) {
        // The file's suffix has to be right here, because the kind is derived from it below.
        const fs::path archive = make_archive(
            dir, std::string("s.") + (format[0] == '7' ? "7z" : "zip"), format, members);
        // The skipped member is the middle one, so c.sfc comes out right only if the reader moves
        // past the data of b.sfc correctly.
        const Reading r = read(archive, archive_kind(archive.filename().string()), {"b.sfc"});
        EXPECT_EQ(r.failure, "");
        ASSERT_EQ(r.seen.size(), 2u) << format;
        EXPECT_EQ(r.seen[0].md5, oracle_md5(members[0].data));
        EXPECT_EQ(r.seen[1].name, "c.sfc");
        EXPECT_EQ(r.seen[1].md5, oracle_md5(members[2].data));
    }
}

TEST(Archive, KindFollowsTheNameWithoutRegardToCase) {
    // The last suffix decides, so a.zip.sfc is no archive, but .tar.gz must be tried before .gz or
    // a tar would be taken for a single member. A bare "zip" without a dot and the near miss .gzip
    // give none.
    const std::pair<const char *, ArchiveKind> cases[] = {
        {"a.zip", ArchiveKind::zip},         {"dir/A.ZIP", ArchiveKind::zip},
        {"a.7z", ArchiveKind::sevenzip},     {"a.tar", ArchiveKind::tar},
        {"a.tar.gz", ArchiveKind::tar_gz},   {"a.TGZ", ArchiveKind::tar_gz},
        {"a.tar.bz2", ArchiveKind::tar_bz2}, {"a.tbz2", ArchiveKind::tar_bz2},
        {"a.tar.xz", ArchiveKind::tar_xz},   {"a.Txz", ArchiveKind::tar_xz},
        {"a.tar.zst", ArchiveKind::tar_zst}, {"a.sfc.gz", ArchiveKind::gz},
        {"a.iso", ArchiveKind::none},        {"a.zip.sfc", ArchiveKind::none},
        {"zip", ArchiveKind::none},          {"a.gzip", ArchiveKind::none},
        {"a.tar.lz", ArchiveKind::none},     {"a.rar", ArchiveKind::none},
    };
    for (const auto &[name, kind] : cases) {
        EXPECT_EQ(archive_kind(name), kind) << name;
    }
}

struct Damage {
    const char *format;
    // Its suffix also gives the kind that the reader is told, so it must match `format`.
    const char *file_name;
    // What is done to the archive made of three members a, b, c.
    void (*harm)(const fs::path &archive, const std::vector<Member> &members);
    std::vector<const char *> whole;  // members still delivered whole
    // Compared as text with a string that starts empty, so a case without a damaged member gives
    // "" and never a null pointer.
    const char *damaged;              // the member named damaged, or none
    bool fails;                       // whether the archive's reading fails as well
};

class Damaged : public testing::TestWithParam<Damage> {};

// Makes an archive of three members, harms it and sorts what the reader reports into whole and
// damaged. Members that are not reported show up as missing from the list of whole ones.
TEST_P(Damaged, MemberIsNamedAndTheOthersStayWhole) {
    const Damage &d = GetParam();
    TempDir dir;
    // Incompressible, so that the data is stored even where it is compressed.
    const std::vector<Member> members = {{"a.sfc", random_bytes(20000, 1)},
                                         {"b.sfc", random_bytes(30000, 2)},
                                         {"c.sfc", random_bytes(40000, 3)}};
    const fs::path archive = make_archive(dir, d.file_name, d.format, members);
    d.harm(archive, members);
    const Reading r = read(archive, archive_kind(d.file_name));
    // Damage to a member alone must not count as failure of the archive, so both directions are
    // checked: a failure where none is due is an error as well.
    EXPECT_EQ(!r.failure.empty(), d.fails) << r.failure;
    std::vector<std::string> whole;
    std::string damaged;
    for (const Seen &s : r.seen) {
        if (s.damage.empty()) {
            whole.push_back(s.name);
            const auto m = std::find_if(members.begin(), members.end(),
                                        [&](const Member &x) { return x.name == s.name; });
            ASSERT_NE(m, members.end());
            // Ending without damage is not enough: the bytes must also be those that were packed.
            EXPECT_EQ(s.md5, oracle_md5(m->data)) << s.name;
        } else {
            // `damaged` is still empty when the first damaged member arrives, so this fails from
            // the second one on.
            EXPECT_EQ(damaged, "") << "a second damaged member: " << s.name;
            damaged = s.name;
        }
    }
    EXPECT_EQ(whole, std::vector<std::string>(d.whole.begin(), d.whole.end()));
    EXPECT_EQ(damaged, d.damaged);
}

void flip_b(const fs::path &archive, const std::vector<Member> &members) {
    flip_in(archive, members[1].data);
}

// Keeps c's first 1000 bytes of 40000 and drops all that follows. In a zip that includes the
// central directory, so a and b have to be found without it.
void cut_in_c(const fs::path &archive, const std::vector<Member> &members) {
    Bytes bytes = read_file(archive);
    // Searches for the whole of c, so the archive must hold it in one unbroken piece, as a stored
    // zip and a plain tar do.
    const auto at =
        std::search(bytes.begin(), bytes.end(), members[2].data.begin(), members[2].data.end());
    ASSERT_NE(at, bytes.end());
    bytes.resize(static_cast<size_t>(at - bytes.begin()) + 1000);
    write_file(archive, bytes);
}

void cut_in_last_third(const fs::path &archive, const std::vector<Member> &) {
    // The data does not compress, so the file is a little over 90000 bytes and the cut falls near
    // 72000. a and b end near 50000, which puts the cut inside c.
    fs::resize_file(archive, fs::file_size(archive) * 4 / 5);
}

void cut_in_first_header(const fs::path &archive, const std::vector<Member> &) {
    // The fixed part of a zip's local header is 30 bytes, so 20 do not hold even one and no member
    // can begin.
    fs::resize_file(archive, 20);
}

// A flipped byte leaves the structure readable, so only b is damaged and the reading itself
// succeeds. A cut takes the archive's end away, so the reading fails in addition to the damage of
// c.
INSTANTIATE_TEST_SUITE_P(
    Archive, Damaged,
    testing::Values(
        Damage{"zip-stored", "crc.zip", flip_b, {"a.sfc", "c.sfc"}, "b.sfc", false},
        Damage{"zip-deflated", "crc.zip", flip_b, {"a.sfc", "c.sfc"}, "b.sfc", false},
        Damage{"7z-store", "crc.7z", flip_b, {"a.sfc", "c.sfc"}, "b.sfc", false},
        Damage{"zip-stored", "cut.zip", cut_in_c, {"a.sfc", "b.sfc"}, "c.sfc", true},
        Damage{"tar", "cut.tar", cut_in_c, {"a.sfc", "b.sfc"}, "c.sfc", true},
        Damage{"tar.gz", "cut.tar.gz", cut_in_last_third, {"a.sfc", "b.sfc"}, "c.sfc", true},
        Damage{"zip-stored", "stub.zip", cut_in_first_header, {}, "", true}),
    [](const auto &p) {
        // The format is part of the name because crc.zip is used with two of them, and test names
        // within a suite must be unique.
        std::string name = std::string(p.param.format) + "_" + p.param.file_name;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
        return name;
    });

TEST(Archive, DamagedGzipIsNeverWhole) {
    TempDir dir;
    // Random data, because flip_in needs to find the member's bytes uncompressed in the archive.
    const Bytes image = random_bytes(50000, 4);
    const fs::path archive = make_archive(dir, "x.sfc.gz", "gz", {{"x", image}});
    flip_in(archive, image);
    const Reading r = read(archive, ArchiveKind::gz);
    // The member is expected to have begun: its bytes are streamed out before the CRC at the end
    // can be checked, so the damaged call is what tells the sink to drop them.
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_NE(r.seen[0].damage, "");
}

TEST(Archive, EncryptedMemberIsDamaged) {
    TempDir dir;
    const Bytes secret = rom_bytes(4000, 1);
    const Bytes open = rom_bytes(5000, 2);
    dir.write("secret.sfc", secret);
    dir.write("open.sfc", open);
    run_tool("zip", {"-q", "-P", "password", "mixed.zip", "secret.sfc"}, dir.path());
    // Adds to the zip made by the run before. The password applies to one run only, so this member
    // stays readable and follows the encrypted one in order.
    run_tool("zip", {"-q", "mixed.zip", "open.sfc"}, dir.path());
    const Reading r = read(dir.path() / "mixed.zip", ArchiveKind::zip);
    EXPECT_EQ(r.failure, "");
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].name, "secret.sfc");
    // The exact wording is tested, so a change to the reader's message needs a change here.
    EXPECT_EQ(r.seen[0].damage, "encrypted");
    EXPECT_EQ(r.seen[1].name, "open.sfc");
    EXPECT_EQ(r.seen[1].md5, oracle_md5(open));
}

// A zip written to a pipe gives each member's CRC and sizes after its data,
// in a descriptor that must agree with the central directory.
TEST(Archive, DataDescriptorsAgreeWithTheDirectory) {
    TempDir dir;
    const Bytes a = rom_bytes(4000, 1), b = random_bytes(70000, 2);
    dir.write("a.sfc", a);
    dir.write("b.sfc", b);
    // The output goes through cat so that zip writes to a pipe and cannot seek back to fill in the
    // local headers. Writing to pipe.zip directly would let it do so.
    run_tool("sh", {"-c", "zip -q - a.sfc b.sfc | cat >pipe.zip"}, dir.path());
    const Bytes good = read_file(dir.path() / "pipe.zip");
    Reading r = read(dir.path() / "pipe.zip", ArchiveKind::zip);
    EXPECT_EQ(r.failure, "");
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].md5, oracle_md5(a));
    EXPECT_EQ(r.seen[1].md5, oracle_md5(b));
    // b's descriptor states another CRC: b is damaged, a stays whole.
    Bytes bad = good;
    const uint8_t signature[] = {'P', 'K', 7, 8};
    // The last match is taken because b is the last member: a's descriptor stands earlier, and so
    // would a chance match inside b's random data. Central directory entries begin with PK 1 2 and
    // do not match.
    const auto last =
        std::find_end(bad.begin(), bad.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(last, bad.end());
    // The CRC follows the 4-byte signature, so index 4 is its first byte. The data of b and the
    // CRC in the central directory still agree with each other; only the descriptor differs.
    last[4] ^= 1;
    write_file(dir.path() / "bad.zip", bad);
    r = read(dir.path() / "bad.zip", ArchiveKind::zip);
    EXPECT_EQ(r.failure, "");
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].md5, oracle_md5(a));
    EXPECT_EQ(r.seen[1].damage, "its data descriptor disagrees with the central directory");
}

// A zip member's name is the central directory's bytes: never converted,
// never cut at a NUL, and a backslash stays a backslash.
TEST(Archive, ZipNamesAreTheStoredBytes) {
    TempDir dir;
    // One run writes the whole set of crafted archives into the folder; the checks below pick
    // theirs by file name.
    run_tool("python3", {"-c", hostile_maker, dir.path().string()});
    // Gives each member's stored name and whether it ended whole, in order, and expects that the
    // archive itself did not fail.
    const auto names = [&](const char *file) {
        std::vector<std::pair<std::string, bool>> out;
        const Reading r = read(dir.path() / file, ArchiveKind::zip);
        EXPECT_EQ(r.failure, "") << file;
        for (const Seen &s : r.seen) {
            out.emplace_back(s.name, s.damage.empty());
        }
        return out;
    };
    using Names = std::vector<std::pair<std::string, bool>>;
    // The literals are split because a hex escape takes every hex digit that follows: written in
    // one piece, "\xff1" would be read as a single escape and not as a byte and a 1.
    EXPECT_EQ(names("bad-utf8.zip"), (Names{{"bad\xff"
                                             "1.sfc",
                                             true},
                                            {"bad\xfe"
                                             "2.sfc",
                                             true}}));
    // The length 9 is given because a string built from the bare literal would end at the NUL and
    // hold just "a". Such members are reported under their full name but as damaged, and the one
    // beside them stays whole.
    EXPECT_EQ(names("nul.zip"), (Names{{std::string("a\0one.sfc", 9), false},
                                       {std::string("a\0two.sfc", 9), false},
                                       {"fine.sfc", true}}));
    // The trailing backslash does not turn the member into a folder either, even though the zip
    // says that it was written under DOS.
    EXPECT_EQ(names("backslash-dos.zip"), (Names{{"trail\\", true}, {"back\\slash.bin", true}}));
    // Here the local headers lie inside the stored data of other members, so the same bytes would
    // be delivered several times. The archive is refused before any member begins.
    const Reading overlap = read(dir.path() / "overlap.zip", ArchiveKind::zip);
    EXPECT_NE(overlap.failure.find("zip bomb"), std::string::npos) << overlap.failure;
    EXPECT_TRUE(overlap.seen.empty());
}

// Data of another kind than its name says is refused, not read as what it is.
TEST(Archive, WrongKindIsRefused) {
    TempDir dir;
    const std::vector<Member> one = {{"a.sfc", rom_bytes(3000, 1)}};
    const fs::path tar = make_archive(dir, "a.tar", "tar", one);
    const fs::path zip = make_archive(dir, "a.zip", "zip-deflated", one);
    const fs::path gz = make_archive(dir, "a.sfc.gz", "gz", one);
    const fs::path noise = dir.write("noise", random_bytes(5000, 9));
    // What the file really is, and what the reader is told. Pairs such as a tar read as tar.gz and
    // a gz read as tar check that the compression around a tar is neither assumed nor left out
    // silently.
    const std::pair<fs::path, ArchiveKind> cases[] = {
        {tar, ArchiveKind::zip},      {noise, ArchiveKind::zip}, {zip, ArchiveKind::tar},
        {tar, ArchiveKind::tar_gz},   {gz, ArchiveKind::tar},    {tar, ArchiveKind::gz},
        {zip, ArchiveKind::sevenzip}, {gz, ArchiveKind::tar_xz}, {noise, ArchiveKind::gz},
    };
    for (const auto &[path, kind] : cases) {
        const Reading r = read(path, kind);
        EXPECT_NE(r.failure, "") << path.filename() << " as " << static_cast<int>(kind);
        // The refusal must come before the first begin, so that a sink never sees a member of an
        // archive that is then turned down.
        EXPECT_TRUE(r.seen.empty()) << path.filename() << " as " << static_cast<int>(kind);
    }
}

// The scanner's workers read archives at once, each with its own reader.
TEST(Archive, ConcurrentReadingsAgree) {
    TempDir dir;
    const std::vector<Member> members = {{"Pok\xc3\xa9mon.gb", rom_bytes(70000, 1)},
                                         {"b.sfc", rom_bytes(90000, 2)}};
    // Declared before `readings` and so destroyed after it. The futures of std::async wait for
    // their tasks when destroyed, so the paths that the tasks refer to stay alive even if an
    // assertion ends the test early.
    const fs::path archives[] = {make_archive(dir, "c.7z", "7z", members),
                                 make_archive(dir, "c.tar.gz", "tar.gz", members)};
    std::vector<std::future<Reading>> readings;
    for (int i = 0; i < 8; ++i) {
        const fs::path &archive = archives[i % 2];
        // The launch policy is given so that the readings really run on threads of their own.
        // Without it they might be put off until get and run one after another. Each archive is
        // read four times.
        readings.push_back(std::async(std::launch::async, [&archive] {
            return read(archive, archive_kind(archive.filename().string()));
        }));
    }
    for (auto &f : readings) {
        // Also throws again here whatever the task threw.
        const Reading r = f.get();
        EXPECT_EQ(r.failure, "");
        ASSERT_EQ(r.seen.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(r.seen[i].name, members[i].name);
            EXPECT_EQ(r.seen[i].md5, oracle_md5(members[i].data));
        }
    }
}

// The gzip CRC of a tar.gz covers the whole tar: a flip in stored data that
// still inflates is found only at its end, and fails the archive.
TEST(Archive, TarGzCrcMismatchFailsTheArchive) {
    TempDir dir;
    // Deflate stores the midst of random data, so a flip there inflates without a trace.
    const Bytes b = random_bytes(100000, 2);
    const fs::path archive = make_archive(dir, "crc.tar.gz", "tar.gz",
                                          {{"a.sfc", random_bytes(20000, 1)}, {"b.sfc", b}});
    // Changes byte 50032 of b, far from both ends of its data. The tar's own headers stay intact
    // and a tar has no checksum over a member's contents, so nothing before the gzip trailer can
    // reveal it.
    flip_in(archive, b, 50000);
    const Reading r = read(archive, ArchiveKind::tar_gz);
    // Nothing is asked of the members here: they may have been given out as whole before the end
    // of the stream was reached.
    EXPECT_NE(r.failure.find("CRC"), std::string::npos) << r.failure;
}

// The archive's bytes in a file of memory, read as `kind`.
Reading read_bytes(const Bytes &bytes, ArchiveKind kind, std::string_view name) {
    Recorder sink;
    const int fd = memfd_create("archive", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Writing left the offset at the end of the data; a reader that goes on from there would find
    // nothing.
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    Reading r;
    r.failure = read_archive(fd, name, kind, sink);
    close(fd);
    EXPECT_FALSE(sink.open()) << "a member neither ended nor damaged";
    r.seen = std::move(sink.seen);
    return r;
}

// Every byte of a small archive flipped three ways and zeroed, and the
// archive cut at every offset (a plain tar is only cut): a reading that reports nothing amiss gives
// every member, whole, under its own name, with its own bytes.
TEST(Archive, NoFlipNorCutPassesForWhole) {
    TempDir dir;
    // Kept small on purpose: the number of readings grows with the archive's length and each one
    // goes over the archive again, so the time grows with the square of it.
    const std::vector<Member> members = {{"a.sfc", rom_bytes(300, 1)}, {"b.md", rom_bytes(200, 2)}};
    std::map<std::string, std::string> every;
    for (const Member &m : members) {
        every[m.name] = oracle_md5(m.data);
    }
    struct Form {
        const char *format, *file;
        bool flips;  // false: a plain tar, whose data no check covers, is cut only
    };
    const Form forms[] = {{"zip-stored", "s.zip", true}, {"zip-deflated", "d.zip", true},
                          {"7z", "s.7z", true},          {"tar.gz", "s.tar.gz", true},
                          {"gz", "a.sfc.gz", true},      {"tar", "s.tar", false}};
    for (const Form &form : forms) {
        const char *const format = form.format;
        const char *const file = form.file;
        SCOPED_TRACE(format);
        const ArchiveKind kind = archive_kind(file);
        const bool gz = kind == ArchiveKind::gz;
        // A gz holds one member, named after the file a.sfc.gz, so the truth is a.sfc alone; the
        // other forms must give both members.
        const std::map<std::string, std::string> truth =
            gz ? std::map<std::string, std::string>{{"a.sfc", oracle_md5(members[0].data)}} : every;
        const Bytes good = read_file(
            make_archive(dir, file, format, gz ? std::vector<Member>{members[0]} : members));
        size_t readings = 0, passed = 0;
        // Judges one variant. A reading that reports a failure or damage is accepted as it is; one
        // that reports nothing must match the truth in full. Some variants rightly pass, such as a
        // changed timestamp, which alters no member.
        const auto check = [&](const Bytes &bytes, const std::string &what) {
            const Reading r = read_bytes(bytes, kind, file);
            ++readings;
            // With no members at all, all_of is true, so an empty reading without a failure counts
            // as clean and then fails against the truth. That catches an archive whose damage
            // makes it look empty. An empty name counts as something amiss.
            const bool clean =
                r.failure.empty() && std::all_of(r.seen.begin(), r.seen.end(), [](const Seen &s) {
                    return s.damage.empty() && !s.name.empty();
                });
            if (!clean) {
                return;
            }
            ++passed;
            std::map<std::string, std::string> got;
            for (const Seen &s : r.seen) {
                got[s.name] = s.md5;
            }
            EXPECT_EQ(got, truth) << what;
            // The map merges members of the same name, so a member given twice would go unnoticed
            // without this count.
            EXPECT_EQ(r.seen.size(), truth.size()) << what;
        };
        check(good, "as made");
        for (size_t at = 0; at < good.size(); ++at) {
            // Keeps the first `at` bytes, from none at all up to one short of the whole.
            check(Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(at)),
                  "cut at " + std::to_string(at));
            if (!form.flips) {
                continue;
            }
            // The lowest bit, the highest bit and all bits at once: 0x50 becomes 0x51, 0xd0 and
            // 0xaf. The bytes are copied anew from `good` for each, so that changes never add up.
            for (const int flip : {0x01, 0x80, 0xff}) {
                Bytes bytes = good;
                bytes[at] = static_cast<uint8_t>(bytes[at] ^ flip);
                check(bytes, "flip " + std::to_string(flip) + " at " + std::to_string(at));
            }
            // A size or count zeroed says "nothing here" where a flip says "more".
            if (good[at] != 0) {
                // Bytes that are zero already are left out, as the result would be the archive as
                // made.
                Bytes bytes = good;
                bytes[at] = 0;
                check(bytes, "zero at " + std::to_string(at));
            }
        }
        // Goes into the test report and not into the verdict: how many variants were read and how
        // many of them passed as clean.
        RecordProperty(std::string(format) + "_readings", std::to_string(readings));
        RecordProperty(std::string(format) + "_clean", std::to_string(passed));
    }
}

// A member of 4 GiB and a little more: sizes past 32 bits (zip64, the gzip
// length kept modulo 2^32) stream through a fixed buffer.
class Zeros : public testing::TestWithParam<ArchiveKind> {};

TEST_P(Zeros, MemberPast4GiBStreamsWhole) {
    // 4097 MiB is 4,296,015,872 bytes, which is 2^32 + 1,048,576. Kept in 32 bits, the size would
    // read as 1 MiB, so a truncated length is plainly wrong and not just slightly off.
    constexpr uint64_t mib = 4097;
    const bool zip = GetParam() == ArchiveKind::zip;
    TempDir dir;
    // The gz is named zeros.iso.gz so that its member comes out as zeros.iso, the name that the
    // script gives the zip's member. The checks below then serve both.
    const fs::path archive = dir.path() / (zip ? "zeros.zip" : "zeros.iso.gz");
    // Given 300 seconds and not the default 60, because for a gz the script computes the CRC over
    // the full 4 GiB.
    run_tool("python3",
             {"-c", zeros_maker, zip ? "zip" : "gz", archive.string(), std::to_string(mib)}, {},
             300);
    const Reading r = read(archive, GetParam());
    EXPECT_EQ(r.failure, "");
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].name, "zeros.iso");
    EXPECT_EQ(r.seen[0].damage, "");
    EXPECT_EQ(r.seen[0].count, mib << 20);
    Oracle zeros;
    // The expected digest comes from the same count of zero bytes without going through the
    // archive, so it does not depend on the reader.
    zeros.fill(mib << 20, 0);
    EXPECT_EQ(r.seen[0].md5, zeros.hex());
}

INSTANTIATE_TEST_SUITE_P(Archive, Zeros, testing::Values(ArchiveKind::zip, ArchiveKind::gz),
                         [](const auto &p) { return p.param == ArchiveKind::zip ? "zip" : "gz"; });

}  // namespace
