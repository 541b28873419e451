// What the README and the man pages state, checked against the program: every
// listed extension selects its method with the listed size, and every example
// that shows its output prints exactly that.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path source = ZELVOHASH_SOURCE_DIR;

std::string read_text(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One method as a document lists it.
struct Listed {
    std::string label;
    std::vector<std::string> exts;
    uint64_t pad_to = 0;        // "(N bytes)"
    uint64_t from = 0, to = 0;  // "bytes A to B" / "offsets A to B"
};

void read_sizes(const std::string &text, Listed &m) {
    std::smatch match;
    if (std::regex_search(text, match, std::regex(R"(\((\d+) bytes\))"))) {
        m.pad_to = std::stoull(match[1]);
    }
    if (std::regex_search(text, match, std::regex(R"((?:bytes|offsets) (\d+) to (\d+))"))) {
        m.from = std::stoull(match[1]);
        m.to = std::stoull(match[2]);
    }
}

std::vector<Listed> readme_methods() {
    std::vector<Listed> out;
    std::istringstream in(read_text(source / "README.md"));
    const std::regex row(R"(^\| (SNES|Genesis|Lynx|NES|plain MD5) \| ([^|]*) \| (.*) \|$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            continue;
        }
        Listed l{m[1], {}, 0, 0, 0};
        const std::string selected = m[2];
        if (selected.starts_with("extension ")) {
            std::istringstream words(selected.substr(10));
            for (std::string w; std::getline(words, w, ',');) {
                l.exts.push_back(w.substr(w.find_first_not_of(' ')));
            }
        }
        read_sizes(m[3], l);
        out.push_back(l);
    }
    return out;
}

std::vector<Listed> manual_methods() {
    std::vector<Listed> out;
    const std::string page = read_text(source / "src/zelvohash.1");
    const std::regex entry(
        R"(\.TP\n\.B (SNES|Genesis|Lynx|NES|plain MD5)\n((?:[^.\n][^\n]*\n|\.B[R]? [^\n]*\n)*))");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), entry);
         it != std::sregex_iterator(); ++it) {
        Listed l{(*it)[1], {}, 0, 0, 0};
        const std::string body = (*it)[2];
        std::smatch m;
        if (std::regex_search(body, m,
                              std::regex(R"(Selected by the extensions?\n\.BR ([^\n]*))"))) {
            // .BR smc ", " fig " and " swc .  -> the words outside quotes
            const std::string words =
                std::regex_replace(std::string(m[1]), std::regex(R"("[^"]*")"), " ");
            std::istringstream in(words);
            for (std::string w; in >> w;) {
                if (w != ".") {
                    l.exts.push_back(w);
                }
            }
        }
        read_sizes(std::regex_replace(body, std::regex(R"(\\~)"), " "), l);
        out.push_back(l);
    }
    return out;
}

void expect_behaves_as_listed(const std::vector<Listed> &methods) {
    std::vector<std::string> labels;
    for (const Listed &m : methods) {
        labels.push_back(m.label);
    }
    // Listed in the order the lines are printed.
    EXPECT_EQ(labels, (std::vector<std::string>{"SNES", "Genesis", "Lynx", "NES", "plain MD5"}));
    TempDir dir;
    const Bytes content = random_bytes(1000, 3);
    for (const Listed &m : methods) {
        SCOPED_TRACE(m.label);
        EXPECT_EQ(m.exts.empty(), m.label == "NES" || m.label == "plain MD5");
        for (const std::string &ext : m.exts) {
            SCOPED_TRACE(ext);
            dir.write("game." + ext, content);
            const RunResult r = run_in(dir, {"game." + ext});
            Oracle o;
            if (m.to != 0) {
                o.update(std::span(content).subspan(m.from, m.to + 1 - m.from));
            } else {
                ASSERT_GT(m.pad_to, content.size());
                o.update(content);
                o.fill(m.pad_to - content.size(), 0);
            }
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out,
                      m.label + ": " + o.hex() + "\nplain MD5: " + oracle_md5(content) + "\n");
        }
    }
}

TEST(Docs, ReadmeMethodsBehaveAsListed) { expect_behaves_as_listed(readme_methods()); }

TEST(Docs, ManualMethodsBehaveAsListed) { expect_behaves_as_listed(manual_methods()); }

// An example: shell commands, each shown after "$ ", and the output shown below them.
struct Example {
    std::string script;
    std::string output;
};

std::vector<Example> examples(const std::vector<std::string> &block_lines) {
    std::vector<Example> out;
    for (const std::string &line : block_lines) {
        if (line.starts_with("$ ")) {
            if (out.empty() || !out.back().output.empty()) {
                out.push_back({});
            }
            out.back().script += line.substr(2) + "\n";
        } else if (!out.empty()) {
            out.back().output += line + "\n";
        }
    }
    return out;
}

std::vector<Example> readme_examples() {
    std::vector<Example> out;
    std::istringstream in(read_text(source / "README.md"));
    std::vector<std::string> block;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```")) {
            if (inside) {
                for (Example &e : examples(block)) {
                    out.push_back(e);
                }
                block.clear();
            }
            inside = !inside;
        } else if (inside) {
            block.push_back(line);
        }
    }
    return out;
}

std::vector<Example> manual_examples(const fs::path &page) {
    std::string text = read_text(page);
    // The installed examples are the ones in the source tree.
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {"@CMAKE_INSTALL_FULL_DOCDIR@/examples", (source / "examples").string()},
             {"\\-", "-"},
             {"\\(aq", "'"},
             {"\\e", "\\"}}) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
            text.replace(at, from.size(), to);
        }
    }
    std::vector<Example> out;
    std::istringstream in(text);
    std::vector<std::string> block;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == ".EX" || line == ".EE") {
            if (inside) {
                for (Example &e : examples(block)) {
                    out.push_back(e);
                }
                block.clear();
            }
            inside = line == ".EX";
        } else if (inside) {
            block.push_back(line);
        }
    }
    return out;
}

void expect_examples_hold(const std::vector<Example> &all, size_t at_least) {
    size_t shown = 0;
    const std::string bin = fs::path(program_path()).parent_path().string();
    for (const Example &e : all) {
        if (e.output.empty()) {
            continue;  // a recipe, not a transcript
        }
        SCOPED_TRACE(e.script);
        RunOptions options;
        options.cwd = source;
        options.program = "/bin/sh";
        // A transcript shows both streams, in the order they were written.
        const RunResult r =
            run_program({"-c", "exec 2>&1\nPATH='" + bin + "':$PATH\n" + e.script}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, e.output);
        shown++;
    }
    EXPECT_GE(shown, at_least);
}

TEST(Docs, ReadmeExamplesPrintWhatTheyShow) { expect_examples_hold(readme_examples(), 4); }

TEST(Docs, ManualExamplesPrintWhatTheyShow) {
    expect_examples_hold(manual_examples(source / "src/zelvohash.1"), 2);
    expect_examples_hold(manual_examples(source / "src/zelvohash-scan.1"), 0);
}

}  // namespace
