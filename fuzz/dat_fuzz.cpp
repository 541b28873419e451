// Fuzzer-chosen bytes read as a catalogue, in one piece and in pieces cut
// where the fuzzer says: the reader must never crash, must reach the same
// verdict and the same games and roms however the bytes arrive, and what it
// loads must hold together (every rom in its game's range, every key naming
// a rom).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/methods.hpp"
#include "scan/catalogue/dat.hpp"

namespace {

struct Loaded {
    std::string error;
    std::string games;  // every game and rom, flattened
};

Loaded load(const std::vector<uint8_t> &bytes, const std::vector<size_t> &cuts) {
    zelvo::scan::Catalogues c;
    Loaded out;
    {
        zelvo::scan::CatalogueReader reader(c, "fuzz", "fuzz");
        size_t at = 0;
        bool ok = true;
        for (const size_t cut : cuts) {
            if (ok && cut > at && cut <= bytes.size()) {
                ok = reader.feed({bytes.data() + at, cut - at});
                at = cut;
            }
        }
        if (ok && at < bytes.size()) {
            ok = reader.feed({bytes.data() + at, bytes.size() - at});
        }
        ok = ok && reader.finish();
        if (!ok && reader.error().empty()) {
            abort();  // a failure must say why
        }
        out.error = ok ? "" : reader.error();
    }
    if (!out.error.empty()) {
        return out;
    }
    c.index();
    for (const zelvo::scan::CatalogueGame &g : c.games) {
        if (g.rom_count == 0 || g.first_rom + g.rom_count > c.roms.size()) {
            abort();
        }
        out.games += g.name + '\n';
        for (uint32_t r = g.first_rom; r < g.first_rom + g.rom_count; r++) {
            const zelvo::scan::CatalogueRom &rom = c.roms[r];
            if (&c.games[rom.game] != &g) {
                abort();
            }
            out.games += ' ' + rom.name + (rom.matchable ? "+" : "-") + '\n';
            if (rom.md5) {
                for (const auto &key :
                     c.keys_for(static_cast<uint8_t>(zelvo_method_count - 1), *rom.md5)) {
                    if (key.rom >= c.roms.size()) {
                        abort();
                    }
                }
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::vector<size_t> cuts;
    const size_t pieces = fdp.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < pieces; i++) {
        cuts.push_back(fdp.ConsumeIntegralInRange<size_t>(0, 4096));
    }
    const std::vector<uint8_t> bytes = fdp.ConsumeRemainingBytes<uint8_t>();
    const Loaded whole = load(bytes, {});
    const Loaded cut = load(bytes, cuts);
    // Expat may see an error at another byte when the bytes come in other
    // pieces only in the position it gives; the verdict and what loads agree.
    if (whole.error.empty() != cut.error.empty() || whole.games != cut.games) {
        (void)fprintf(stderr, "whole: %s\ncut: %s\n", whole.error.c_str(), cut.error.c_str());
        abort();
    }
    return 0;
}
