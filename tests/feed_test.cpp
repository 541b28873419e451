// The feed between the archive layer and its callers: members come in the
// archive's order, as wanted, their chunks whole, whether decoded here or
// ahead; damage and another version of the file are judged as the verdict
// says; a spread zip's members are planned largest first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/zip.hpp"
#include "archive_fixtures.hpp"
#include "core/fd.hpp"
#include "feed/members.hpp"
#include "feed/spread.hpp"

namespace {

namespace fs = std::filesystem;
using namespace archive_fixtures;
using zelvo::archive::ArchiveKind;
using zelvo::archive::Voids;
using zelvo::feed::MemberFeed;

struct Fed {
    std::string name;
    std::string md5;     // of every chunk, once it ended whole
    std::string damage;  // once it ended damaged
};

std::vector<Fed> feed_all(MemberFeed &feed) {
    std::vector<Fed> fed;
    zelvo::feed::Member m;
    while (feed.next(m)) {
        Oracle md5;
        for (std::span<const uint8_t> chunk; !(chunk = feed.pull()).empty();) {
            EXPECT_LE(chunk.size(), MemberFeed::chunk_size);
            md5.update(chunk);
        }
        const bool whole = feed.state() == MemberFeed::State::whole;
        fed.push_back({m.name, whole ? md5.hex() : "", whole ? "" : feed.damage()});
    }
    return fed;
}

TEST(Feed, MembersComeAsWantedInOrderHereAndAhead) {
    TempDir dir;
    const std::vector<Member> members = {{"a.nes", nes_image(false)},
                                         {"dir/b.sfc", rom_bytes((size_t{1} << 18) + 512, 2)},
                                         {"c.md", rom_bytes(size_t{1} << 17, 3)}};
    for (const auto &[format, name, kind] : {std::tuple{"zip-deflated", "s.zip", ArchiveKind::zip},
                                             std::tuple{"tar.gz", "s.tar.gz", ArchiveKind::tar_gz},
                                             std::tuple{"7z", "s.7z", ArchiveKind::sevenzip}}) {
        std::vector<Member> portable = members;
        if (std::string_view(format) == "7z") {
            portable[1].name = "b.sfc";
        }
        const fs::path archive = make_archive(dir, name, format, portable);
        for (const bool ahead : {false, true}) {
            const zelvo::core::Fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            MemberFeed feed(
                fd.get(), name, kind, [](std::string_view m) { return !m.ends_with(".md"); }, ahead,
                false);
            const std::vector<Fed> fed = feed_all(feed);
            ASSERT_EQ(fed.size(), 2u) << format;
            for (size_t i = 0; i < 2; i++) {
                EXPECT_EQ(fed[i].name, portable[i].name);
                EXPECT_EQ(fed[i].md5, oracle_md5(portable[i].data)) << format << " " << ahead;
            }
            const zelvo::archive::Verdict v = feed.verdict({});
            EXPECT_EQ(v.voids, Voids::none);
            EXPECT_EQ(v.failure, "");
            EXPECT_EQ(feed.reads_ahead(), ahead);
            // Another version of the file voids every line, whatever was read.
            const zelvo::archive::Verdict changed = feed.verdict(zelvo::engine::Failure::changed());
            EXPECT_EQ(changed.voids, Voids::all);
            EXPECT_EQ(changed.version, zelvo::engine::Failure::Kind::changed);
            EXPECT_EQ(changed.failure, zelvo::engine::file_changed);
        }
    }
}

TEST(Feed, DamageIsNamedAndTheCompressedTarsCheckVoidsTheRest) {
    TempDir dir;
    const std::vector<Member> members = {{"a.sfc", random_bytes(20000, 1)},
                                         {"b.sfc", random_bytes(30000, 2)}};
    // The zip's damaged member is its own; the others keep their lines.
    const fs::path zip = make_archive(dir, "d.zip", "zip-stored", members);
    flip_in(zip, members[0].data, 100);
    {
        const zelvo::core::Fd fd(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
        MemberFeed feed(fd.get(), "d.zip", ArchiveKind::zip, nullptr, false, false);
        const std::vector<Fed> fed = feed_all(feed);
        ASSERT_EQ(fed.size(), 2u);
        EXPECT_NE(fed[0].damage, "");
        EXPECT_EQ(fed[1].md5, oracle_md5(members[1].data));
        EXPECT_EQ(feed.verdict({}).voids, Voids::none);
    }
    // A tar.gz's check covers the whole tar: the member it fails on is
    // damaged, and the members before it give no line either.
    // Deflate stores the midst of random data: a flip there inflates
    // without a trace until the trailer's CRC. Members larger than a block
    // come before it.
    const std::vector<Member> large = {{"a.sfc", random_bytes(size_t{1} << 18, 1)},
                                       {"b.sfc", random_bytes(size_t{1} << 18, 2)}};
    const fs::path tgz = make_archive(dir, "d.tar.gz", "tar.gz", large);
    flip_in(tgz, large[1].data, 150000);
    const zelvo::core::Fd fd(open(tgz.c_str(), O_RDONLY | O_CLOEXEC));
    MemberFeed feed(fd.get(), "d.tar.gz", ArchiveKind::tar_gz, nullptr, false, false);
    const std::vector<Fed> fed = feed_all(feed);
    const zelvo::archive::Verdict v = feed.verdict({});
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[0].md5, oracle_md5(large[0].data));
    EXPECT_NE(fed[1].damage.find("CRC"), std::string::npos) << fed[1].damage;
    EXPECT_EQ(v.voids, Voids::whole);
    EXPECT_EQ(v.failure, "the data before the damage is not vouched for: no member gives a line");
}

TEST(Feed, ASpreadZipIsPlannedLargestFirstInTheDirectorysOrder) {
    TempDir dir;
    const fs::path zip = make_archive(dir, "s.zip", "zip-deflated",
                                      {{"small.sfc", rom_bytes(1000, 1)},
                                       {"folder", {}, true},
                                       {"empty.sfc", {}},
                                       {"large.sfc", rom_bytes(size_t{1} << 17, 2)},
                                       {"skipped.md", rom_bytes(size_t{1} << 18, 3)},
                                       {"middle.sfc", rom_bytes(size_t{1} << 14, 4)}});
    const zelvo::core::Fd fd(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    const zelvo::archive::ZipDirectory d = zelvo::archive::read_zip_directory(fd.get());
    ASSERT_TRUE(d.whole);
    const zelvo::feed::SpreadPlan plan =
        zelvo::feed::plan_spread(d, [](std::string_view m) { return !m.ends_with(".md"); });
    std::vector<std::string> planned;
    for (const zelvo::feed::Planned &p : plan.members) {
        planned.push_back(d.members[p.member].name);
        EXPECT_EQ(p.why, "");
    }
    EXPECT_EQ(planned, (std::vector<std::string>{"small.sfc", "large.sfc", "middle.sfc"}));
    EXPECT_EQ(plan.order, (std::vector<size_t>{1, 2, 0}));
    // Each planned member reads on its own, over the one descriptor.
    MemberFeed feed(fd.get(), d, plan.members[plan.order[0]].member, false);
    const std::vector<Fed> fed = feed_all(feed);
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_EQ(fed[0].md5, oracle_md5(rom_bytes(size_t{1} << 17, 2)));
}

}  // namespace
