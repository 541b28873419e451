/*
 * Prints, for each file named on the command line in turn, the lines that
 * zelvohash prints for it, through libzelvohash. A file that cannot be hashed
 * is named on standard error with the cause; the others are still hashed,
 * and the exit status is then 1.
 *
 * With --members first, each file is an archive and each of its members
 * gives its lines as zelvohash-scan prints them:
 * HASH<TAB>LABEL<TAB>ARCHIVE<TAB>MEMBER. A damaged member or archive is
 * named on standard error, as zelvohash-scan names it.
 *
 *   cc zelvohash-example.c $(pkg-config --cflags --libs zelvohash)
 */
#include <stdio.h>
#include <string.h>
#include <zelvohash.h>

/* Where the members' lines go, and the archive they are of. */
struct listing {
    const char *archive;
};

static int print_member(const zelvohash_member *member, void *user) {
    const struct listing *listing = user;
    size_t k;
    if (member->status != ZELVOHASH_OK) {
        fprintf(stderr, "%s: ", listing->archive);
        if (member->name_size > 0) {
            fwrite(member->name, 1, member->name_size, stderr);
            fputs(": ", stderr);
        }
        fprintf(stderr, "%s\n", member->result.error);
        return 0;
    }
    for (k = 0; k < member->result.count; k++) {
        printf("%s\t%s\t%s\t", member->result.lines[k].hex, member->result.lines[k].label,
               listing->archive);
        fwrite(member->name, 1, member->name_size, stdout);
        putchar('\n');
    }
    return 0;
}

int main(int argc, char **argv) {
    int status = 0;
    int members = argc > 1 && strcmp(argv[1], "--members") == 0;
    int first = members ? 2 : 1;
    if (argc <= first) {
        fprintf(stderr, "usage: %s [--members] FILE...\n",
                argc > 0 ? argv[0] : "zelvohash-example");
        return 1;
    }
    for (int i = first; i < argc; i++) {
        zelvohash_result result;
        if (members) {
            struct listing listing;
            int rc;
            listing.archive = argv[i];
            rc = zelvohash_archive_members(argv[i], print_member, &listing, &result);
            if (rc != ZELVOHASH_OK) {
                /* Each damaged member was named already. */
                if (rc != ZELVOHASH_EDAMAGED) {
                    fprintf(stderr, "%s\n", result.error);
                }
                status = 1;
            }
            continue;
        }
        if (zelvohash_hash_file(argv[i], &result) != ZELVOHASH_OK) {
            fprintf(stderr, "%s\n", result.error);
            status = 1;
            continue;
        }
        for (size_t k = 0; k < result.count; k++) {
            printf("%s: %s\n", result.lines[k].label, result.lines[k].hex);
        }
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("standard output");
        return 1;
    }
    return status;
}
