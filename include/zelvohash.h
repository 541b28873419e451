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
    ZELVOHASH_EKERNEL = 5,  /* ZELVOHASH_KERNEL names a kernel this processor lacks */
    ZELVOHASH_EDAMAGED = 6, /* a member of an archive is damaged; the others' lines stand */
    ZELVOHASH_EARCHIVE = 7, /* the archive is damaged beyond its members */
    ZELVOHASH_ESTOPPED = 8  /* the callback asked to stop */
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

/* One member of an archive, as zelvohash_archive_members hands it over. */
typedef struct zelvohash_member {
    const char *name; /* as the archive stores it: name_size bytes, any byte a NUL too, */
    size_t name_size; /* and a NUL after them, not counted */
    int status;       /* ZELVOHASH_OK, or ZELVOHASH_EDAMAGED */
    /* Its lines, selected by its name after the last '/' (its base name); when
     * damaged, no line and result.error saying why (as zelvohash-scan says
     * it after the archive's and the member's names). */
    zelvohash_result result;
} zelvohash_member;

/* Called once per member, in the archive's order; the member is valid only
 * during the call. A non-zero return stops the calls. */
typedef int (*zelvohash_member_fn)(const zelvohash_member *member, void *user);

/*
 * The lines for every regular, non-empty member of the archive at path, as
 * zelvohash-scan prints them: fn(member, user) for each, in the archive's
 * order. The archive's kind is told by the name alone: .zip, .7z, .tar,
 * .tar.gz/.tgz, .tar.bz2/.tbz2, .tar.xz/.txz, .tar.zst, or .gz (one
 * compressed image, its member named after the file less ".gz"); folders,
 * links and empty members give nothing. Members are read where they are,
 * never extracted.
 *
 * No member is handed over before the archive was read to its end, so that
 * none is given whose lines the archive's end takes back (a compressed tar's
 * check covers every member before it): memory grows by about 1 KiB a
 * member, never by the members' sizes. out->count is always 0; out->error
 * says why when the call returns non-zero.
 *
 * Returns ZELVOHASH_OK when every member was whole and handed over;
 * ZELVOHASH_EDAMAGED when one or more were damaged, each handed over with
 * its message, the others with their lines; ZELVOHASH_EARCHIVE when the
 * archive is damaged beyond its members (a cut or corrupt header, a
 * compressed layer that fails its check, data not of the kind its name
 * says): the members read whole before still come, unless the damage voids
 * them; ZELVOHASH_ESTOPPED when fn returned non-zero; ZELVOHASH_EINVAL when
 * an argument is NULL or path names no kind of archive; ZELVOHASH_EIO and
 * ZELVOHASH_ECHANGED as zelvohash_hash_file (then no member comes);
 * ZELVOHASH_ENOMEM and ZELVOHASH_EKERNEL as the other calls. A folder,
 * FIFO, socket or device gives no member and ZELVOHASH_OK.
 */
ZELVOHASH_API int zelvohash_archive_members(const char *path, zelvohash_member_fn fn, void *user,
                                            zelvohash_result *out);

/* One file of zelvohash_hash_files, as it hands it over. */
typedef struct zelvohash_file {
    size_t index;     /* its place in the paths given, from 0 */
    const char *path; /* paths[index] */
    int status;       /* what zelvohash_hash_file would return for it */
    int error_number; /* the system's errno when status is ZELVOHASH_EIO; else 0 */
    /* Its lines and out->error exactly as zelvohash_hash_file gives them. */
    zelvohash_result result;
} zelvohash_file;

/* Called once per file, in the order of the paths; the file is valid only
 * during the call. A non-zero return stops the call. */
typedef int (*zelvohash_file_fn)(const zelvohash_file *file, void *user);

/*
 * The lines for each of the count files at paths, as zelvohash_hash_file
 * gives them, hashed on jobs threads at once (0: one per processor this
 * thread may run on), each of which reads several files side by side so
 * that their MD5 streams share its SIMD lanes: many files go several times
 * as fast as one call of zelvohash_hash_file after another.
 *
 * fn(file, user) is called for every path, in the order given, on the
 * calling thread, never on two threads at once: fn need not be
 * thread-safe. A file that fails comes with its own status and message (a
 * NULL path: ZELVOHASH_EINVAL); the others go on. The call keeps a window
 * of files ahead of the one fn is to get next, so that its memory stays
 * bounded whatever count is (a few MiB a thread at most); no thread of its
 * own outlives the call.
 *
 * Returns ZELVOHASH_OK when every file was handed over, whatever each
 * file's status; ZELVOHASH_ESTOPPED when fn returned non-zero (no file
 * comes after that one); ZELVOHASH_EINVAL when fn or out is NULL, or paths
 * is NULL with a count above 0; ZELVOHASH_EKERNEL as the other calls (then
 * no file comes); ZELVOHASH_ENOMEM when memory ran out for the call's own
 * work (the files handed over before stand, no more come). out->count is
 * always 0; out->error says why when the call returns non-zero.
 */
ZELVOHASH_API int zelvohash_hash_files(const char *const *paths, size_t count, unsigned jobs,
                                       zelvohash_file_fn fn, void *user, zelvohash_result *out);

#ifdef __cplusplus
}
#endif

#endif
