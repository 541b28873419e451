// Archive fixtures made as the tests run: by Python's zipfile, tarfile and
// gzip, by bsdtar and by zip, never downloaded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace archive_fixtures {

namespace fs = std::filesystem;

struct Member {
    std::string name;
    Bytes data;
    bool folder = false;
    bool portable = true;  // a name that every format and a folder on disk can hold
};

// Builds archives in the format `format` (zip-stored, zip-deflated, tar, tar.gz, tar.bz2,
// tar.xz: Python; 7z, 7z-store, tar.zst: bsdtar; gz: Python's gzip, one member).
inline constexpr const char *python_maker = R"(
import gzip, io, os, sys, tarfile, zipfile
fmt, out, src = sys.argv[1:]
entries = []
for line in open(os.path.join(src, 'list'), 'rb').read().splitlines():
    kind, index, name = line.split(b' ')
    data = open(os.path.join(src, index.decode()), 'rb').read() if kind == b'f' else None
    entries.append((bytes.fromhex(name.decode()), data))

class Raw(zipfile.ZipInfo):
    # The name's bytes as they are; flagged UTF-8 only when they are that.
    def _encodeFilenameFlags(self):
        try:
            utf8 = max(self.raw) > 127 and self.raw.decode('utf-8') is not None
        except UnicodeDecodeError:
            utf8 = False
        return self.raw, self.flag_bits | (0x800 if utf8 else 0)

if fmt.startswith('zip'):
    method = zipfile.ZIP_STORED if fmt == 'zip-stored' else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(out, 'w') as z:
        for name, data in entries:
            info = Raw(name.decode('latin-1'), (2000, 1, 1, 0, 0, 0))
            info.raw = name
            info.compress_type = method
            if data is None:
                info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, data or b'')
elif fmt.startswith('tar'):
    mode = {'tar': 'w', 'tar.gz': 'w:gz', 'tar.bz2': 'w:bz2', 'tar.xz': 'w:xz'}[fmt]
    with tarfile.open(out, mode, format=tarfile.GNU_FORMAT, encoding='utf-8',
                      errors='surrogateescape') as t:
        for name, data in entries:
            info = tarfile.TarInfo(name.decode('utf-8', 'surrogateescape'))
            info.mtime = 946684800
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
else:
    [(name, data)] = entries
    with gzip.open(out, 'wb') as g:
        g.write(data)
)";

inline std::string hex_of(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : s) {
        out += digits[static_cast<uint8_t>(c) >> 4];
        out += digits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

inline void run_tool(const std::string &program, const std::vector<std::string> &args,
                     const fs::path &cwd = {}, int timeout_seconds = 60) {
    RunOptions options;
    options.program = program;
    options.cwd = cwd;
    options.timeout_seconds = timeout_seconds;
    const RunResult r = run_program(args, options);
    ASSERT_EQ(r.status, 0) << program << " failed: " << r.err;
}

inline fs::path make_archive(const TempDir &dir, const std::string &file_name,
                             const std::string &format, const std::vector<Member> &members) {
    const fs::path out = dir.path() / file_name;
    const fs::path src = dir.path() / (file_name + ".src");
    fs::create_directories(src);
    if (format.starts_with("7z") || format == "tar.zst") {
        // bsdtar takes the members from a folder, in the order named, no recursion.
        std::vector<std::string> args = {"-c", "-n", "-f", out.string()};
        if (format == "tar.zst") {
            args.insert(args.end(), {"--zstd", "--format", "gnutar"});
        } else {
            args.insert(args.end(), {"--format", "7zip"});
            if (format == "7z-store") {
                args.insert(args.end(), {"--options", "7zip:compression=store"});
            }
        }
        for (const Member &m : members) {
            if (m.folder) {
                fs::create_directories(src / m.name);
            } else {
                dir.write((src / m.name).lexically_relative(dir.path()).string(), m.data);
            }
            args.push_back(m.name);
        }
        run_tool("bsdtar", args, src);
        return out;
    }
    std::ofstream list(src / "list", std::ios::binary);
    for (size_t i = 0; i < members.size(); ++i) {
        const Member &m = members[i];
        list << (m.folder ? "d " : "f ") << i << " " << hex_of(m.name) << "\n";
        if (!m.folder) {
            dir.write((src / std::to_string(i)).lexically_relative(dir.path()).string(), m.data);
        }
    }
    list.close();
    run_tool("python3", {"-c", python_maker, format, out.string(), src.string()});
    return out;
}

// Compressible bytes, so that deflate and LZMA do more than store.
inline Bytes rom_bytes(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    for (size_t i = 0; i < n; ++i) {
        b[i] = i % 7 == 0 ? b[i] : static_cast<uint8_t>(b[i] & 3);
    }
    return b;
}

// Two PRG banks behind an iNES header, with or without the trainer bit.
inline Bytes nes_image(bool trainer) {
    Bytes b = rom_bytes(16 + (trainer ? 512 : 0) + 2 * model::bank, trainer ? 41 : 42);
    put_ines_header(b, 2);
    b[6] = trainer ? 4 : 0;
    return b;
}

inline Bytes read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const fs::path &p, const Bytes &bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Flips one byte of `member`'s data where the archive holds it stored, found
// by the 64 bytes at `at` in the member.
inline void flip_in(const fs::path &archive, const Bytes &member, size_t at = 0) {
    Bytes bytes = read_file(archive);
    const auto found = std::search(bytes.begin(), bytes.end(), member.begin() + ptrdiff_t(at),
                                   member.begin() + ptrdiff_t(at + 64));
    ASSERT_NE(found, bytes.end()) << "member data not found stored";
    found[32] ^= 0x20;
    write_file(archive, bytes);
}

// A zip (python3 -c zeros_maker zip OUT MIB) or gz (gz OUT MIB) of one member,
// zeros.iso, of MIB MiB of zeros, deflated. Quick to make whatever its size:
// after a full flush each MiB of zeros deflates to the same piece.
inline constexpr const char *zeros_maker = R"(
import struct, sys, zipfile, zlib
fmt, out, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
chunk = bytes(1 << 20)
c = zlib.compressobj(1, zlib.DEFLATED, -15)
piece = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
last = c.flush()
if fmt == 'gz':
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(chunk, crc)
    with open(out, 'wb') as f:
        f.write(b'\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03')
        for _ in range(mib):
            f.write(piece)
        f.write(last + struct.pack('<II', crc, (mib << 20) & 0xffffffff))
else:
    class Same:
        def compress(self, data):
            return piece
        def flush(self):
            return last
    zipfile._get_compressor = lambda *args: Same()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        with z.open('zeros.iso', 'w', force_zip64=True) as f:
            for _ in range(mib):
                f.write(chunk)
)";

}  // namespace archive_fixtures
