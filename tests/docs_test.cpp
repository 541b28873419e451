// What the README and the man pages state, checked against the program: every
// listed extension selects its method with the listed size, and every example
// that shows its output prints exactly that.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the README and the manual pages as data and runs the built program to see whether it
// agrees with them. Method entries are parsed into Listed records, whose extensions and sizes are
// then used to compute the expected digests on random content. Code blocks are parsed into Example
// records, whose commands are run by a shell and whose printed text is compared. The README and
// the manual have parsers of their own, but both feed the same two checking functions, which also
// test that enough was found, so that a changed layout does not pass by yielding nothing.
const fs::path source = ZELVOHASH_SOURCE_DIR;

// A file that can't be opened gives an empty text, not an error here; the method tests then fail
// on the missing labels.
std::string read_text(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One method as a document lists it.
struct Listed {
    // Extensions are held without their dot, which the check adds when it names the file.
    std::string label;
    std::vector<std::string> exts;
    uint64_t pad_to = 0;        // "(N bytes)"
    // Both ends are included, and a `to` of 0 means that the document gave no range.
    uint64_t from = 0, to = 0;  // "bytes A to B" / "offsets A to B"
};

// Picks the method entries out of the other table rows and manual entries; a method with a new
// label has to be added here to be noticed at all.
bool is_label(std::string_view s) {
    return s == "SNES" || s == "Genesis" || s == "Lynx" || s == "NES" || s == "plain MD5";
}

// The number that starts at `at`, if digits stand there.
std::optional<uint64_t> number_at(const std::string &text, size_t at) {
    size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
        end++;
    }
    return end == at ? std::nullopt : std::optional(std::stoull(text.substr(at, end - at)));
}

// "(N bytes)", and "bytes A to B" or "offsets A to B".
void read_sizes(const std::string &text, Listed &m) {
    for (size_t at = text.find('('); at != std::string::npos; at = text.find('(', at + 1)) {
        const auto n = number_at(text, at + 1);
        // In "(100 bytes)" the number starts after the bracket and the comparison starts three
        // digits later. The width is taken from the value printed again, so the document must
        // write the number without leading zeros or separators.
        if (n && text.compare(at + 1 + std::to_string(*n).size(), 7, " bytes)") == 0) {
            m.pad_to = *n;
        }
    }
    for (const std::string word : {"bytes ", "offsets "}) {
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            const auto from = number_at(text, at + word.size());
            // The word also occurs in plain prose, where no digit follows it.
            if (!from) {
                continue;
            }
            const size_t to_at = at + word.size() + std::to_string(*from).size();
            // For "bytes 16 to 31" this sets from to 16 and to to 31. A later range in the same
            // text replaces an earlier one.
            if (text.compare(to_at, 4, " to ") == 0 && number_at(text, to_at + 4)) {
                m.from = *from;
                m.to = *number_at(text, to_at + 4);
            }
        }
    }
}

// Goes through the text once and does not search what it has put in, so `to` may contain `from`.
// `from` must not be empty: an empty match would never move the position on.
std::string replace_all(const std::string &text, const std::string &from, const std::string &to) {
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(text, at, hit - at).append(to);
    }
    return out.append(text, at, std::string::npos);
}

std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    // A string of nothing but spaces has no first character to find, so it is answered before the
    // subtraction is made.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<Listed> readme_methods() {
    std::vector<Listed> out;
    std::istringstream in(read_text(source / "README.md"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '|');) {
            cells.push_back(trim(cell));
        }
        // A row "| NES | x | y |" splits into four cells: an empty one before the first bar, then
        // the three columns. getline gives no cell after the closing bar. The size is tested
        // before cells[1] is read.
        if (!line.starts_with("| ") || cells.size() != 4 || !is_label(cells[1])) {
            continue;
        }
        Listed l{cells[1], {}, 0, 0, 0};
        // Other wording in this column leaves the extensions empty, which the check expects of NES
        // and plain MD5.
        if (cells[2].starts_with("extension ")) {
            std::istringstream words(cells[2].substr(10));
            for (std::string w; std::getline(words, w, ',');) {
                l.exts.push_back(trim(w));
            }
        }
        read_sizes(cells[3], l);
        out.push_back(l);
    }
    return out;
}

// The page's entries ".TP", ".B LABEL", then text and .B/.BR lines.
std::vector<Listed> manual_methods() {
    std::vector<Listed> out;
    std::vector<std::string> lines;
    std::istringstream in(read_text(source / "src/zelvohash.1.in"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        if (lines[i] != ".TP" || !lines[i + 1].starts_with(".B ") ||
            !is_label(lines[i + 1].substr(3))) {
            continue;
        }
        Listed l{lines[i + 1].substr(3), {}, 0, 0, 0};
        std::string body;
        // Starts two lines after .TP, so lines[j - 1] exists, and runs until a macro other than .B
        // or .BR begins something else.
        for (size_t j = i + 2; j < lines.size(); j++) {
            const std::string &line = lines[j];
            if (line.starts_with(".") && !line.starts_with(".B ") && !line.starts_with(".BR ")) {
                break;
            }
            if (line.starts_with(".BR ") && lines[j - 1].starts_with("Selected by the extension")) {
                // .BR smc ", " fig " and " swc .  -> the words outside quotes
                std::string words;
                bool quoted = false;
                for (const char c : line.substr(4)) {
                    quoted = c == '"' ? !quoted : quoted;
                    // The closing quote has already switched quoted off when it gets here, so
                    // quotes are tested for separately. The line above becomes the words smc, fig,
                    // swc and a lone full stop, which is dropped below.
                    words += quoted || c == '"' ? ' ' : c;
                }
                std::istringstream ws(words);
                for (std::string w; ws >> w;) {
                    if (w != ".") {
                        l.exts.push_back(w);
                    }
                }
            }
            // The page writes an unbreakable space as \~, which read_sizes would not take for a
            // space. Lines are joined by a line break, so a size phrase has to stand on one line
            // of the page to be recognized.
            body += replace_all(line, "\\~", " ") + "\n";
        }
        read_sizes(body, l);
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
        // Exactly these two methods are listed without an extension; for the others an empty list
        // would skip the loop below and test nothing.
        EXPECT_EQ(m.exts.empty(), m.label == "NES" || m.label == "plain MD5");
        for (const std::string &ext : m.exts) {
            SCOPED_TRACE(ext);
            dir.write("game." + ext, content);
            const RunResult r = run_in(dir, {"game." + ext});
            Oracle o;
            if (m.to != 0) {
                // The end is included, hence the + 1: bytes 16 to 31 are 16 bytes from offset 16.
                // The range must lie within the 1000 bytes of content.
                o.update(std::span(content).subspan(m.from, m.to + 1 - m.from));
            } else {
                // Stops the unsigned subtraction below from wrapping, and also catches an
                // extension listed with no size, where pad_to is still 0.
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
            // Commands in a row form one script until output appears: "$ a", "$ b", "x", "$ c"
            // gives a script of a and b with output x, then c with none. Lines before the first
            // command are dropped.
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
            // A block is parsed when its closing fence is reached, so one left open at the end of
            // the file yields no examples.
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
        // The order matters: \e comes last because it produces a backslash. Done first, \e- would
        // turn into \- and then lose its backslash as an escaped hyphen.
        text = replace_all(text, from, to);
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
            // Set from the macro instead of toggled, so an .EE with no .EX before it does not open
            // a block.
            inside = line == ".EX";
        } else if (inside) {
            block.push_back(line);
        }
    }
    return out;
}

void expect_examples_hold(const std::vector<Example> &all, size_t at_least) {
    size_t shown = 0;
    // This folder goes first on PATH, so the examples can call the built program by its bare name
    // ahead of an installed one.
    const std::string bin = fs::path(program_path()).parent_path().string();
    // The pages write under /tmp. Each page's examples get a folder of their own in its place,
    // so that pages tested side by side, or files a run left there, never meet.
    const TempDir tmp;
    // One folder serves all the examples of the page, so a later one can use files that an earlier
    // one wrote.
    const std::string own = tmp.path().string() + "/";
    // The source tree itself may lie under /tmp: its paths stay as they are.
    const std::string tree = source.string();
    const auto own_tmp = [&](const std::string &text) {
        const std::string mark = "\x01tree\x01";
        // With the tree at /tmp/src, the path /tmp/src/examples is hidden behind the mark while
        // other /tmp/ paths move to the folder, and is then put back. The expected output goes
        // through the same steps as the script, so the paths still agree.
        return replace_all(replace_all(replace_all(text, tree, mark), "/tmp/", own), mark, tree);
    };
    for (const Example &e : all) {
        if (e.output.empty()) {
            continue;  // a recipe, not a transcript
        }
        SCOPED_TRACE(e.script);
        RunOptions options;
        // Relative paths in the examples are meant from the top of the source tree.
        options.cwd = source;
        options.program = "/bin/sh";
        // A transcript shows both streams, in the order they were written.
        const RunResult r = run_program(
            {"-c", "exec 2>&1\nPATH='" + bin + "':$PATH\n" + own_tmp(e.script)}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, own_tmp(e.output));
        shown++;
    }
    // Counts transcripts only, so a page whose examples were no longer recognized would fail here
    // instead of passing with nothing run.
    EXPECT_GE(shown, at_least);
}

TEST(Docs, ReadmeExamplesPrintWhatTheyShow) { expect_examples_hold(readme_examples(), 4); }

TEST(Docs, ManualExamplesPrintWhatTheyShow) {
    expect_examples_hold(manual_examples(source / "src/zelvohash.1.in"), 2);
    // A minimum of 0 lets this page hold nothing but recipes; a transcript found in it is still
    // run and compared.
    expect_examples_hold(manual_examples(source / "src/zelvohash-scan.1.in"), 0);
}

}  // namespace
