// zelvohash: prints the identifying hashes of a console game image.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hashers.hpp"
#include "methods.hpp"

void zelvo_print_rom_hashes(const char *path);

namespace {

struct zelvo_finder {
    const char *(*finder)(const char *path);
    const char *name;
    const uint32_t *exts;  // zero-terminated djb2 values; null: runs for every file
};

// Rows with an extension table run first, when the name matches; the others
// then run for every file. Within each pass, rows run in this order.
constexpr zelvo_finder finders[5] = {
    {zelvo_hash_snes, zelvo_snes_rule.label, zelvo_snes_rule.exts},
    {zelvo_hash_genesis, zelvo_genesis_rule.label, zelvo_genesis_rule.exts},
    {zelvo_hash_lynx, zelvo_lynx_rule.label, zelvo_lynx_rule.exts},
    {zelvo_hash_nes, zelvo_nes_rule.label, nullptr},  // applies itself when it finds an iNES header
    {zelvo_hash_generic, zelvo_plain_rule.label, nullptr},
};

[[noreturn]] void zelvo_write_failed() {
    perror("write error");
    exit(1);
}

void zelvo_print(const zelvo_finder &row, const char *path) {
    const char *text = row.finder(path);
    if (text != nullptr && printf("%s: %s\n", row.name, text) < 0) {
        zelvo_write_failed();
    }
}

}  // namespace

void zelvo_print_rom_hashes(const char *path) {
    for (const zelvo_finder &row : finders) {
        if (row.exts != nullptr && zelvo_selects(path, row.exts)) {
            zelvo_print(row, path);
        }
    }
    for (const zelvo_finder &row : finders) {
        if (row.exts == nullptr) {
            zelvo_print(row, path);
        }
    }
}

int main(int argc, char **argv) {
    // Linux hands an empty argument list over as one empty name.
    const char *self = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "zelvohash";
    // Messages on standard error are best effort: there is nowhere else to report.
    if (argc < 2) {
        (void)fprintf(stderr, "ERROR: missing argument.\nUSAGE: %s file\n", self);
        return 1;
    }
    if (argc > 2) {
        (void)fprintf(stderr, "WARNING: ignoring extra arguments.\nUSAGE: %s file\n", self);
    }
    const char *path = argv[1];
    if (access(path, R_OK) != 0) {
        perror(path);
        return 1;
    }
    zelvo_print_rom_hashes(path);
    // A full disk shows only when the buffered lines are flushed.
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        zelvo_write_failed();
    }
    return 0;
}
