// zelvohash: prints the identifying hashes of a console game image.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/hashers.hpp"
#include "core/methods.hpp"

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

constexpr const char *help_text =
    "Print the hashes that identify a console game image (a ROM file): one line\n"
    "per method that applies, LABEL: 32 lowercase hexadecimal digits.\n"
    "\n"
    "Methods, in the order of their lines:\n"
    "  SNES       extensions smc fig sfc gd3 gd7 dx2 bsx swc: the whole file,\n"
    "             zero bytes up to 8 MiB\n"
    "  Genesis    extensions mdx md smd gen bin cue iso sms gg sg: the whole file,\n"
    "             zero bytes up to 6 MiB\n"
    "  Lynx       extension lnx: bytes 64 to 575\n"
    "  NES        a file that starts with an iNES header: its PRG ROM banks,\n"
    "             0xFF bytes up to the bank count\n"
    "  plain MD5  every non-empty file: the whole file, as md5sum hashes it\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "These count only as the one argument: hash a file named --help as ./--help.\n"
    "\n"
    "Exit status: 0 when every line that applies was printed, each from one\n"
    "version of the file; 1 on any failure, the file changing while it was\n"
    "read included, with the cause on standard error.\n";

// The help names each method's extensions and sizes by hand; these checks
// hold the text to the rules, so that neither can change alone.
namespace help_check {

constexpr std::string_view from(std::string_view text, std::string_view mark) {
    const size_t at = text.find(mark);
    return at == std::string_view::npos ? std::string_view{} : text.substr(at + mark.size());
}

// The lines of one method: from its label up to the next label.
constexpr std::string_view entry(const zelvo_rule &rule) {
    const std::string_view label(rule.label);
    std::string_view rest = from(help_text, "\n  ");
    while (!rest.empty() && !(rest.starts_with(label) && rest[label.size()] == ' ')) {
        rest = from(rest, "\n  ");
    }
    size_t end = 0;
    while ((end = rest.find("\n  ", end + 1)) != std::string_view::npos && rest[end + 3] == ' ') {
    }
    return rest.substr(0, end);
}

// The extensions listed up to the ":", in the order of the rule's table.
constexpr bool lists_extensions(const zelvo_rule &rule) {
    std::string_view rest = from(from(entry(rule), "extension"), " ");
    const uint32_t *e = rule.exts;
    for (;;) {
        const size_t stop = rest.find_first_of(" :");
        if (stop == std::string_view::npos || *e == 0 || zelvo_djb2(rest.data(), stop) != *e++) {
            return false;
        }
        if (rest[stop] == ':') {
            return *e == 0;
        }
        rest.remove_prefix(stop + 1);
    }
}

constexpr uint64_t number_after(const zelvo_rule &rule, std::string_view mark) {
    uint64_t n = 0;
    for (const char c : from(entry(rule), mark)) {
        if (c < '0' || c > '9') {
            break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

constexpr uint64_t mib = uint64_t{1} << 20;
static_assert(lists_extensions(zelvo_snes_rule) && lists_extensions(zelvo_genesis_rule) &&
              lists_extensions(zelvo_lynx_rule));
static_assert(number_after(zelvo_snes_rule, "up to ") * mib == zelvo_snes_rule.pad_to &&
              number_after(zelvo_genesis_rule, "up to ") * mib == zelvo_genesis_rule.pad_to);
static_assert(zelvo_lynx_rule.pad_to == 0 &&
              number_after(zelvo_lynx_rule, "bytes ") == zelvo_lynx_rule.offset &&
              number_after(zelvo_lynx_rule, " to ") ==
                  zelvo_lynx_rule.offset + zelvo_lynx_rule.max_size - 1);
static_assert(from(entry(zelvo_nes_rule), "\n").find("0xFF") != std::string_view::npos &&
              zelvo_nes_rule.fill == 0xff);
static_assert(!entry(zelvo_plain_rule).empty());

}  // namespace help_check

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

// Standard output is flushed before the status is told: a full disk shows
// only then.
int zelvo_flushed() {
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        zelvo_write_failed();
    }
    return 0;
}

}  // namespace

void zelvo_print_rom_hashes(const char *path) {
    zelvo_run_begin();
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
    zelvo_run_end();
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
    if (argc == 2 && std::strcmp(path, "--help") == 0) {
        (void)printf("USAGE: %s file\n%s", self, help_text);
        return zelvo_flushed();
    }
    if (argc == 2 && std::strcmp(path, "--version") == 0) {
        (void)printf("zelvohash %s\n", ZELVOHASH_VERSION);
        return zelvo_flushed();
    }
    if (access(path, R_OK) != 0) {
        perror(path);
        return 1;
    }
    zelvo_print_rom_hashes(path);
    return zelvo_flushed();
}
