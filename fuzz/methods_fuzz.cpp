// Fuzzer-chosen bytes in a file under a fuzzer-chosen extension: every method
// must give exactly what the shared model gives. The file is rewritten in
// place at every input, so the digest kept from a whole-file read must never
// answer for the next input.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/hashers.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"
#include "engine/tails.hpp"
#include "model.hpp"

namespace {

using Hasher = const char *(*)(const char *);

const std::map<std::string, Hasher> hashers = {
    {"SNES", zelvo_hash_snes}, {"Genesis", zelvo_hash_genesis},   {"Lynx", zelvo_hash_lynx},
    {"NES", zelvo_hash_nes},   {"plain MD5", zelvo_hash_generic},
};

const std::string &scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zelvohash-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            abort();
        }
        return std::string(tmpl);
    }();
    return dir;
}

// The engine's lines for the same name and bytes, pushed in pieces cut at
// seeded points, with the padding run in the kernel's lanes.
std::string engine_report(const std::string &name, const std::vector<uint8_t> &file, uint32_t seed,
                          const zelvo::engine::Kernel &kernel) {
    zelvo::engine::Image image(name);
    for (size_t at = 0; at < file.size();) {
        seed = seed * 1103515245 + 12345;
        const size_t n = std::min<size_t>(file.size() - at, seed >> 20);
        image.update({file.data() + at, n});
        at += n;
    }
    zelvo::engine::Tails tails(kernel, true);
    image.end(tails);
    tails.drain();
    const zelvo::engine::Lines lines = image.lines();
    std::string out;
    for (size_t i = 0; i < lines.count; i++) {
        out.append(lines.line[i].label).append(": ").append(lines.line[i].hex.data()) += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const auto seed = input.ConsumeIntegral<uint32_t>();
    std::string extension = input.ConsumeRandomLengthString(8);
    for (char &c : extension) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    const std::vector<uint8_t> file = input.ConsumeRemainingBytes<uint8_t>();
    const std::string name = "image." + extension;
    const std::string path = scratch() + "/image";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
        abort();
    }

    // The padded methods hash 6 to 8 MiB per call; they are checked where the
    // extension selects them, as the program runs them. The others run always.
    const std::vector<model::Stream> selected = model::streams(name, file.size(), file);
    bool ok = true;
    for (const auto &entry : hashers) {
        const std::string &label = entry.first;
        const Hasher hasher = entry.second;
        const bool padded = label == "SNES" || label == "Genesis";
        if (padded && std::none_of(selected.begin(), selected.end(),
                                   [&](const model::Stream &s) { return s.label == label; })) {
            continue;
        }
        const auto want = model::method_stream(label, file.size(), file);
        const char *text = hasher(path.c_str());
        ok = ok && (want ? text != nullptr && model::digest(*want, file) == text : text == nullptr);
    }
    // The engine gives every line the program gives, in its order, in any
    // pieces and in every kernel's lanes.
    const std::string want = model::report(name, file);
    for (const zelvo::engine::Kernel *kernel : zelvo::engine::available_kernels()) {
        ok = ok && engine_report(name, file, seed, *kernel) == want;
    }
    if (!ok) {
        __builtin_trap();
    }
    return 0;
}
