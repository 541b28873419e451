// A frozen table of whole outputs. Each input is generated from its seed by a
// small LCG; the expected output was computed once, into tests/frozen.tsv, by
// tests/make_frozen.py, an oracle apart from the C++ model (its own reading of
// the rules, digested by OpenSSL through hashlib), so that neither the model
// nor the program can drift without this table noticing.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"

namespace {

struct Frozen {
    uint32_t seed;
    size_t size;
    std::string header;  // hex bytes written over the start
    std::string name;
    std::string output;
    std::string reason;
};

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// The rows of tests/frozen.tsv, whose outputs write each newline as a backslash and an n.
std::vector<Frozen> frozen_rows() {
    std::ifstream in(std::filesystem::path(ZELVOHASH_SOURCE_DIR) / "tests/frozen.tsv");
    std::vector<Frozen> rows;
    bool columns_seen = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) {
            continue;
        }
        const std::vector<std::string> f = split_tabs(line);
        if (f.size() != 6) {
            ADD_FAILURE() << "not six columns: " << line;
            continue;
        }
        if (!columns_seen) {
            columns_seen = true;  // the names of the columns
            continue;
        }
        std::string output;
        for (size_t at = 0; at < f[4].size(); at++) {
            if (f[4].compare(at, 2, "\\n") == 0) {
                output += '\n';
                at++;
            } else {
                output += f[4][at];
            }
        }
        rows.push_back(
            {static_cast<uint32_t>(std::stoul(f[0])), std::stoull(f[1]), f[2], f[3], output, f[5]});
    }
    return rows;
}

Bytes generate(uint32_t seed, size_t size, std::string_view header) {
    Bytes out(size);
    uint32_t x = seed;
    for (uint8_t &b : out) {
        x = (x * 1103515245u + 12345u) & 0x7fffffffu;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (size_t i = 0; 2 * i < header.size() && i < size; i++) {
        out[i] =
            static_cast<uint8_t>(std::stoul(std::string(header.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

TEST(Frozen, OutputsAsTheOracleComputedThem) {
    TempDir dir;
    const std::vector<Frozen> frozen = frozen_rows();
    ASSERT_FALSE(frozen.empty()) << "tests/frozen.tsv has no rows";
    for (const Frozen &f : frozen) {
        SCOPED_TRACE(std::string(f.name) + ": " + f.reason);
        const Bytes input = generate(f.seed, f.size, f.header);
        dir.write(f.name, input);
        const RunResult r = run_in(dir, {f.name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, f.output);
        EXPECT_EQ(model::report(f.name, input), f.output) << "the model drifted";
    }
}

}  // namespace
