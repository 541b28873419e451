#include "hashers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "md5.hpp"

namespace {

constexpr uint64_t chunk_size = 4096;

[[noreturn]] void zelvo_fail(const char *who) {
    perror(who);
    exit(1);
}

// Opens path for reading and reports its status. A directory, FIFO or socket
// is never opened for reading: a FIFO could be read only once, and the next
// method's open would block for ever.
FILE *zelvo_open(const char *path, const char *who, struct stat *st) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    if (fstat(fd, st) != 0) {
        zelvo_fail(who);
    }
    FILE *fp = nullptr;
    if (!S_ISDIR(st->st_mode) && !S_ISFIFO(st->st_mode) && !S_ISSOCK(st->st_mode)) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) {
            fp = fdopen(fd, "r");
        }
        // One large read() per many 4096-byte chunks: system calls, not copies,
        // dominate the cost of small reads. Only one file is open at a time, so
        // one static buffer serves every stream, and stdio allocates none.
        if (fp != nullptr) {
            static char stdio_buffer[1 << 17];
            (void)setvbuf(fp, stdio_buffer, _IOFBF, sizeof stdio_buffer);  // else stdio's own
        }
    }
    if (fp == nullptr) {
        close(fd);
    }
    return fp;
}

// Feeds ctx, freshly reset, with at most max_size bytes from offset (0: up to
// the end) and returns how many were fed. The window is fixed by the size of
// the file when it is opened, so bytes appended meanwhile are never hashed.
uint64_t zelvo_eval_md5(const char *path, uint64_t offset, uint64_t max_size, md5_context *ctx) {
    struct stat st {};
    FILE *fp = zelvo_open(path, "zelvo_eval_md5()", &st);
    MD5_Init(ctx);
    if (fp == nullptr) {
        return 0;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    uint64_t window = offset < size ? size - offset : 0;
    if (max_size != 0 && max_size < window) {
        window = max_size;
    }

    uint64_t total = 0;
    // The descriptor is positioned before stdio reads anything: fseeko would
    // fill its buffer with a read whose failure looks like a failed seek. A
    // stream that cannot seek gives nothing rather than bytes from a wrong place.
    const auto start = static_cast<off_t>(offset);
    if (window != 0 && lseek(fileno(fp), start, SEEK_SET) == start) {
        uint8_t chunk[chunk_size];
        while (window != 0) {
            const size_t got = fread(chunk, 1, window < chunk_size ? window : chunk_size, fp);
            // A digest of a cut stream would be a wrong answer, not a smaller one.
            if (ferror(fp)) {
                zelvo_fail("zelvo_eval_md5()");
            }
            if (got == 0) {
                break;
            }
            MD5_Update(ctx, chunk, got);
            total += got;
            window -= got;
        }
    }
    (void)fclose(fp);  // nothing is lost closing a stream that was only read
    return total;
}

void zelvo_fill_md5(uint64_t count, uint8_t fill, md5_context *ctx) {
    if (count == 0) {
        return;
    }
    uint8_t run[chunk_size];
    std::memset(run, fill, sizeof run);
    while (count != 0) {
        const uint64_t n = count < chunk_size ? count : chunk_size;
        MD5_Update(ctx, run, n);
        count -= n;
    }
}

uint32_t zelvo_next_power_of_2(uint32_t v) {
    v--;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;
}

// The digest of the window [offset, offset + max_size) of the file, padded
// with zero bytes up to pad_to when shorter; null when the window is empty.
const char *zelvo_hash_window(const char *path, uint64_t offset, uint64_t max_size,
                              uint64_t pad_to) {
    md5_context ctx;
    uint8_t digest[16];
    const uint64_t n = zelvo_eval_md5(path, offset, max_size, &ctx);
    if (n != 0 && n < pad_to) {
        zelvo_fill_md5(pad_to - n, 0x00, &ctx);
    }
    MD5_Final(digest, &ctx);
    return n == 0 ? nullptr : hash_str(digest);
}

}  // namespace

const char *hash_str(const uint8_t *digest) {
    static char text[33];
    (void)snprintf(text, sizeof text,
                   "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", digest[0],
                   digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                   digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                   digest[15]);
    return text;
}

const char *zelvo_hash_generic(const char *path) { return zelvo_hash_window(path, 0, 0, 0); }

// Short images are padded so that a trimmed dump and a padded one hash alike.
const char *zelvo_hash_snes(const char *path) { return zelvo_hash_window(path, 0, 0, 0x800000); }

const char *zelvo_hash_genesis(const char *path) { return zelvo_hash_window(path, 0, 0, 0x600000); }

// The 512 bytes behind the 64-byte Lynx header; never padded.
const char *zelvo_hash_lynx(const char *path) { return zelvo_hash_window(path, 64, 512, 0); }

// The PRG ROM behind an iNES header, normalised to whole 16 KiB banks and
// padded with 0xFF as an erased ROM reads.
const char *zelvo_hash_nes(const char *path) {
    struct stat st {};
    FILE *fp = zelvo_open(path, "zelvo_hash_nes()", &st);
    if (fp == nullptr) {
        return nullptr;
    }
    uint8_t header[16];
    const size_t got = fread(header, 1, sizeof header, fp);
    if (ferror(fp)) {
        zelvo_fail("zelvo_hash_nes()");
    }
    (void)fclose(fp);
    if (got < sizeof header || std::memcmp(header, "NES\x1a", 4) != 0) {
        return nullptr;
    }

    const uint32_t rounded = header[4] != 0 ? zelvo_next_power_of_2(header[4]) : 256;
    const uint32_t mapper = (header[7] & 0xf0u) | (header[6] >> 4u);
    // These mappers' boards carry PRG sizes that are no power of two.
    const bool exact = mapper == 53 || mapper == 198 || mapper == 228;
    const uint32_t banks = exact ? header[4] : rounded;
    const uint64_t offset = (header[6] & 0x04) != 0 ? 32 : 16;
    const uint64_t length = uint64_t{banks} << 14;

    md5_context ctx;
    uint8_t digest[16];
    const uint64_t n = zelvo_eval_md5(path, offset, length, &ctx);
    // Zero banks (an exact mapper with byte 4 = 0) hash the rest of the file
    // with no fill; length - n must never wrap.
    if (n < length) {
        zelvo_fill_md5(length - n, 0xff, &ctx);
    }
    MD5_Final(digest, &ctx);
    return hash_str(digest);
}
