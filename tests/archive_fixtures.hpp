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

// One member to be stored. Tests fill it by position, so the order of the fields matters:
// {"games", {}, true} is a folder, and {"../up.smc", bytes, false, false} is a file whose name
// suits only some formats.
struct Member {
    std::string name;
    // Left empty for a folder: make_archive does not look at it when `folder` is set. An empty
    // file also has no bytes here, so `folder` is what tells the two apart.
    Bytes data;
    bool folder = false;
    // make_archive does not check this flag. A caller that picks a bsdtar format must first drop
    // the members where it is false, since those names become real paths on disk.
    bool portable = true;  // a name that every format and a folder on disk can hold
};

// Builds archives in the format `format` (zip-stored, zip-deflated, zip-bzip2, zip-lzma, tar,
// tar.gz, tar.bz2,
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
    method = {'zip-stored': zipfile.ZIP_STORED, 'zip-deflated': zipfile.ZIP_DEFLATED,
              'zip-bzip2': zipfile.ZIP_BZIP2, 'zip-lzma': zipfile.ZIP_LZMA}[fmt]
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

// Gives two lowercase hex digits for each byte, high half first, so "a.sfc" becomes 612e736663.
// The Python maker reads its list line by line and splits at spaces, so a name holding a newline,
// a space or invalid UTF-8 could not be written there as it is.
inline std::string hex_of(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : s) {
        // The cast comes before the shift because char may be signed: byte 0xff would then be -1,
        // and -1 >> 4 is still -1, an index outside the table. As uint8_t it gives 15 and 15, thus
        // "ff".
        out += digits[static_cast<uint8_t>(c) >> 4];
        out += digits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

// Runs a program and fails the test unless it exits with status 0. A fatal assertion needs a
// function that returns void, and it leaves only this function: the caller goes on with the test
// already marked as failed.
inline void run_tool(const std::string &program, const std::vector<std::string> &args,
                     const fs::path &cwd = {}, int timeout_seconds = 60) {
    RunOptions options;
    options.program = program;
    options.cwd = cwd;
    options.timeout_seconds = timeout_seconds;
    // The arguments go as a list, each one whole, so the multi-line Python scripts and file names
    // with spaces need no quoting here.
    const RunResult r = run_program(args, options);
    ASSERT_EQ(r.status, 0) << program << " failed: " << r.err;
}

// Makes the archive `file_name` in `dir` and returns its path. What it is made from lies beside it
// in `file_name`.src, so archives made in one TempDir need different names, or their sources mix.
// Members keep the order of `members`. The format "gz" takes exactly one member, since the script
// unpacks a list of one entry.
inline fs::path make_archive(const TempDir &dir, const std::string &file_name,
                             const std::string &format, const std::vector<Member> &members) {
    const fs::path out = dir.path() / file_name;
    const fs::path src = dir.path() / (file_name + ".src");
    fs::create_directories(src);
    // Two ways of passing members on: bsdtar reads them from disk under their real names, while
    // the Python script gets numbered data files and names in hex. Only the second can carry names
    // that a folder cannot hold.
    if (format.starts_with("7z") || format == "tar.zst") {
        // bsdtar takes the members from a folder, in the order named, no recursion.
        std::vector<std::string> args = {"-c", "-n", "-f", out.string()};
        // The container is given by option and not left to bsdtar to derive from the file name, so
        // a test is free to name its archive as it likes.
        if (format == "tar.zst") {
            args.insert(args.end(), {"--zstd", "--format", "gnutar"});
        } else {
            args.insert(args.end(), {"--format", "7zip"});
            // Both 7z formats share the container; this one turns compression off, so that a
            // member's bytes stand in the archive as they are and flip_in can find them.
            if (format == "7z-store") {
                args.insert(args.end(), {"--options", "7zip:compression=store"});
            }
        }
        for (const Member &m : members) {
            if (m.folder) {
                // A folder must come before its files in `members`, as "games" does before
                // "games/game.lnx", so that it exists by the time they are written.
                fs::create_directories(src / m.name);
            } else {
                // dir.write takes a path relative to the TempDir, hence the conversion: b.sfc for
                // crc.7z is written as crc.7z.src/b.sfc. The conversion works on the text of the
                // paths alone and does not look at the disk.
                dir.write((src / m.name).lexically_relative(dir.path()).string(), m.data);
            }
            // Each member is named by itself. With recursion on, "games" would bring in its files
            // and "games/game.lnx" would then store one of them a second time.
            args.push_back(m.name);
        }
        // Run inside the source folder, so that the names given are both the paths to read and the
        // names stored, without the temporary folder's path in front.
        run_tool("bsdtar", args, src);
        return out;
    }
    // The list that the script reads: one line per member with its kind, its index and its name in
    // hex. The data lies in a file named by the index, so a name such as "../up.smc" never becomes
    // a path on disk.
    std::ofstream list(src / "list", std::ios::binary);
    for (size_t i = 0; i < members.size(); ++i) {
        const Member &m = members[i];
        // For example, a first member a.sfc gives "f 0 612e736663", and a folder games at index 3
        // gives "d 3 67616d6573". The script splits at single spaces and expects exactly three
        // fields.
        list << (m.folder ? "d " : "f ") << i << " " << hex_of(m.name) << "\n";
        // A folder uses up its index without a data file, so the numbers on disk can have gaps.
        // The script opens a data file only for lines of kind f.
        if (!m.folder) {
            dir.write((src / std::to_string(i)).lexically_relative(dir.path()).string(), m.data);
        }
    }
    // Closed before the script starts: lines still in the stream's buffer would be missing from
    // the file, and the archive would lack its last members.
    list.close();
    // With -c, Python leaves the arguments after the script in sys.argv[1:], in this order:
    // format, output path, source folder.
    run_tool("python3", {"-c", python_maker, format, out.string(), src.string()});
    return out;
}

// Compressible bytes, so that deflate and LZMA do more than store.
inline Bytes rom_bytes(size_t n, uint32_t seed) {
    // Starts from bytes that do not compress and then takes most of their variety away, so the
    // result still depends on `seed` while a compressor has something to gain.
    Bytes b = random_bytes(n, seed);
    for (size_t i = 0; i < n; ++i) {
        // Every seventh byte keeps its 8 bits and the six between keep their low 2, with values 0
        // to 3. That leaves at most 8 + 6 * 2 = 20 bits in 7 bytes, well under half of the 56 that
        // they take up.
        b[i] = i % 7 == 0 ? b[i] : static_cast<uint8_t>(b[i] & 3);
    }
    return b;
}

// Two PRG banks behind an iNES header, with or without the trainer bit.
inline Bytes nes_image(bool trainer) {
    // The 16 bytes are the header and the 512 the trainer that lies between it and the banks. The
    // seeds differ, so the two images differ in their contents too and a mix-up shows in the
    // digest.
    Bytes b = rom_bytes(16 + (trainer ? 512 : 0) + 2 * model::bank, trainer ? 41 : 42);
    put_ines_header(b, 2);
    // Bit 2 of byte 6 is the trainer flag of iNES. It is set after put_ines_header, so that this
    // value is the one that stands and agrees with the size chosen above.
    b[6] = trainer ? 4 : 0;
    return b;
}

// Reads the whole file as raw bytes; the stream buffer's iterator skips no whitespace. A file that
// cannot be opened gives empty Bytes and no error, so a caller that searches the result must
// handle finding nothing.
inline Bytes read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Replaces the whole file. Truncating matters when the new contents are shorter, as after a cut:
// the old tail would otherwise remain and undo it.
inline void write_file(const fs::path &p, const Bytes &bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Flips one byte of `member`'s data where the archive holds it stored, found
// by the 64 bytes at `at` in the member.
inline void flip_in(const fs::path &archive, const Bytes &member, size_t at = 0) {
    // `member` must hold at least `at` + 64 bytes. The archive keeps its length and only one bit
    // changes, so what the reader meets is wrong data and not a wrong structure.
    Bytes bytes = read_file(archive);
    // The first match is taken. 64 bytes of random data are long enough not to turn up elsewhere
    // by chance; the search fails if compression has changed them or a block boundary splits them.
    const auto found = std::search(bytes.begin(), bytes.end(), member.begin() + ptrdiff_t(at),
                                   member.begin() + ptrdiff_t(at + 64));
    // Leaves before anything is written, so a failed search does not touch the archive, and the
    // caller's test is marked as failed.
    ASSERT_NE(found, bytes.end()) << "member data not found stored";
    // The middle of the window, so the byte lies within the member's data: with `at` = 50000 it is
    // byte 50032 of the member. XOR with a nonzero value changes it whatever it was.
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

// Crafted archives, each a fault that once gave a wrong or missing line:
// python3 -c hostile_maker OUT writes them into OUT, each with the members
// that must give lines (see put).
inline constexpr const char *hostile_maker = R"(
import gzip, io, os, struct, sys, tarfile, zipfile, zlib
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
def data(seed, n):
    x = seed * 2654435761 & 0xffffffff
    b = bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        b.append((x >> 16) & 0xff)
    return bytes(b)
# Writes the archive and, in NAME.truth, the members that give lines: their
# names in hex in `list`, their bytes in files 0, 1, ...
def put(name, blob, members):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(blob)
    d = os.path.join(out, name + '.truth')
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'list'), 'wb') as f:
        for i, (mname, mdata) in enumerate(members):
            open(os.path.join(d, str(i)), 'wb').write(mdata)
            f.write(mname.hex().encode() + b'\n')
def zipped(entries, method=zipfile.ZIP_STORED, system=3):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        for name, blob, attr in entries:
            i = zipfile.ZipInfo(name.decode('latin-1'), (2000, 1, 1, 0, 0, 0))
            i.compress_type = method
            i.create_system = system
            i.external_attr = attr
            z.writestr(i, blob)
    return b.getvalue()
def gz(blob):
    return gzip.compress(blob, mtime=0)
A, B, C = data(1, 3000), data(2, 4000), data(3, 5000)
reg = 0o100644 << 16

# The name in a.sfc's local header flipped to a.sgc.
z = bytearray(zipped([(b'a.sfc', A, reg), (b'b.sfc', B, reg)]))
z[30 + 3] ^= 0x01
put('local-name.zip', bytes(z), [(b'b.sfc', B)])

# Two gzip members, the last trailer forged to the CRC and length of both.
two = bytearray(gz(A) + gz(B))
two[-8:] = struct.pack('<II', zlib.crc32(A + B), len(A + B))
put('forged.sfc.gz', bytes(two), [])

# Each local header inside the previous stored member.
def local(name, blob):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0, zlib.crc32(blob), len(blob),
                       len(blob), len(name), 0) + name
def central(name, blob, at):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x314, 20, 0, 0, 0, 0, zlib.crc32(blob),
                       len(blob), len(blob), len(name), 0, 0, 0, 0, reg, at) + name
inner = b'last.bin'
tail = C
chain = [(inner, tail)]
for k in range(5):
    name = b'm%d.bin' % k
    blob = local(chain[0][0], chain[0][1]) + chain[0][1]
    chain.insert(0, (name, blob))
body, cd, at = b'', b'', 0
first = local(chain[0][0], chain[0][1]) + chain[0][1]
offsets = []
pos = 0
for name, blob in chain:
    offsets.append(pos)
    pos += 30 + len(name)
cd = b''.join(central(n, b_, o) for (n, b_), o in zip(chain, offsets))
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(chain), len(chain), len(cd), len(first), 0)
put('overlap.zip', first + cd + end, [])

# A tar cut where c.sfc's header starts: a block boundary.
t = io.BytesIO()
with tarfile.open(fileobj=t, mode='w', format=tarfile.GNU_FORMAT) as tf:
    for name, blob in ((b'a.sfc', A), (b'b.sfc', B), (b'c.sfc', C)):
        i = tarfile.TarInfo(name.decode()); i.size = len(blob); i.mtime = 946684800
        tf.addfile(i, io.BytesIO(blob))
tb = t.getvalue()
cut = 512 + (len(A) + 511) // 512 * 512 + 512 + (len(B) + 511) // 512 * 512
put('cut.tar', tb[:cut], [(b'a.sfc', A), (b'b.sfc', B)])
put('cut-at-end.tar', tb[:cut + 512 + (len(C) + 511) // 512 * 512], [(b'a.sfc', A), (b'b.sfc', B), (b'c.sfc', C)])

# Modes that are neither file, folder nor link.
put('modes.zip', zipped([(b'fifo.sfc', A, 0o010644 << 16), (b'sock.sfc', B, 0o140644 << 16),
                         (b'plain.sfc', C, reg)]), [(b'plain.sfc', C)])

# Backslashes as stored, from a Unix writer and a DOS one.
put('backslash.zip', zipped([(b'trail\\', A, reg), (b'back\\slash.bin', B, reg)]),
    [(b'trail\\', A), (b'back\\slash.bin', B)])
put('backslash-dos.zip', zipped([(b'trail\\', A, 0x20), (b'back\\slash.bin', B, 0x20)], system=0),
    [(b'trail\\', A), (b'back\\slash.bin', B)])

# A zip cut inside its central directory, and inside its end record.
whole = zipped([(b'a.sfc', A, reg), (b'b.sfc', B, reg)], zipfile.ZIP_DEFLATED)
cd_at = struct.unpack('<I', whole[-6:-2])[0]
put('cd-cut.zip', whole[:cd_at + 50], [(b'a.sfc', A), (b'b.sfc', B)])
put('end-cut.zip', whole[:-5], [(b'a.sfc', A), (b'b.sfc', B)])

# gzip forms that gzip -d reads.
put('multi.sfc.gz', gz(A) + gz(B), [(b'multi.sfc', A + B)])
put('multi.tar.gz', gz(tb[:7000]) + gz(tb[7000:]), [(b'a.sfc', A), (b'b.sfc', B), (b'c.sfc', C)])
put('zeros.sfc.gz', gz(A) + bytes(1000), [(b'zeros.sfc', A)])
put('garbage.sfc.gz', gz(A) + b'\0\1', [])
put('empty.sfc.gz', gz(b''), [])
# One layer only: gzip data in a gz is an image to hash.
put('inner.bin.gz', gz(gz(A)), [(b'inner.bin', gz(A))])
put('t.tar.gz.gz', gz(gz(tb)), [(b't.tar.gz', gz(tb))])
deep = A
for _ in range(12):
    deep = gz(deep)
put('deep.bin.gz', deep, [(b'deep.bin', gzip.decompress(deep))])
# The inner header's file name never ends.
endless = b'\x1f\x8b\x08\x08\0\0\0\0\0\x03' + b'n' * (1 << 20)
put('endless.bin.gz', gz(endless), [(b'endless.bin', endless)])
put('endless.tar.gz', gz(endless), [])
put('deep.tar.gz', gz(gz(gz(tb))), [])

# Names as stored: invalid UTF-8 under the UTF-8 flag, and NUL bytes.
def renamed(entries, utf8):
    # Writes with placeholder names of the same length, then puts the raw bytes in.
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        for k, (name, blob) in enumerate(entries):
            i = zipfile.ZipInfo(('%0' + str(len(name)) + 'd') % k, (2000, 1, 1, 0, 0, 0))
            i.create_system = 3
            i.external_attr = reg
            if utf8:
                i.flag_bits |= 0x800
            z.writestr(i, blob)
    raw = b.getvalue()
    for k, (name, blob) in enumerate(entries):
        placeholder = (('%0' + str(len(name)) + 'd') % k).encode()
        raw = raw.replace(placeholder, name)
    return raw
put('bad-utf8.zip', renamed([(b'bad\xff1.sfc', A), (b'bad\xfe2.sfc', B)], True),
    [(b'bad\xff1.sfc', A), (b'bad\xfe2.sfc', B)])
put('nul.zip', renamed([(b'a\0one.sfc', A), (b'a\0two.sfc', B), (b'fine.sfc', C)], False),
    [(b'fine.sfc', C)])
)";

}  // namespace archive_fixtures
