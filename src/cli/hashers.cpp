#include "cli/hashers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/fd.hpp"
#include "core/md5.hpp"
#include "core/methods.hpp"
#include "core/regular_file.hpp"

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

// A run describes one version of the file: its first look fixes the
// version, and every later open and every finished read must still find it.
// Lines are printed as their methods finish, so a change noticed later ends
// the run with the earlier lines right for the version they were read from.
struct zelvo_run {
    int depth;  // runs and hasher calls under way; a hasher alone is a run
    bool fixed;
    bool regular;
    zelvo_identity id;
    zelvo_memo memo;
    // From the run's first open to its end the file is watched for writes,
    // which the identity misses within one clock tick.
    bool watching;
    bool written;
    zelvo::core::Fd watcher;
    int watch;
    bool clock_ok;
    timespec began;  // the run's start, before its first look
};

zelvo_run current_run;

// Fixes the run's version at its first look and holds every later look to
// it. What is no regular file has no contents read, so only its place counts.
void zelvo_hold(const struct stat &st, const char *who) {
    const zelvo_identity id = zelvo_identity_of(st);
    const bool regular = S_ISREG(st.st_mode);
    if (!current_run.fixed) {
        current_run.fixed = true;
        current_run.regular = regular;
        current_run.id = id;
        return;
    }
    const bool same = regular == current_run.regular &&
                      (regular ? zelvo_same_identity(id, current_run.id)
                               : id.dev == current_run.id.dev && id.ino == current_run.id.ino);
    if (!same) {
        zelvo_fail_because(who, changed);
    }
}

void zelvo_note_write(int watch, void *run) {
    auto *r = static_cast<zelvo_run *>(run);
    r->written = r->written || watch == r->watch;
}

// A read is of the run's version only if the descriptor still shows it
// afterwards: any write meanwhile moved the change time, or, within one
// tick, was told by the watch.
void zelvo_recheck(FILE *fp, const char *who) {
    struct stat now {};
    if (fstat(fileno(fp), &now) != 0) {
        zelvo_fail(who);
    }
    zelvo_hold(now, who);
    if (current_run.watching && current_run.watch >= 0) {
        zelvo_settle_writes(current_run.watcher.get(), fileno(fp));
        if (!zelvo_watch_events(current_run.watcher.get(), zelvo_note_write, &current_run) ||
            current_run.written) {
            zelvo_fail_because(who, changed);
        }
    }
}

// Before the run's first read. A file whose times lie a tenth of a second before the
// run began cannot take a write unseen: the write moves them. Any
// other is watched (a watcher costs milliseconds to close, which a run on a
// small file would feel); no watcher (none left, or no inotify) leaves the
// identity alone to judge, as where the system has none.
void zelvo_start_watching(int fd, const struct stat &st) {
    if (current_run.watching) {
        return;
    }
    current_run.watching = true;
    current_run.written = false;
    current_run.watch = -1;
    if (current_run.clock_ok && zelvo_quiet(zelvo_identity_of(st), current_run.began)) {
        return;
    }
    current_run.watcher.reset(zelvo_watcher_open());
    current_run.watch = zelvo_watch(current_run.watcher.get(), fd);
}

void zelvo_stop_watching() {
    if (!current_run.watching) {
        return;
    }
    current_run.watching = false;
    zelvo_unwatch(current_run.watcher.get(), current_run.watch);
    current_run.watcher.reset();
}

// Opens path for reading, or gives null when it is no regular file: a FIFO
// could be read only once and a device may act on being opened (a tape
// rewinds, a terminal hands over its input), so those are never opened, not
// even when one takes the path's place after the look. Past main's
// readability check, every failure ends the run: a method that cannot look
// at the file has not found that it does not apply.
FILE *zelvo_open(const char *path, const char *who, struct stat *st) {
    const int fd = zelvo_open_regular(AT_FDCWD, path, true, st);
    if (fd == zelvo_swapped) {
        zelvo_fail_because(who, changed);
    }
    if (fd < 0 && fd != zelvo_not_regular) {
        zelvo_fail(who);
    }
    zelvo_hold(*st, who);
    if (fd == zelvo_not_regular) {
        return nullptr;
    }
    zelvo_start_watching(fd, *st);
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

// Feeds ctx, freshly reset, with the rule's window of the file and returns
// how many bytes were fed. The window is fixed by the size of
// the file when it is opened, and a file that ends before its window, like
// one that changes in any way while it is read, is an error: a digest over
// the gap or over bytes of two versions would describe a stream that never
// existed.
uint64_t zelvo_eval_md5(const char *path, const zelvo_rule &rule, md5_context *ctx) {
    const char *who = "zelvo_eval_md5()";
    timespec began{};
    const bool clock_ok = clock_gettime(CLOCK_REALTIME_COARSE, &began) == 0;
    struct stat st {};
    FILE *fp = zelvo_open(path, who, &st);
    MD5_Init(ctx);
    if (fp == nullptr) {
        return 0;
    }
    const zelvo_identity seen = zelvo_identity_of(st);
    const bool whole = zelvo_whole_image(rule);
    zelvo_memo &memo = current_run.memo;
    if (whole && memo.valid && zelvo_same_identity(memo.id, seen)) {
        *ctx = memo.ctx;
        (void)fclose(fp);
        return memo.total;
    }
    uint64_t window = zelvo_window_size(rule, static_cast<uint64_t>(st.st_size));

    uint64_t total = 0;
    if (window != 0) {
        // The descriptor is positioned before stdio reads anything: fseeko
        // would fill its buffer with a read whose failure looks like a failed seek.
        const auto start = static_cast<off_t>(rule.offset);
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
    zelvo_recheck(fp, who);
    (void)fclose(fp);  // nothing is lost closing a stream that was only read
    if (whole) {
        memo.valid = clock_ok && zelvo_settled(seen, began);
        memo.id = seen;
        memo.total = total;
        memo.ctx = *ctx;
    }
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

// The digest of the rule's stream of the file; null when it gives no line.
const char *zelvo_hash_window(const char *path, const zelvo_rule &rule) {
    md5_context ctx;
    uint8_t digest[16];
    const uint64_t n = zelvo_eval_md5(path, rule, &ctx);
    if (!zelvo_applies(rule, n)) {
        return nullptr;
    }
    zelvo_fill_md5(zelvo_stream_size(rule, n) - n, rule.fill, &ctx);
    MD5_Final(digest, &ctx);
    return hash_str(digest);
}

// The header and the banks are read by two opens of the one version that
// the run holds: a header of one version and banks of another make no image.
const char *zelvo_hash_ines(const char *path) {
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
    if (got < want) {
        zelvo_fail_because(who, changed);
    }
    zelvo_recheck(fp, who);
    (void)fclose(fp);
    zelvo_rule rule{};
    if (want == 0 || !zelvo_nes_rule_for(header, &rule)) {
        return nullptr;
    }
    return zelvo_hash_window(path, rule);
}

// A hasher called outside a run is a run of its own.
const char *zelvo_run_window(const char *path, const zelvo_rule &rule) {
    zelvo_run_begin();
    const char *text = zelvo_hash_window(path, rule);
    zelvo_run_end();
    return text;
}

}  // namespace

void zelvo_run_begin() {
    if (current_run.depth++ == 0) {
        current_run.fixed = false;
        current_run.clock_ok = clock_gettime(CLOCK_REALTIME_COARSE, &current_run.began) == 0;
    }
}

void zelvo_run_end() {
    if (--current_run.depth == 0) {
        current_run.fixed = false;
        zelvo_stop_watching();
    }
}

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
    return zelvo_run_window(path, zelvo_plain_rule);
}

const char *zelvo_hash_snes(const char *path) { return zelvo_run_window(path, zelvo_snes_rule); }

const char *zelvo_hash_genesis(const char *path) {
    return zelvo_run_window(path, zelvo_genesis_rule);
}

const char *zelvo_hash_lynx(const char *path) { return zelvo_run_window(path, zelvo_lynx_rule); }

const char *zelvo_hash_nes(const char *path) {
    zelvo_run_begin();
    const char *text = zelvo_hash_ines(path);
    zelvo_run_end();
    return text;
}
