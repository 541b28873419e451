#include "scan/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "engine/image.hpp"
#include "scan/listfmt.hpp"

namespace zelvo::scan {

namespace {

constexpr size_t unlisted = static_cast<size_t>(-1);

// One method's claimed digest; a label claimed with two digests cannot be right.
struct Expected {
    size_t method;
    std::array<uint8_t, 16> digest;
    bool conflict;
};

struct Listed {
    std::string path;              // as its first line wrote it
    std::vector<Expected> claims;  // in the order of their first lines
    bool missing = false;
    bool moved = false;
};

// "./a//b/" and "a/b" name one file.
std::string normal_path(std::string_view path) {
    std::string out = path.starts_with('/') ? "/" : "";
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") {
            if (!out.empty() && !out.ends_with('/')) {
                out += '/';
            }
            out.append(part);
        }
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return out.empty() ? "." : out;
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

std::string key_of(size_t method, const std::array<uint8_t, 16> &digest) {
    std::string key(1, static_cast<char>(method));
    key.append(reinterpret_cast<const char *>(digest.data()), digest.size());
    return key;
}

const std::array<uint8_t, 16> *found_digest(const Digests &d, size_t method) {
    for (size_t i = 0; i < d.count; i++) {
        if (d.method[i] == method) {
            return &d.digest[i];
        }
    }
    return nullptr;
}

// The labels whose claims the file's lines do not bear out; a line the list
// does not claim is no failure, for a list may hold a subset.
std::vector<size_t> differing(const Listed &l, const Digests &found) {
    std::vector<size_t> bad;
    for (const Expected &e : l.claims) {
        const std::array<uint8_t, 16> *now = found_digest(found, e.method);
        if (e.conflict || now == nullptr || *now != e.digest) {
            bad.push_back(e.method);
        }
    }
    return bad;
}

class Checker {
  public:
    Checker(const CheckOptions &options, Report &report) : options_(options), report_(report) {}

    // Reads the whole list; false when it holds no claim at all.
    bool read(int fd, const std::string &name);
    int run(const Filters &filters, const Limits &limits, const engine::Kernel &kernel);

  private:
    void claim(Claim &&c);
    void print(const std::string &path, std::string_view verdict, bool ok);
    void emit_listed(Job &job);
    void emit_unlisted(Job &job);

    const CheckOptions &options_;
    Report &report_;
    std::deque<Listed> listed_;                      // a deque, so the index's keys stay put
    std::unordered_map<std::string, size_t> index_;  // normal path -> listed_
    std::unordered_multimap<std::string, size_t> missing_by_claim_;
};

void Checker::claim(Claim &&c) {
    std::string key = normal_path(c.path);
    auto [it, fresh] = index_.try_emplace(std::move(key), listed_.size());
    if (fresh) {
        listed_.push_back({std::move(c.path), {}, false, false});
    }
    Listed &l = listed_[it->second];
    for (Expected &e : l.claims) {
        if (e.method == c.method) {
            e.conflict = e.conflict || e.digest != c.digest;
            return;
        }
    }
    l.claims.push_back({c.method, c.digest, false});
}

bool Checker::read(int fd, const std::string &name) {
    LineReader reader(fd);
    std::string_view text;
    bool terminated = false;
    for (;;) {
        const LineReader::Kind kind = reader.next(text, terminated);
        if (kind == LineReader::Kind::end) {
            break;
        }
        if (kind == LineReader::Kind::error) {
            report_.failure(name, strerror(reader.error()));
            break;
        }
        if (kind == LineReader::Kind::line && (blank(text) || text.starts_with('#'))) {
            continue;
        }
        std::optional<Claim> c;
        // A last line with no newline may have been cut short.
        if (kind == LineReader::Kind::line && terminated) {
            c = read_claim(text);
        }
        if (!c) {
            report_.note(name + ":" + std::to_string(reader.number()) + ": malformed line");
            report_.counts.malformed++;
            continue;
        }
        claim(std::move(*c));
    }
    if (listed_.empty()) {
        report_.note(name + ": no properly formatted lines");
        report_.fail();
        return false;
    }
    return true;
}

void Checker::print(const std::string &path, std::string_view verdict, bool ok) {
    if (options_.status_only || (ok && options_.quiet)) {
        return;
    }
    std::string line = escape(path);
    line.append(": ").append(verdict) += '\n';
    report_.out(line);
}

void Checker::emit_listed(Job &job) {
    Listed &l = listed_[job.tag];
    const Outcome &o = job.outcomes.front();
    if (o.missing) {
        l.missing = true;
        if (options_.paths.empty()) {
            report_.counts.missing++;
            print(l.path, "MISSING", options_.ignore_missing);
        }
        return;
    }
    std::vector<size_t> bad;
    if (!o.error.empty()) {
        report_.failure(l.path, o.error);
        for (const Expected &e : l.claims) {
            bad.push_back(e.method);
        }
    } else {
        bad = differing(l, o.digests);
    }
    if (bad.empty()) {
        report_.counts.ok++;
        print(l.path, "OK", true);
        return;
    }
    report_.counts.failed++;
    std::string verdict = "FAILED (";
    for (size_t i = 0; i < bad.size(); i++) {
        verdict.append(i == 0 ? "" : ", ").append(zelvo_rules[bad[i]]->label);
    }
    print(l.path, verdict + ")", false);
}

void Checker::emit_unlisted(Job &job) {
    for (const Outcome &o : job.outcomes) {
        if (!o.error.empty()) {
            report_.failure(o.path, o.error);
            continue;
        }
        // A missing file whose every claim this file bears out has moved here.
        Listed *from = nullptr;
        for (size_t i = 0; i < o.digests.count && from == nullptr; i++) {
            const auto range =
                missing_by_claim_.equal_range(key_of(o.digests.method[i], o.digests.digest[i]));
            for (auto it = range.first; it != range.second && from == nullptr; ++it) {
                Listed &l = listed_[it->second];
                if (!l.moved && differing(l, o.digests).empty()) {
                    from = &l;
                }
            }
        }
        if (from != nullptr) {
            from->moved = true;
            report_.counts.moved++;
            print(o.path, "MOVED from " + escape(from->path), false);
        } else {
            report_.counts.fresh++;
            print(o.path, "NEW", false);
        }
    }
}

int Checker::run(const Filters &filters, const Limits &limits, const engine::Kernel &kernel) {
    if (report_.progress_on()) {
        uint64_t work = 0;
        for (const Listed &l : listed_) {
            struct stat st {};
            if (stat(l.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                work += engine::planned_work(l.path, static_cast<uint64_t>(st.st_size));
            }
        }
        uint64_t files = listed_.size();
        if (!options_.paths.empty()) {
            const auto [more_files, more_work] =
                count_work(options_.paths, filters, limits.folders);
            files += more_files;
            work += more_work;
        }
        report_.plan(files, work);
    }
    {
        Pool pool(limits.workers, kernel, report_, [&](Job &job) { emit_listed(job); });
        for (size_t i = 0; i < listed_.size() && !report_.broken(); i++) {
            auto job = std::make_unique<Job>();
            job->name = job->path = listed_[i].path;
            job->tag = i;
            pool.submit(std::move(job));
        }
        pool.finish();
    }
    if (!options_.paths.empty()) {
        for (size_t i = 0; i < listed_.size(); i++) {
            const Listed &l = listed_[i];
            if (l.missing && !l.claims.front().conflict) {
                missing_by_claim_.emplace(key_of(l.claims.front().method, l.claims.front().digest),
                                          i);
            }
        }
        FolderBudget budget(limits.folders);
        Pool pool(limits.workers, kernel, report_, [&](Job &job) { emit_unlisted(job); });
        Walker walker(options_.paths, filters, budget, [&] { pool.wait(); });
        for (Found f; !report_.broken() && walker.next(f);) {
            auto job = std::make_unique<Job>();
            job->path = std::move(f.path);
            job->tag = unlisted;
            if (!f.error.empty()) {
                job->hash = false;
                job->outcomes.push_back({job->path, std::move(f.error), false, {}});
            } else if (index_.contains(normal_path(job->path))) {
                continue;  // checked already
            } else {
                job->folder = std::move(f.folder);
                job->name = std::move(f.name);
                job->skip_output = true;
            }
            pool.submit(std::move(job));
        }
        pool.finish();
        for (const Listed &l : listed_) {
            if (l.missing && !l.moved) {
                report_.counts.missing++;
                print(l.path, "MISSING", options_.ignore_missing);
            }
        }
    }
    const Counts &c = report_.counts;
    if (!options_.status_only) {
        report_.flush();  // the summary comes after the results, also on one terminal
        std::string summary = std::to_string(c.ok + c.failed + c.missing + c.moved) +
                              " files checked: " + std::to_string(c.ok) + " OK, " +
                              std::to_string(c.failed) + " FAILED, " + std::to_string(c.missing) +
                              " MISSING";
        if (!options_.paths.empty()) {
            summary +=
                ", " + std::to_string(c.moved) + " MOVED, " + std::to_string(c.fresh) + " NEW";
        }
        if (c.malformed != 0) {
            summary += "; " + std::to_string(c.malformed) + " malformed line" +
                       (c.malformed == 1 ? "" : "s");
        }
        report_.note(summary);
    }
    const bool bad = report_.failed() || c.failed != 0 || c.moved != 0 || c.fresh != 0 ||
                     c.malformed != 0 || (c.missing != 0 && !options_.ignore_missing);
    return bad ? 1 : 0;
}

}  // namespace

int run_check(const CheckOptions &options, const Filters &filters, const Limits &limits,
              const engine::Kernel &kernel, Report &report) {
    const bool from_stdin = options.list == "-";
    const int fd = from_stdin ? STDIN_FILENO : open(options.list.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report.failure(options.list, strerror(errno));
        return 1;
    }
    Checker checker(options, report);
    const bool any = checker.read(fd, from_stdin ? "standard input" : escape(options.list));
    if (!from_stdin) {
        (void)close(fd);
    }
    return any ? checker.run(filters, limits, kernel) : 1;
}

}  // namespace zelvo::scan
