#include "hashers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "md5.hpp"
#include "methods.hpp"

namespace {

constexpr uint64_t chunk_size = 4096;
constexpr const char *changed = "the file changed while it was read";

[[noreturn]] void zelvo_fail(const char *who) {
    perror(who);
    exit(1);
}

[[noreturn]] void zelvo_fail_because(const char *who, const char *why) {
    (void)fprintf(stderr, "%s: %s\n", who, why);
    exit(1);
}

// What the descriptor tells of a file's version. Any write moves the change
// time, so an equal identity means the same contents (but see zelvo_memo).
struct zelvo_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
};

bool operator==(const timespec &x, const timespec &y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

bool operator==(const zelvo_identity &x, const zelvo_identity &y) {
    return x.dev == y.dev && x.ino == y.ino && x.size == y.size && x.mtime == y.mtime &&
           x.ctime == y.ctime;
}

bool operator<(const timespec &x, const timespec &y) {
    return x.tv_sec < y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_nsec < y.tv_nsec);
}

zelvo_identity zelvo_identity_of(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Opens path for reading, or gives null when it is no regular file: a FIFO
// could be read only once and a device may act on being opened (a tape
// rewinds, a terminal hands over its input), so those are never opened. Past
// main's readability check, every failure ends the run: a method that cannot
// look at the file has not found that it does not apply.
FILE *zelvo_open(const char *path, const char *who, struct stat *st) {
    if (stat(path, st) != 0) {
        zelvo_fail(who);
    }
    if (!S_ISREG(st->st_mode)) {
        return nullptr;
    }
    // Non-blocking, so that a FIFO swapped in after the look cannot hang the open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, st) != 0) {
        zelvo_fail(who);
    }
    if (!S_ISREG(st->st_mode)) {
        zelvo_fail_because(who, changed);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        zelvo_fail(who);
    }
    FILE *fp = fdopen(fd, "r");
    // One large read() per many 4096-byte chunks: system calls, not copies,
    // dominate the cost of small reads. Only one file is open at a time, so
    // one static buffer serves every stream, and stdio allocates none.
    static char stdio_buffer[1 << 17];
    if (fp == nullptr || setvbuf(fp, stdio_buffer, _IOFBF, sizeof stdio_buffer) != 0) {
        zelvo_fail(who);
    }
    return fp;
}

// The SNES, Genesis and plain MD5 streams all start with the whole file, so
// the digest state after it is kept for the next of them in the same run:
// a file with a matching extension is then read once, not twice. The state is
// kept only when the file's times lie before the clock tick in which its read
// began; a later write moves them past that tick and so changes the identity,
// even on a file system that keeps times to the second. A file rewritten
// within the tick of its own read is simply read again next time.
struct zelvo_memo {
    bool valid;
    zelvo_identity id;
    uint64_t total;
    md5_context ctx;
};

zelvo_memo memo;

bool zelvo_settled(const zelvo_identity &id, timespec began) {
    // Times kept to the second (or two, on FAT) round a later write back
    // into the same second: demand a margin there.
    if (id.mtime.tv_nsec == 0 || id.ctime.tv_nsec == 0) {
        began.tv_sec -= 2;
    }
    return id.mtime < began && id.ctime < began;
}

// Feeds ctx, freshly reset, with at most max_size bytes from offset (0: up to
// the end) and returns how many were fed; *seen tells which version of the
// file they came from. The window is fixed by the size of the file when it is
// opened, so bytes appended meanwhile are never hashed, and a file that ends
// before its window is an error: a digest padded over the gap would describe
// a stream that never existed.
uint64_t zelvo_read_window(const char *path, uint64_t offset, uint64_t max_size, md5_context *ctx,
                           zelvo_identity *seen) {
    const char *who = "zelvo_eval_md5()";
    timespec began{};
    const bool clock_ok = clock_gettime(CLOCK_REALTIME_COARSE, &began) == 0;
    struct stat st {};
    FILE *fp = zelvo_open(path, who, &st);
    MD5_Init(ctx);
    if (fp == nullptr) {
        *seen = {};
        return 0;
    }
    *seen = zelvo_identity_of(st);
    const bool whole = offset == 0 && max_size == 0;
    if (whole && memo.valid && memo.id == *seen) {
        *ctx = memo.ctx;
        (void)fclose(fp);
        return memo.total;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    uint64_t window = offset < size ? size - offset : 0;
    if (max_size != 0 && max_size < window) {
        window = max_size;
    }

    uint64_t total = 0;
    if (window != 0) {
        // The descriptor is positioned before stdio reads anything: fseeko
        // would fill its buffer with a read whose failure looks like a failed seek.
        const auto start = static_cast<off_t>(offset);
        if (lseek(fileno(fp), start, SEEK_SET) != start) {
            zelvo_fail(who);
        }
        uint8_t chunk[chunk_size];
        while (window != 0) {
            const size_t got = fread(chunk, 1, window < chunk_size ? window : chunk_size, fp);
            if (ferror(fp)) {
                zelvo_fail(who);
            }
            if (got == 0) {
                zelvo_fail_because(who, changed);
            }
            MD5_Update(ctx, chunk, got);
            total += got;
            window -= got;
        }
    }
    (void)fclose(fp);  // nothing is lost closing a stream that was only read
    if (whole) {
        memo.valid = clock_ok && zelvo_settled(*seen, began);
        memo.id = *seen;
        memo.total = total;
        memo.ctx = *ctx;
    }
    return total;
}

uint64_t zelvo_eval_md5(const char *path, uint64_t offset, uint64_t max_size, md5_context *ctx) {
    zelvo_identity seen{};
    return zelvo_read_window(path, offset, max_size, ctx, &seen);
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

// The digest of the rule's window of the file, padded up to its length when
// shorter; null when the window is empty.
const char *zelvo_hash_window(const char *path, const zelvo_rule &rule) {
    md5_context ctx;
    uint8_t digest[16];
    const uint64_t n = zelvo_eval_md5(path, rule.offset, rule.max_size, &ctx);
    if (n != 0 && n < rule.pad_to) {
        zelvo_fill_md5(rule.pad_to - n, rule.fill, &ctx);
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

const char *zelvo_hash_generic(const char *path) {
    return zelvo_hash_window(path, zelvo_plain_rule);
}

const char *zelvo_hash_snes(const char *path) { return zelvo_hash_window(path, zelvo_snes_rule); }

const char *zelvo_hash_genesis(const char *path) {
    return zelvo_hash_window(path, zelvo_genesis_rule);
}

const char *zelvo_hash_lynx(const char *path) { return zelvo_hash_window(path, zelvo_lynx_rule); }

const char *zelvo_hash_nes(const char *path) {
    const char *who = "zelvo_hash_nes()";
    struct stat st {};
    FILE *fp = zelvo_open(path, who, &st);
    if (fp == nullptr) {
        return nullptr;
    }
    uint8_t header[zelvo_nes_header_size];
    // Only as far as the size that the open reported, like every window.
    const size_t want = st.st_size < 16 ? 0 : sizeof header;
    const size_t got = want == 0 ? 0 : fread(header, 1, want, fp);
    if (ferror(fp)) {
        zelvo_fail(who);
    }
    (void)fclose(fp);
    if (got < want) {
        zelvo_fail_because(who, changed);
    }
    zelvo_rule rule{};
    if (want == 0 || !zelvo_nes_rule_for(header, &rule)) {
        return nullptr;
    }

    md5_context ctx;
    uint8_t digest[16];
    zelvo_identity banks_from{};
    const uint64_t n = zelvo_read_window(path, rule.offset, rule.max_size, &ctx, &banks_from);
    // A header of one version and banks of another make no image at all.
    if (!(banks_from == zelvo_identity_of(st))) {
        zelvo_fail_because(who, changed);
    }
    // Zero banks (an exact mapper with byte 4 = 0) hash the rest of the file
    // with no fill; length - n must never wrap.
    if (n < rule.pad_to) {
        zelvo_fill_md5(rule.pad_to - n, rule.fill, &ctx);
    }
    MD5_Final(digest, &ctx);
    return hash_str(digest);
}
