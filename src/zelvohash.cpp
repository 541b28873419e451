// zelvohash: prints the identifying hashes of a console game image.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "hashers.hpp"

void zelvo_print_rom_hashes(const char *path);

namespace {

struct zelvo_finder {
    const char *(*finder)(const char *path);
    const char *name;
    const uint32_t *exts;  // zero-terminated djb2 values; null: runs for every file
};

constexpr uint32_t zelvo_djb2(const char *bytes, uint64_t length) {
    uint32_t h = 5381;
    for (uint64_t i = 0; i < length; i++) {
        h = h * 33 + static_cast<unsigned char>(bytes[i]);
    }
    return h;
}

constexpr uint32_t ext(std::string_view text) { return zelvo_djb2(text.data(), text.size()); }

// Only the values reach the binary; the checks below pin each to its known
// djb2 value, so a typo in a name cannot slip through.
constexpr uint32_t snes_exts[] = {ext("smc"), ext("fig"), ext("sfc"), ext("gd3"), ext("gd7"),
                                  ext("dx2"), ext("bsx"), ext("swc"), 0};
constexpr uint32_t genesis_exts[] = {ext("mdx"), ext("md"),  ext("smd"), ext("gen"),
                                     ext("bin"), ext("cue"), ext("iso"), ext("sms"),
                                     ext("gg"),  ext("sg"),  0};
constexpr uint32_t lynx_exts[] = {ext("lnx"), 0};

template <size_t N>
constexpr bool table_is(const uint32_t (&table)[N], std::initializer_list<uint32_t> values) {
    if (values.size() + 1 != N || table[N - 1] != 0) {
        return false;
    }
    size_t i = 0;
    for (const uint32_t v : values) {
        if (table[i++] != v) {
            return false;
        }
    }
    return true;
}

static_assert(table_is(snes_exts, {0x0B88AA88, 0x0B8872BB, 0x0B88A9A1, 0x0B887623, 0x0B887627,
                                   0x0B886BF3, 0x0B886312, 0x0B88ABD2}));
static_assert(table_is(genesis_exts, {0x0B888FEE, 0x005978B6, 0x0B88AA89, 0x0B88767F, 0x0B8861BE,
                                      0x0B886782, 0x0B8880D0, 0x0B88AA98, 0x005977F3, 0x0059797F}));
static_assert(table_is(lynx_exts, {0x0B888CF7}));

// Rows with an extension table run first, when the name matches; the others
// then run for every file. Within each pass, rows run in this order.
constexpr zelvo_finder finders[5] = {
    {zelvo_hash_snes, "SNES", snes_exts},
    {zelvo_hash_genesis, "Genesis", genesis_exts},
    {zelvo_hash_lynx, "Lynx", lynx_exts},
    {zelvo_hash_nes, "NES", nullptr},  // applies itself when it finds an iNES header
    {zelvo_hash_generic, "plain MD5", nullptr},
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

// The extension is a "|"-separated list of candidates; any one whose djb2
// value the table holds selects the row.
bool zelvo_matches(const char *extension, const uint32_t *table) {
    const char *start = extension;
    for (;;) {
        const char *end = start;
        while (*end != '\0' && *end != '|') {
            end++;
        }
        const uint32_t h = zelvo_djb2(start, static_cast<uint64_t>(end - start));
        for (const uint32_t *e = table; *e != 0; e++) {
            if (*e == h) {
                return true;
            }
        }
        if (*end == '\0') {
            return false;
        }
        start = end + 1;
    }
}

}  // namespace

void zelvo_print_rom_hashes(const char *path) {
    // The last "." anywhere in the path, folders included.
    const char *dot = strrchr(path, '.');
    if (dot != nullptr) {
        for (const zelvo_finder &row : finders) {
            if (row.exts != nullptr && zelvo_matches(dot + 1, row.exts)) {
                zelvo_print(row, path);
            }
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
