// The feed between the archive layer and its callers: members come in the
// archive's order, as wanted, their chunks whole, whether decoded here or
// ahead; damage and another version of the file are judged as the verdict
// says; a spread zip's members are planned largest first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// Side by side, as a worker's lanes take them: the members are opened as
// far as the decoder reached (`all`: to the archive's end, before any is
// read), a chunk of each taken in turn. `most` is how many were open at once.
std::vector<Fed> feed_side_by_side(MemberFeed &feed, bool all, size_t &most) {
    struct Reading {
        size_t id;
        size_t fed;
        Bytes bytes;
    };
    std::vector<Fed> fed;
    std::vector<Reading> open;
    bool ended = false;
    most = 0;
    while (!ended || !open.empty()) {
        zelvo::feed::Member m;
        size_t id = 0;
        MemberFeed::Opened opened = MemberFeed::Opened::later;
        while (!ended &&
               (opened = feed.open(m, id, all || open.empty())) == MemberFeed::Opened::member) {
            fed.push_back({m.name, "", ""});
            open.push_back({id, fed.size() - 1, {}});
        }
        ended = ended || opened == MemberFeed::Opened::end;
        most = std::max(most, open.size());
        bool moved = false;
        for (Reading &r : open) {
            const std::span<const uint8_t> chunk = feed.take(r.id);
            EXPECT_LE(chunk.size(), MemberFeed::chunk_size);
            r.bytes.insert(r.bytes.end(), chunk.begin(), chunk.end());
            moved = moved || !chunk.empty();
        }
        std::erase_if(open, [&](const Reading &r) {
            const MemberFeed::State state = feed.state(r.id);
            if (state == MemberFeed::State::reading) {
                return false;
            }
            fed[r.fed].md5 = state == MemberFeed::State::whole ? oracle_md5(r.bytes) : "";
            fed[r.fed].damage = state == MemberFeed::State::damaged ? feed.damage(r.id) : "";
            feed.close(r.id);
            moved = true;
            return true;
        });
        if (!moved && !ended) {
            feed.wait();
        }
    }
    return fed;
}

TEST(Feed, MembersDecodedAheadAreReadSideBySideWhole) {
    TempDir dir;
    std::vector<Member> members;
    // Some of a block or less, some of several, one empty (never given).
    const size_t sizes[] = {1000, 9000, (size_t{1} << 16) + 300, 300000, 0, (size_t{1} << 20) + 77};
    for (size_t i = 0; i < std::size(sizes); i++) {
        members.push_back(
            {"m" + std::to_string(i) + ".sfc", rom_bytes(sizes[i], static_cast<uint32_t>(i + 1))});
    }
    std::vector<Member> given = members;
    given.erase(given.begin() + 4);
    for (const auto &[format, name, kind] :
         {std::tuple{"tar.gz", "s.tar.gz", ArchiveKind::tar_gz},
          std::tuple{"tar.zst", "s.tar.zst", ArchiveKind::tar_zst},
          std::tuple{"7z", "s.7z", ArchiveKind::sevenzip}}) {
        const fs::path archive = make_archive(dir, name, format, members);
        for (const bool ahead : {false, true}) {
            for (const bool all : {false, true}) {
                const zelvo::core::Fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
                MemberFeed feed(fd.get(), name, kind, nullptr, ahead, false);
                size_t most = 0;
                const std::vector<Fed> fed = feed_side_by_side(feed, all, most);
                ASSERT_EQ(fed.size(), given.size()) << format;
                for (size_t i = 0; i < given.size(); i++) {
                    EXPECT_EQ(fed[i].name, given[i].name) << format;
                    EXPECT_EQ(fed[i].md5, oracle_md5(given[i].data)) << format << " " << ahead;
                }
                // Decoded here, one member is read at a time; ahead, every
                // one of these fits what the decoder may hold.
                if (!ahead || all) {
                    EXPECT_EQ(most, ahead ? given.size() : 1u) << format;
                }
                EXPECT_EQ(feed.verdict({}).voids, Voids::none);
                EXPECT_EQ(feed.verdict({}).failure, "");
            }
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
    // So it is, read one after another or side by side, decoded here or ahead.
    for (const bool side_by_side : {false, true}) {
        for (const bool ahead : {false, true}) {
            const zelvo::core::Fd fd(open(tgz.c_str(), O_RDONLY | O_CLOEXEC));
            MemberFeed feed(fd.get(), "d.tar.gz", ArchiveKind::tar_gz, nullptr, ahead, false);
            size_t most = 0;
            const std::vector<Fed> fed =
                side_by_side ? feed_side_by_side(feed, true, most) : feed_all(feed);
            const zelvo::archive::Verdict v = feed.verdict({});
            ASSERT_EQ(fed.size(), 2u);
            EXPECT_EQ(fed[0].md5, oracle_md5(large[0].data));
            EXPECT_NE(fed[1].damage.find("CRC"), std::string::npos) << fed[1].damage;
            EXPECT_EQ(v.voids, Voids::whole);
            EXPECT_EQ(v.failure,
                      "the data before the damage is not vouched for: no member gives a line");
        }
    }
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
