/*
 * libzelvohash: the hashes that identify a console game image (a ROM file),
 * exactly as the zelvohash program prints them.
 *
 * Each call fills a zelvohash_result with one line per method that applies,
 * in zelvohash's order: "SNES", "Genesis" and "Lynx" when the name's
 * extension selects them, "NES" when the image starts with an iNES header,
 * "plain MD5" for every non-empty image. Calls return ZELVOHASH_OK (0) when
 * every line that applies is there and right; any other value names the
 * cause, with out->error saying why in words, and out->count is then 0.
 *
 * The library keeps no global state: any number of calls and streams may run
 * at once on different threads, each with its own result and stream. It never
 * ends the program and writes to no stream. Plain C99, usable from C++.
 */
#ifndef ZELVOHASH_H
#define ZELVOHASH_H

#include <stddef.h>

/* The shared library exports these calls and nothing else. */
#if defined(__GNUC__) && __GNUC__ >= 4
#define ZELVOHASH_API __attribute__((visibility("default")))
#else
#define ZELVOHASH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZELVOHASH_MAX_LINES 5

enum {
    ZELVOHASH_OK = 0,
    ZELVOHASH_EINVAL = 1,   /* a null argument, or a stream used after it finished or failed */
    ZELVOHASH_EIO = 2,      /* the file could not be looked at, opened or read */
    ZELVOHASH_ECHANGED = 3, /* the file changed while it was read */
    ZELVOHASH_ENOMEM = 4,   /* memory ran out */
    ZELVOHASH_EKERNEL = 5   /* ZELVOHASH_KERNEL names a kernel this processor lacks */
};

typedef struct zelvohash_line {
    const char *label;        /* "SNES", "Genesis", "Lynx", "NES" or "plain MD5"; static */
    unsigned char digest[16]; /* the MD5 digest */
    char hex[33];             /* 32 lowercase hex digits and a NUL */
} zelvohash_line;

typedef struct zelvohash_result {
    size_t count; /* lines, in zelvohash's order */
    zelvohash_line lines[ZELVOHASH_MAX_LINES];
    char error[256]; /* why, when a call returns non-zero; empty otherwise */
} zelvohash_result;

typedef struct zelvohash_stream zelvohash_stream; /* opaque */

/* The library's version, "MAJOR.MINOR.PATCH". */
ZELVOHASH_API const char *zelvohash_version(void);

/*
 * The lines zelvohash prints for the file at path, named by path. A folder,
 * FIFO, socket or device gives no line and ZELVOHASH_OK; it is never opened.
 * A file that cannot be looked at or read in full fails, as does one that
 * changes while it is read (a write that keeps its size and both times is
 * the one change that cannot be seen).
 */
ZELVOHASH_API int zelvohash_hash_file(const char *path, zelvohash_result *out);

/* The lines for an image of that name holding those bytes. */
ZELVOHASH_API int zelvohash_hash_buffer(const char *name, const void *data, size_t size,
                                        zelvohash_result *out);

/*
 * An image pushed in pieces of any size: new, update any number of times,
 * finish once, free. The size need not be known before the end. new returns
 * NULL when name is NULL or memory runs out. Once an update fails, finish
 * fails with the same code: no line comes from an image missing a piece.
 */
ZELVOHASH_API zelvohash_stream *zelvohash_stream_new(const char *name);
ZELVOHASH_API int zelvohash_stream_update(zelvohash_stream *s, const void *data, size_t size);
ZELVOHASH_API int zelvohash_stream_finish(zelvohash_stream *s, zelvohash_result *out);
ZELVOHASH_API void zelvohash_stream_free(zelvohash_stream *s);

#ifdef __cplusplus
}
#endif

#endif
