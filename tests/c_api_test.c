/* Every call of libzelvohash from C99, with the header as a C program sees it. */
#include <stdio.h>
#include <string.h>

#include "zelvohash.h"

/* Runs the library's calls in turn from one main, on a three-byte buffer, a stream and the example
   files, and compares results with known values. A failed check is printed and counted here, and
   the run goes on; main turns the count into the exit status at the end. */
static int failures;

/* The do-while makes the macro one statement, so it also fits an unbraced if. The condition, often
   a library call, is evaluated once. */
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                        \
        }                                                                      \
    } while (0)

/* RFC 1321's digest of "abc". */
static const char abc_md5[] = "900150983cd24fb0d6963f7d28e17f72";

/* What hash_files handed over: each file's index and status, in order. */
struct handed {
    size_t count;
    size_t index[4];
    int status[4];
    size_t lines[4];
};

/* Copies what is needed out of each file. Past four calls it stores nothing but still counts, so a
   surplus call shows in `count` without writing beyond the arrays. */
static int take(const zelvohash_file *f, void *user) {
    struct handed *h = (struct handed *)user;
    if (h->count < 4) {
        h->index[h->count] = f->index;
        h->status[h->count] = f->status;
        h->lines[h->count] = f->result.count;
    }
    h->count++;
    return 0;
}

/* The digest bytes must agree with the hex text: 0x90 and 0x72 are its first and last pairs. */
static int is_abc(const zelvohash_result *r) {
    return r->count == 1 && strcmp(r->lines[0].label, "plain MD5") == 0 &&
           strcmp(r->lines[0].hex, abc_md5) == 0 && r->lines[0].digest[0] == 0x90 &&
           r->lines[0].digest[15] == 0x72 && r->error[0] == '\0';
}

int main(void) {
    zelvohash_result r;
    zelvohash_stream *s;

    CHECK(strchr(zelvohash_version(), '.') != NULL);

    /* Length 3 leaves out the literal's ending NUL, which would change the digest. */
    CHECK(zelvohash_hash_buffer("abc", "abc", 3, &r) == ZELVOHASH_OK);
    CHECK(is_abc(&r));

    s = zelvohash_stream_new("abc");
    CHECK(s != NULL);
    CHECK(zelvohash_stream_update(s, "a", 1) == ZELVOHASH_OK);
    CHECK(zelvohash_stream_update(s, "bc", 2) == ZELVOHASH_OK);
    CHECK(zelvohash_stream_finish(s, &r) == ZELVOHASH_OK);
    CHECK(is_abc(&r));
    /* A second finish must fail and also clear the count of 1 left in r. The stream is still
       allocated here, so free comes after. */
    CHECK(zelvohash_stream_finish(s, &r) == ZELVOHASH_EINVAL && r.count == 0);
    zelvohash_stream_free(s);

    /* The tests run in the source tree: a folder gives no line, a missing file fails. */
    CHECK(zelvohash_hash_file("examples", &r) == ZELVOHASH_OK && r.count == 0);
    CHECK(zelvohash_hash_file("examples/no-such-image.sfc", &r) == ZELVOHASH_EIO);
    /* 28 is the length of the path with its colon and space; the reason after it is left open. */
    CHECK(r.count == 0 && strncmp(r.error, "examples/no-such-image.sfc: ", 28) == 0);
    CHECK(zelvohash_hash_file("examples/demo.nes", &r) == ZELVOHASH_OK && r.count == 2);
    CHECK(r.count == 2 && strcmp(r.lines[0].label, "NES") == 0 && strlen(r.lines[0].hex) == 32);

    {
        const char *const paths[] = {"examples/demo.nes", "examples", "examples/no-such-image.sfc",
                                     "examples/demo.nes"};
        struct handed h = {0};
        /* One path fails, yet the call returns OK: that failure is told only through the file's
           own status. */
        CHECK(zelvohash_hash_files(paths, 4, 0, take, &h, &r) == ZELVOHASH_OK && r.count == 0);
        CHECK(h.count == 4 && h.index[0] == 0 && h.index[3] == 3);
        CHECK(h.status[0] == ZELVOHASH_OK && h.lines[0] == 2 && h.status[1] == ZELVOHASH_OK &&
              h.lines[1] == 0 && h.status[2] == ZELVOHASH_EIO && h.lines[3] == 2);
    }

    CHECK(ZELVOHASH_MAX_LINES == sizeof r.lines / sizeof r.lines[0]);
    CHECK(ZELVOHASH_OK == 0 && ZELVOHASH_EINVAL != ZELVOHASH_EIO &&
          ZELVOHASH_ECHANGED != ZELVOHASH_ENOMEM && ZELVOHASH_EKERNEL != ZELVOHASH_OK);

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    return 0;
}
