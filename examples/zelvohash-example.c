/*
 * Prints, for each file named on the command line in turn, the lines that
 * zelvohash prints for it, through libzelvohash. A file that cannot be hashed
 * is named on standard error with the cause; the others are still hashed,
 * and the exit status is then 1.
 *
 *   cc zelvohash-example.c $(pkg-config --cflags --libs zelvohash)
 */
#include <stdio.h>
#include <zelvohash.h>

int main(int argc, char **argv) {
    int status = 0;
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE...\n", argc > 0 ? argv[0] : "zelvohash-example");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        zelvohash_result result;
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
