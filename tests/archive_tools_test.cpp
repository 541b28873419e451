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

struct Image {
    std::string name;
    Bytes data;
};

// Data, then fill to the power of two, behind the header each system's
// dumps carry: iNES's 16 bytes, Lynx's 64, a copier's 512.
Bytes rom_like(size_t size, size_t header, uint8_t fill, uint32_t seed) {
    Bytes b(header, 0);
    const Bytes data = rom_bytes(size * 3 / 8, seed);
    b.insert(b.end(), data.begin(), data.end());
    b.resize(header + size, fill);
    if (header == 16) {
        Bytes nes(b);
        put_ines_header(nes, static_cast<uint8_t>(std::max<size_t>(1, size / model::bank)));
        return nes;
    }
    if (header == 64) {
        std::copy_n("LYNX", 4, b.begin());
    }
    return b;
}

std::vector<Image> images() {
    std::vector<Image> out;
    const char *suffix[] = {"md", "nes", "lnx", "smc"};
    const size_t headers[] = {0, 16, 64, 512};
    uint32_t seed = 1;
    for (const size_t size : {size_t{4} << 10, size_t{64} << 10, size_t{256} << 10}) {
        for (size_t h = 0; h < 4; h++) {
            const uint8_t fill = (seed % 2 == 0) ? 0xff : 0x00;
            std::string name = std::to_string(size >> 10);
            name.append("k_").append(std::to_string(headers[h])).append(".").append(suffix[h]);
            out.push_back({name, rom_like(size, headers[h], fill, seed++)});
        }
    }
    out.push_back({"big.nes", rom_like(size_t{2} << 20, 16, 0xff, seed++)});
    out.push_back({"big.md", rom_like(size_t{2} << 20, 0, 0x00, seed++)});
    Bytes noise = random_bytes((size_t{64} << 10) + 16, seed++);
    put_ines_header(noise, 4);
    out.push_back({"noise.nes", noise});
    out.push_back({"noise.sfc", random_bytes((size_t{1} << 20) + 512, seed++)});
    return out;
}

// A command run by sh in the images' folder: {out} is the archive, {files}
// the images' names, {one} the first image alone.
struct Tool {
    const char *name;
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

std::string replaced(std::string text, const std::string &key, const std::string &by) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, key.size(), by);
    }
    return text;
}

std::string sorted_lines(const std::string &text) {
    std::vector<std::string> lines = split_lines(text);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines) {
        out += l;
    }
    return out;
}

struct Listed {
    std::string out, err;
};

int collect(const zelvohash_member *m, void *user) {
    auto &l = *static_cast<Listed *>(user);
    const std::string name(m->name, m->name_size);
    if (m->status != ZELVOHASH_OK) {
        l.err += name + ": " + m->result.error + "\n";
        return 0;
    }
    for (size_t i = 0; i < m->result.count; i++) {
        l.out += std::string(m->result.lines[i].hex) + "\t" + m->result.lines[i].label +
                 "\tA\t" + name + "\n";
    }
    return 0;
}

class ArchiveTools : public testing::TestWithParam<Tool> {};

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
    if (suffix == "gz") {
        made.resize(1);
    }
    const std::string archive =
        suffix == "gz" ? made[0].name + ".gz" : std::string("set.") + tool.suffix;
    std::string command = replaced(tool.command, "{files}", files);
    command = replaced(command, "{one}", made[0].name);
    command = replaced(command, "{out}", "../" + archive);
    dir.write("pyzip.py", text_bytes(python_zip));
    run_tool("sh", {"-c", command}, dir.path() / "images", 300);
    if (testing::Test::HasFatalFailure()) {
        return;
    }

    std::string expected;
    for (const Image &i : made) {
        for (const std::string &line : model::lines(i.name, i.data)) {
            const size_t colon = line.find(": ");
            expected += line.substr(colon + 2, 32) + "\t" + line.substr(0, colon) + "\tA\t" +
                        i.name + "\n";
        }
    }
    expected = sorted_lines(expected);
    for (const char *jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const RunResult r = scan(dir, {"-j", jobs, archive});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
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

INSTANTIATE_TEST_SUITE_P(Made, ArchiveTools, testing::ValuesIn(tools),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
