// Archives as collectors' own tools make them, over images shaped like
// ROMs: power-of-two sizes with and without the headers that make them
// just longer than a block, tails of fill bytes, and incompressible ones.
// Every member must give the lines its image gives, with status 0, from the
// scanner at one job and at many and from the library's member call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "scan_support.hpp"
#include "zelvohash.h"

namespace {

using namespace archive_fixtures;

// Builds images from fixed seeds, packs them with outside tools or with a ZIP writer held here as
// Python text, and compares what the scanner and the library report with lines worked out from the
// unpacked bytes. Both reports are brought to one form, hash, label, the letter A for the archive
// and member name, parted by tabs: replaced swaps the archive's path in the scanner's output, and
// collect writes the form from the library's callback. The parameterized test runs once per row of
// the tool table. The plain tests cover where sizes are stated, false sizes and unreadable data,
// and check error texts too.
struct Image {
    // Doubles as the file's name on disk and as an unquoted word of a shell command, so it must
    // hold no space or shell sign.
    std::string name;
    Bytes data;
};

// Data, then fill to the power of two, behind the header each system's
// dumps carry: iNES's 16 bytes, Lynx's 64, a copier's 512.
Bytes rom_like(size_t size, size_t header, uint8_t fill, uint32_t seed) {
    // The header starts as zeros. Only lengths 16 and 64 are filled in below; a 512-byte one stays
    // all zero.
    Bytes b(header, 0);
    // Three eighths of the size is data: of 4096 bytes, 1536 are data and the resize below adds
    // 2560 of fill.
    const Bytes data = rom_bytes(size * 3 / 8, seed);
    b.insert(b.end(), data.begin(), data.end());
    b.resize(header + size, fill);
    if (header == 16) {
        Bytes nes(b);
        // An image smaller than one bank would divide to 0, so the count is held at 1 or more. The
        // cast keeps 8 bits, so the size must stay below 256 banks.
        put_ines_header(nes, static_cast<uint8_t>(std::max<size_t>(1, size / model::bank)));
        return nes;
    }
    if (header == 64) {
        // Copies the four letters without the literal's ending NUL; the other 60 header bytes stay
        // zero.
        std::copy_n("LYNX", 4, b.begin());
    }
    return b;
}

// Each image takes the next seed, so contents differ between images but are the same on every run.
// The first image matters by its place: it is the one the gzip rows pack alone.
std::vector<Image> images() {
    std::vector<Image> out;
    const char *suffix[] = {"md", "nes", "lnx", "smc"};
    const size_t headers[] = {0, 16, 64, 512};
    uint32_t seed = 1;
    for (const size_t size : {size_t{4} << 10, size_t{64} << 10, size_t{256} << 10}) {
        // The index pairs a header length with a file ending, giving 4k_0.md, 4k_16.nes, 4k_64.lnx
        // and 4k_512.smc for the first size.
        for (size_t h = 0; h < 4; h++) {
            // Seeds run from 1 to 12 here, four per size, so .md and .lnx images get zeros and
            // .nes and .smc images get 0xff at every size. Another header length in the list would
            // shift that pairing.
            const uint8_t fill = (seed % 2 == 0) ? 0xff : 0x00;
            std::string name = std::to_string(size >> 10);
            name.append("k_").append(std::to_string(headers[h])).append(".").append(suffix[h]);
            out.push_back({name, rom_like(size, headers[h], fill, seed++)});
        }
    }
    out.push_back({"big.nes", rom_like(size_t{2} << 20, 16, 0xff, seed++)});
    out.push_back({"big.md", rom_like(size_t{2} << 20, 0, 0x00, seed++)});
    // Random bytes throughout, with no run of fill for a packer to shorten. The header is then
    // written over the start, and the 16 extra bytes keep the length at header plus 64 KiB.
    Bytes noise = random_bytes((size_t{64} << 10) + 16, seed++);
    put_ines_header(noise, 4);
    out.push_back({"noise.nes", noise});
    // The 512 bytes in front are random as well, unlike the zeros that rom_like leaves there.
    out.push_back({"noise.sfc", random_bytes((size_t{1} << 20) + 512, seed++)});
    return out;
}

// A command run by sh in the images' folder: {out} is the archive, {files}
// the images' names, {one} the first image alone.
struct Tool {
    // Becomes the test's name in googletest, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    // Ends the archive's file name. The value gz also makes the test expect the first image alone.
    const char *suffix;
    const char *command;
};

// Python's zipfile, to a file or, with "stream", to a pipe: then it writes
// each member's sizes after its data.
constexpr const char *python_zip = R"(
import sys, zipfile
out, method, how, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
method = {'deflate': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2,
          'lzma': zipfile.ZIP_LZMA}[method]
class Pipe:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(out, 'wb') as f:
    with zipfile.ZipFile(Pipe(f) if how == 'stream' else f, 'w', method) as z:
        for name in files:
            z.write(name)
)";

// Commands run inside the images' folder, hence ../pyzip.py in the Python rows. The zip rows that
// end in cat write to a pipe, where zip cannot go back to fill in a header, so the sizes follow
// the data.
const Tool tools[] = {
    {"zip_0", "zip", "zip -q -0 {out} {files}"},
    {"zip_1", "zip", "zip -q -1 {out} {files}"},
    {"zip_6", "zip", "zip -q -6 {out} {files}"},
    {"zip_9", "zip", "zip -q -9 {out} {files}"},
    {"zip_bzip2", "zip", "zip -q -Z bzip2 {out} {files}"},
    {"zip_streamed", "zip", "zip -q - {files} | cat > {out}"},
    {"zip_bzip2_streamed", "zip", "zip -q -Z bzip2 - {files} | cat > {out}"},
    {"zip_zip64", "zip", "zip -q -fz {out} {files}"},
    {"7zip_zip_deflate", "zip", "7z a -bd -bso0 -tzip -mm=Deflate {out} {files}"},
    {"7zip_zip_deflate_ultra", "zip", "7z a -bd -bso0 -tzip -mm=Deflate -mx=9 {out} {files}"},
    {"7zip_zip_bzip2", "zip", "7z a -bd -bso0 -tzip -mm=BZip2 {out} {files}"},
    {"7zip_zip_lzma", "zip", "7z a -bd -bso0 -tzip -mm=LZMA {out} {files}"},
    {"7zip_zip_ppmd", "zip", "7z a -bd -bso0 -tzip -mm=PPMd {out} {files}"},
    {"7zip_zip_store", "zip", "7z a -bd -bso0 -tzip -mm=Copy {out} {files}"},
    {"bsdtar_zip", "zip", "bsdtar -c -f {out} --format zip {files}"},
    {"bsdtar_zip_store", "zip",
     "bsdtar -c -f {out} --format zip --options zip:compression=store {files}"},
    {"python_deflate", "zip", "python3 ../pyzip.py {out} deflate file {files}"},
    {"python_bzip2", "zip", "python3 ../pyzip.py {out} bzip2 file {files}"},
    {"python_lzma", "zip", "python3 ../pyzip.py {out} lzma file {files}"},
    {"python_deflate_streamed", "zip", "python3 ../pyzip.py {out} deflate stream {files}"},
    {"python_bzip2_streamed", "zip", "python3 ../pyzip.py {out} bzip2 stream {files}"},
    {"python_lzma_streamed", "zip", "python3 ../pyzip.py {out} lzma stream {files}"},
    {"7z_solid_fast", "7z", "7z a -bd -bso0 -t7z -ms=on -mx=1 {out} {files}"},
    {"7z_solid_ultra", "7z", "7z a -bd -bso0 -t7z -ms=on -mx=9 {out} {files}"},
    {"7z_not_solid", "7z", "7z a -bd -bso0 -t7z -ms=off {out} {files}"},
    {"7z_ppmd", "7z", "7z a -bd -bso0 -t7z -m0=PPMd {out} {files}"},
    {"7z_bzip2", "7z", "7z a -bd -bso0 -t7z -m0=BZip2 {out} {files}"},
    {"7z_deflate", "7z", "7z a -bd -bso0 -t7z -m0=Deflate {out} {files}"},
    {"7z_store", "7z", "7z a -bd -bso0 -t7z -m0=Copy {out} {files}"},
    {"bsdtar_7z", "7z", "bsdtar -c -f {out} --format 7zip {files}"},
    {"tar", "tar", "tar -cf {out} {files}"},
    {"tar_gzip", "tar.gz", "tar -czf {out} {files}"},
    {"tar_bzip2", "tar.bz2", "tar -cjf {out} {files}"},
    {"tar_xz", "tar.xz", "tar -cJf {out} {files}"},
    {"tar_zstd", "tar.zst", "tar --zstd -cf {out} {files}"},
    {"gzip", "gz", "gzip -9 -c {one} > {out}"},
    {"gzip_fast", "gz", "gzip -1 -c {one} > {out}"},
};

// Each pass searches again from the start, so the loop ends only if `by` does not contain `key`.
// Swapping a tabbed archive path for a tabbed A meets this.
std::string replaced(std::string text, const std::string &key, const std::string &by) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, key.size(), by);
    }
    return text;
}

// Lets outputs be compared whatever order a tool stored the members in. Both sides of a comparison
// must pass through here, as the lines are joined again with nothing put between them.
std::string sorted_lines(const std::string &text) {
    std::vector<std::string> lines = split_lines(text);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines) {
        out += l;
    }
    return out;
}

// What collect gathers over one call: result lines in `out`, one line per failed member in `err`.
struct Listed {
    std::string out, err;
};

// Callback for zelvohash_archive_members; `user` must point to a Listed. A failed member adds its
// error and no hash lines.
int collect(const zelvohash_member *m, void *user) {
    auto &l = *static_cast<Listed *>(user);
    // The length is given apart from the pointer, so the name is taken by size rather than up to a
    // NUL.
    const std::string name(m->name, m->name_size);
    if (m->status != ZELVOHASH_OK) {
        l.err += name + ": " + m->result.error + "\n";
        // A member's failure is recorded, not returned: the tests read it from `err` and from the
        // status of the whole call.
        return 0;
    }
    for (size_t i = 0; i < m->result.count; i++) {
        l.out += std::string(m->result.lines[i].hex) + "\t" + m->result.lines[i].label + "\tA\t" +
                 name + "\n";
    }
    return 0;
}

class ArchiveTools : public testing::TestWithParam<Tool> {};

// Expected lines come from the images in memory, never from the archive, so a tool that packs
// wrongly and a reader that reads wrongly both show up as a difference.
TEST_P(ArchiveTools, EveryMemberGivesTheLinesOfItsImage) {
    const Tool &tool = GetParam();
    TempDir dir;
    std::vector<Image> made = images();
    std::string files;
    for (const Image &i : made) {
        dir.write("images/" + i.name, i.data);
        files.append(files.empty() ? "" : " ").append(i.name);
    }
    const std::string suffix = tool.suffix;
    // gzip holds a single file, so only the first image may be expected. The others are still on
    // disk but go unused by the command.
    if (suffix == "gz") {
        made.resize(1);
    }
    // The gzip archive is called 4k_0.md.gz, which without its ending is the member name expected
    // below; the others are called set.zip, set.7z and so on.
    const std::string archive =
        suffix == "gz" ? made[0].name + ".gz" : std::string("set.") + tool.suffix;
    std::string command = replaced(tool.command, "{files}", files);
    command = replaced(command, "{one}", made[0].name);
    // The archive goes one folder up, beside the images' folder, where it cannot end up among its
    // own input and where the scans look for it.
    command = replaced(command, "{out}", "../" + archive);
    dir.write("pyzip.py", text_bytes(python_zip));
    run_tool("sh", {"-c", command}, dir.path() / "images", 300);
    // A fatal assertion inside a helper returns from the helper only. Without this check the test
    // would go on to scan an archive that was not made.
    if (testing::Test::HasFatalFailure()) {
        return;
    }

    std::string expected;
    for (const Image &i : made) {
        for (const std::string &line : model::lines(i.name, i.data)) {
            // A model line reads label, colon, space, hash. For the label NES the colon is at 3,
            // so the 32 hash digits start at 5.
            const size_t colon = line.find(": ");
            expected +=
                line.substr(colon + 2, 32) + "\t" + line.substr(0, colon) + "\tA\t" + i.name + "\n";
        }
    }
    expected = sorted_lines(expected);
    for (const char *jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const RunResult r = scan(dir, {"-j", jobs, archive});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The scanner prints the archive as it was named on its command line. The tabs in the key
        // keep the swap to that whole field, so a member name is left alone.
        EXPECT_EQ(sorted_lines(replaced(r.out, "\t" + archive + "\t", "\tA\t")), expected);
    }
    SCOPED_TRACE("zelvohash_archive_members");
    Listed l;
    zelvohash_result result{};
    const std::string path = (dir.path() / archive).string();
    EXPECT_EQ(zelvohash_archive_members(path.c_str(), collect, &l, &result), ZELVOHASH_OK)
        << result.error;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(sorted_lines(l.out), expected);
}

// The prefix makes the suite Made/ArchiveTools, apart from the plain ArchiveTools tests below;
// googletest allows one fixture class per suite.
INSTANTIATE_TEST_SUITE_P(Made, ArchiveTools, testing::ValuesIn(tools),
                         [](const auto &p) { return std::string(p.param.name); });

// zip OUT METHOD HOW FILE...: a zip of one member per FILE, packed with
// METHOD (store, deflate, bzip2, lzma, zstd). HOW says where its sizes
// stand: "header", or after the data in a "descriptor" with or without its
// "signature", each with "64" for zip64's sizes; "empty" states 0 bytes and
// a CRC of 0 in both headers, whatever the data holds.
constexpr const char *crafted_zip = R"(
import bz2, struct, subprocess, sys, zipfile, zlib
out, method, how, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
wide, after = how.endswith('64'), how.startswith('descriptor')
def pack(data):
    if method == 'bzip2':
        return 12, bz2.compress(data)
    if method == 'lzma':
        c = zipfile.LZMACompressor()
        return 14, c.compress(data) + c.flush()
    if method == 'zstd':
        return 93, subprocess.run(['zstd', '-q', '-c'], input=data, stdout=subprocess.PIPE,
                                  check=True).stdout
    if method == 'deflate':
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return 8, c.compress(data) + c.flush()
    return 0, data
body, central = b'', b''
for name in files:
    data = open(name, 'rb').read()
    m, packed = pack(data)
    crc, size = (0, 0) if how == 'empty' else (zlib.crc32(data), len(data))
    n = name.encode()
    flags = (8 if after else 0) | (2 if m == 14 else 0)
    stated = (0, 0, 0) if after else (crc, len(packed), size)
    if wide:
        stated = (stated[0], 0xffffffff, 0xffffffff)
    extra = struct.pack('<HHQQ', 1, 16, 0 if after else size, 0 if after else len(packed)) if wide else b''
    at = len(body)
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, flags, m, 0, 0x21, *stated, len(n),
                        len(extra)) + n + extra + packed
    if after:
        body += struct.pack('<I', 0x08074b50) if 'signature' in how else b''
        body += struct.pack('<IQQ' if wide else '<III', crc, len(packed), size)
    cextra = struct.pack('<HHQQQ', 1, 24, size, len(packed), at) if wide else b''
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 45, flags, m, 0, 0x21, crc,
                           0xffffffff if wide else len(packed), 0xffffffff if wide else size,
                           len(n), len(cextra), 0, 0, 0, 0o100644 << 16,
                           0xffffffff if wide else at) + n + cextra
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(files), len(files), len(central), len(body), 0)
open(out, 'wb').write(body + central + end)
)";

// The sizes of a member that a streaming writer gives after its data, for
// every method: only deflate's and store's ends can be found in the data
// itself, and the others must be read by what the directory states.
TEST(ArchiveTools, SizesAfterTheDataForEveryMethod) {
    TempDir dir;
    // Listed in the order in which the names are passed to the script below, since this test
    // compares without sorting.
    const std::vector<Image> made = {{"a.nes", rom_like(64 << 10, 16, 0xff, 7)},
                                     {"b.md", random_bytes(1000, 8)},
                                     {"c.sfc", rom_like(256 << 10, 512, 0x00, 9)}};
    std::string expected;
    for (const Image &i : made) {
        dir.write("images/" + i.name, i.data);
        for (const std::string &line : model::lines(i.name, i.data)) {
            const size_t colon = line.find(": ");
            expected +=
                line.substr(colon + 2, 32) + "\t" + line.substr(0, colon) + "\tA\t" + i.name + "\n";
        }
    }
    dir.write("crafted.py", text_bytes(crafted_zip));
    for (const char *method : {"store", "deflate", "bzip2", "lzma", "zstd"}) {
        // The script reads these words by their parts: descriptor-signature64 starts with
        // descriptor, so sizes follow the data, holds signature, so a marker precedes them, and
        // ends in 64, so they are 8 bytes wide. With five methods this makes 30 archives.
        for (const char *how : {"header", "descriptor", "descriptor-signature", "header64",
                                "descriptor64", "descriptor-signature64"}) {
            SCOPED_TRACE(std::string(method) + " " + how);
            const std::string archive = std::string(method) + "-" + how + ".zip";
            run_tool("python3",
                     {"../crafted.py", "../" + archive, method, how, "a.nes", "b.md", "c.sfc"},
                     dir.path() / "images");
            for (const char *jobs : {"1", "4"}) {
                const RunResult r = scan(dir, {"-j", jobs, archive});
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
                // The crafted writer keeps the order of its arguments, so the lines must come in
                // that order even with four jobs.
                EXPECT_EQ(replaced(r.out, "\t" + archive + "\t", "\tA\t"), expected);
            }
            Listed l;
            zelvohash_result result{};
            EXPECT_EQ(
                zelvohash_archive_members((dir.path() / archive).c_str(), collect, &l, &result),
                ZELVOHASH_OK);
            EXPECT_EQ(l.err, "");
            EXPECT_EQ(l.out, expected);
        }
    }
}

// A member whose headers say it is empty is no image, unless its data says
// otherwise: then it hides one, and that is damage. An empty file that its
// writer compressed all the same is fine.
TEST(ArchiveTools, AMemberSaidEmptyThatHoldsDataIsDamaged) {
    // Two members make the point: a.md has 5000 bytes behind a stated 0, while e.md is truly
    // empty. bzip2, lzma and zstd still write some bytes for e.md, which must not count as damage.
    TempDir dir;
    dir.write("images/a.md", rom_bytes(5000, 3));
    dir.write("images/e.md", {});
    dir.write("crafted.py", text_bytes(crafted_zip));
    struct Case {
        const char *method, *damage;
    };
    // The last three texts stop before a number, as the packed size depends on the method.
    for (const Case c : {Case{"store", "holds more bytes than the 0 its header states"},
                         Case{"deflate", "holds more bytes than the 0 its header states"},
                         Case{"bzip2", "its header states 0 bytes but it packs "},
                         Case{"lzma", "its header states 0 bytes but it packs "},
                         Case{"zstd", "its header states 0 bytes but it packs "}}) {
        SCOPED_TRACE(c.method);
        const std::string archive = std::string(c.method) + ".zip";
        run_tool("python3", {"../crafted.py", "../" + archive, c.method, "empty", "a.md", "e.md"},
                 dir.path() / "images");
        const RunResult r = scan(dir, {archive});
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("zelvohash-scan: " + archive + ": a.md: " + c.damage))
            << r.err;
        // Exactly one line means that e.md raised no error of its own.
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.status, 1);
        Listed l;
        zelvohash_result result{};
        // The whole call reports damage although the callback returned 0 for the bad member.
        EXPECT_EQ(zelvohash_archive_members((dir.path() / archive).c_str(), collect, &l, &result),
                  ZELVOHASH_EDAMAGED);
        EXPECT_TRUE(l.err.starts_with(std::string("a.md: ") + c.damage)) << l.err;
    }
}

// What cannot be read is said in words: Deflate64 by its name, a damaged
// member of another method with libarchive's text less its line end.
TEST(ArchiveTools, WhatCannotBeReadIsSaidPlainly) {
    TempDir dir;
    const Bytes image = rom_like(64 << 10, 512, 0xff, 5);
    dir.write("images/a.smc", image);
    run_tool("7z", {"a", "-bd", "-bso0", "-tzip", "-mm=Deflate64", "../d64.zip", "a.smc"},
             dir.path() / "images");
    run_tool("7z", {"a", "-bd", "-bso0", "-tzip", "-mm=PPMd", "../ppmd.zip", "a.smc"},
             dir.path() / "images");
    // A byte of the PPMd data, past the member's header, is changed.
    Bytes ppmd = read_file(dir.path() / "ppmd.zip");
    // The fixed part of a ZIP local header is 30 bytes and the name a.smc is 5, so without an
    // extra field the data starts at 35 and this is its byte 200. XOR with a set bit changes the
    // byte whatever its value.
    ppmd[30 + 5 + 200] ^= 0x10;
    write_file(dir.path() / "ppmd.zip", ppmd);
    struct Case {
        const char *archive, *damage;
    };
    for (const Case c : {Case{"d64.zip", "uses Deflate64, which this program cannot read"},
                         Case{"ppmd.zip", "ZIP compressed data is wrong size"}}) {
        SCOPED_TRACE(c.archive);
        const RunResult r = scan(dir, {c.archive});
        EXPECT_EQ(r.out, "");
        const std::string head = std::string("zelvohash-scan: ") + c.archive + ": a.smc: ";
        EXPECT_TRUE(r.err.starts_with(head + c.damage)) << r.err;
        // Looks for a backslash followed by n, two characters: a line end shown in escaped form
        // would pass the line count below.
        EXPECT_EQ(r.err.find("\\n"), std::string::npos) << r.err;
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.status, 1);
        Listed l;
        zelvohash_result result{};
        EXPECT_EQ(zelvohash_archive_members((dir.path() / c.archive).c_str(), collect, &l, &result),
                  ZELVOHASH_EDAMAGED);
        EXPECT_TRUE(l.err.starts_with(std::string("a.smc: ") + c.damage)) << l.err;
        // collect adds one line end itself, so a line end kept in the library's message would
        // leave more than the one line.
        EXPECT_EQ(split_lines(l.err).size(), 1u) << l.err;
    }
}

}  // namespace
