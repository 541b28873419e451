/*
 * Checks the files and archive members a list claims against what is on disk, and returns 0 or 1.
 * The claims are merged into one entry per file or member, then grouped so that an archive is read
 * once for its claimed members. One pool reads the groups and its callback gives each entry a
 * verdict. When paths are given too, an audit follows: a second pool takes what the walk of those
 * paths finds beyond the list and tries to pair it with entries still missing. That pairing needs
 * the first pool finished, since its callbacks set the missing marks.
 */
#include "scan/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/image.hpp"
#include "scan/foreign_lists.hpp"
#include "scan/listfmt.hpp"

namespace zelvo::scan {

namespace {

// The tag of a job from the audit's walk, which belongs to no group. Tags serve as indexes only in
// emit_listed, which the audit's pool does not call.
constexpr size_t unlisted = static_cast<size_t>(-1);

// One method's claimed digest; a label claimed with two digests cannot be right.
struct Expected {
    // An index into zelvo_rules, from which judge() takes the label to print.
    size_t method;
    std::array<uint8_t, 16> digest;
    // Once set it stays set, and differing() then reports the label whatever digest the file has.
    bool conflict;
};

// One file or member the list speaks of, however many lines do so. claim() gives each entry at
// least one claim, which run() relies on when it takes claims.front().
struct Listed {
    std::string path;                   // as its first line wrote it
    std::optional<std::string> member;  // a member of the archive at `path`
    std::vector<Expected> claims;       // in the order of their first lines
    // Set by judge(). In an audit it is provisional, and is neither counted nor printed until the
    // walk has had its chance to find the entry elsewhere.
    bool missing = false;
    // Set when an unlisted file has been paired with this entry, so that a second copy cannot be
    // paired with it again.
    bool moved = false;
};

// What is read once: a file, or an archive for all the members claimed in it.
struct Group {
    bool archive = false;
    // Holds one index for a plain file and at least one for an archive, so front() is valid in
    // job_for() and emit_listed().
    std::vector<size_t> listed;               // into listed_, in the order of their first lines
    std::unordered_set<std::string> members;  // the claimed members' names
};

// "./a//b/" and "a/b" name one file.
std::string normal_path(std::string_view path) {
    // The leading slash has to be put in here, because the loop drops the empty part before it.
    // ".." is kept as written: "a/../b" does not become "b".
    std::string out = path.starts_with('/') ? "/" : "";
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") {
            // For "/a" the result already ends in a slash, so none is added; for "a/b" one goes in
            // before "b".
            if (!out.empty() && !out.ends_with('/')) {
                out += '/';
            }
            out.append(part);
        }
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    // A path such as "./" leaves no parts and becomes ".", while "/" stays "/".
    return out.empty() ? "." : out;
}

// A member's key follows its archive's after a NUL, which no path holds.
std::string key_of(std::string_view path, const std::optional<std::string> &member) {
    // Without a member the key is the bare normal path, which is what run() looks up for a walked
    // file. An archive listed only through its members is therefore not in the index under its own
    // path. The member's name is used exactly as claimed.
    std::string key = normal_path(path);
    if (member) {
        (key += '\0') += *member;
    }
    return key;
}

// How a file or a member is named in the check's results.
std::string shown(std::string_view path, const std::string *member) {
    return member != nullptr ? escape(path) + ": " + escape(*member) : escape(path);
}
std::string shown(const Listed &l) { return shown(l.path, l.member ? &*l.member : nullptr); }
std::string shown(const Outcome &o) { return shown(o.path, o.in_archive ? &o.member : nullptr); }

void report_failure(Report &report, const Outcome &o) {
    if (o.in_archive) {
        report.failure(o.path, o.member, o.error);
    } else {
        report.failure(o.path, o.error);
    }
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// One byte of method and sixteen of digest. The digest is appended by length because it may
// contain zero bytes.
std::string key_of(size_t method, const std::array<uint8_t, 16> &digest) {
    std::string key(1, static_cast<char>(method));
    key.append(reinterpret_cast<const char *>(digest.data()), digest.size());
    return key;
}

// The pointer leads into `d` and is good only as long as `d` is. Null means that no digest was
// taken by this method.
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
        // The exemption needs an outcome with no digests at all, and never covers a label claimed
        // with two digests.
        if (now == nullptr && found.count == 0 && !e.conflict &&
            claims_nothing(e.method, e.digest)) {
            continue;  // an empty file, as md5sum lists it
        }
        // A claim whose method gave no digest counts as differing. With claims A and B, and a file
        // that yields only a matching A, the result is B alone.
        if (e.conflict || now == nullptr || *now != e.digest) {
            bad.push_back(e.method);
        }
    }
    return bad;
}

// read() has to come before run(), and the options, filters and report must outlive the object,
// which keeps references to them.
class Checker {
  public:
    Checker(const CheckOptions &options, const Filters &filters, Report &report)
        : options_(options), filters_(filters), report_(report) {}

    // Reads the whole list; false when it holds no claim at all.
    bool read(int fd, const std::string &name);
    int run(const Limits &limits, const engine::Kernel &kernel);

  private:
    void claim(Claim &&c);
    void group();
    std::unique_ptr<Job> job_for(size_t g);
    void print(const std::string &name, std::string_view verdict, bool ok);
    // One listed file or member: its outcome, or none when it was not found.
    void judge(Listed &l, const Outcome *o, bool unreadable);
    void emit_listed(Job &job);
    void emit_archive(Job &job, const Group &g);
    void emit_unlisted(Job &job);
    bool auditing() const { return !options_.paths.empty(); }

    const CheckOptions &options_;
    const Filters &filters_;
    Report &report_;
    std::deque<Listed> listed_;                      // a deque, so the index's keys stay put
    std::unordered_map<std::string, size_t> index_;  // key_of(path, member) -> listed_
    // A job's tag is an index into this. It must not grow once jobs are made, since their `want`
    // functions keep references to its elements.
    std::vector<Group> groups_;
    // Method and digest of a missing entry's first claim -> listed_. Several entries may share one
    // digest, hence the multimap. It is filled between the two pools of an audit.
    std::unordered_multimap<std::string, size_t> missing_by_claim_;
    // An audit's: the members of listed archives that the list does not name,
    // found while the claimed ones were checked, by the archive's normal path.
    std::unordered_map<std::string, std::vector<Outcome>> unlisted_members_;
};

void Checker::claim(Claim &&c) {
    std::string key = key_of(c.path, c.member);
    // The size before the push is the index the new entry will get, so the push below has to
    // follow whenever the key is fresh. The key is made first because the push moves the path and
    // member away.
    auto [it, fresh] = index_.try_emplace(std::move(key), listed_.size());
    if (fresh) {
        listed_.push_back({std::move(c.path), std::move(c.member), {}, false, false});
    }
    Listed &l = listed_[it->second];
    for (Expected &e : l.claims) {
        if (e.method == c.method) {
            // The same digest twice is harmless. For digests 1, 2, 1 under one method, the second
            // line sets the conflict, the third leaves it set, and digest 1 stays stored.
            e.conflict = e.conflict || e.digest != c.digest;
            return;
        }
    }
    l.claims.push_back({c.method, c.digest, false});
}

bool Checker::read(int fd, const std::string &name) {
    LineReader reader(fd);
    ForeignLines foreign;
    std::string_view text;
    bool terminated = false;
    for (;;) {
        const LineReader::Kind kind = reader.next(text, terminated);
        if (kind == LineReader::Kind::end) {
            break;
        }
        if (kind == LineReader::Kind::error) {
            report_.failure(name, strerror(reader.error()));
            // The claims read before the error are still checked.
            break;
        }
        // Whether the line was terminated does not matter here, so a last comment without a
        // newline is not counted as malformed.
        if (kind == LineReader::Kind::line && (blank(text) || text.starts_with('#'))) {
            continue;
        }
        std::optional<Claim> c;
        // A last line with no newline may have been cut short.
        if (kind == LineReader::Kind::line && terminated) {
            c = read_claim(text);
            Claim other{};
            // The foreign reader sees only lines that read_claim() turned down, and it lives
            // across the whole loop, so one line can bear on how later ones are read.
            const ForeignLines::Kind k = c ? ForeignLines::Kind::none : foreign.read(text, other);
            if (k == ForeignLines::Kind::header) {
                continue;
            }
            if (k == ForeignLines::Kind::claim) {
                c = std::move(other);
            }
        }
        // An unterminated last line, a line of any other kind from the reader and text neither
        // format accepts all end up here. Each is counted, and a single one makes run() return 1.
        if (!c) {
            report_.note(name + ":" + std::to_string(reader.number()) + ": malformed line");
            if (const std::optional<std::string> hint = foreign.hint()) {
                report_.note(name + ": " + *hint);
            }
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
    group();
    return true;
}

// All the claims about members of one archive are checked in one reading of it.
void Checker::group() {
    std::unordered_map<std::string, size_t> archives;  // normal path -> groups_
    for (size_t i = 0; i < listed_.size(); i++) {
        const Listed &l = listed_[i];
        // A path listed both as a file and as the archive of some member gets two groups, and so
        // two readings.
        if (!l.member) {
            groups_.push_back({false, {i}, {}});
            continue;
        }
        // "x/a.zip" and "./x//a.zip" share one group. The job takes the spelling that came first.
        auto [it, fresh] = archives.try_emplace(normal_path(l.path), groups_.size());
        if (fresh) {
            groups_.push_back({true, {}, {}});
        }
        groups_[it->second].listed.push_back(i);
        groups_[it->second].members.insert(*l.member);
    }
}

std::unique_ptr<Job> Checker::job_for(size_t g) {
    const Group &group = groups_[g];
    const Listed &first = listed_[group.listed.front()];
    auto job = std::make_unique<Job>();
    job->name = job->path = first.path;
    job->tag = g;
    if (!group.archive) {
        return job;
    }
    job->kind = archive_kind(first.path);
    if (job->kind == ArchiveKind::none) {
        // The outcome is supplied here instead of by a reading. emit_archive() takes it as a
        // failure of the archive itself, so the claimed members come out FAILED, not MISSING.
        job->hash = false;
        job->outcomes.push_back({first.path,
                                 "not an archive by its name: its members cannot be read",
                                 false,
                                 {},
                                 false,
                                 {}});
        return job;
    }
    // An audit takes the members the list lacks from this reading too.
    job->want = [this, &group](std::string_view member) {
        // Claimed members are wanted whatever the filters say; the filters, given the member's
        // base name, decide only about the others.
        return group.members.contains(std::string(member)) ||
               (auditing() &&
                filters_.select_member(std::string(member_base_name(member)).c_str()));
    };
    return job;
}

void Checker::print(const std::string &name, std::string_view verdict, bool ok) {
    // For MISSING the callers pass ignore_missing as `ok`, so quiet hides those lines as well when
    // missing files are ignored.
    if (options_.status_only || (ok && options_.quiet)) {
        return;
    }
    std::string line = name;
    line.append(": ").append(verdict) += '\n';
    report_.out(line);
}

void Checker::judge(Listed &l, const Outcome *o, bool unreadable) {
    // With no outcome, the entry is missing only if the archive could be read to its end;
    // otherwise it fails below, since the member may be there unseen. With an outcome,
    // `unreadable` plays no part.
    if (o == nullptr ? !unreadable : o->missing) {
        l.missing = true;
        if (!auditing()) {
            report_.counts.missing++;
            print(shown(l), "MISSING", options_.ignore_missing);
        }
        return;
    }
    std::vector<size_t> bad;
    // There are no digests to compare, so every claimed label is given as failed.
    if (o == nullptr || !o->error.empty()) {
        for (const Expected &e : l.claims) {
            bad.push_back(e.method);
        }
    } else {
        bad = differing(l, o->digests);
    }
    if (bad.empty()) {
        report_.counts.ok++;
        print(shown(l), "OK", true);
        return;
    }
    report_.counts.failed++;
    std::string verdict = "FAILED (";
    for (size_t i = 0; i < bad.size(); i++) {
        verdict.append(i == 0 ? "" : ", ").append(zelvo_rules[bad[i]]->label);
    }
    print(shown(l), verdict + ")", false);
}

void Checker::emit_listed(Job &job) {
    const Group &g = groups_[job.tag];
    if (g.archive) {
        emit_archive(job, g);
        return;
    }
    const Outcome &o = job.outcomes.front();
    if (!o.missing && !o.error.empty()) {
        report_.failure(o.path, o.error);
    }
    judge(listed_[g.listed.front()], &o, true);
}

void Checker::emit_archive(Job &job, const Group &g) {
    bool missing = false;     // the archive itself
    bool unreadable = false;  // a member not found may be in the part that could not be read
    // Keys and pointers lead into job.outcomes, whose claimed members must stay in place until the
    // loop over g.listed is done. Only unclaimed ones are moved out.
    std::unordered_map<std::string_view, const Outcome *> found;
    std::vector<Outcome> others;
    for (Outcome &o : job.outcomes) {
        if (!o.in_archive) {
            missing = missing || o.missing;
            unreadable = unreadable || !o.missing;
            if (!o.missing) {
                report_failure(report_, o);
            }
        } else if (g.members.contains(o.member)) {
            if (!o.error.empty()) {
                report_failure(report_, o);
            }
            found[o.member] = &o;  // of two members of one name, the later, as unpacking gives
        } else {
            others.push_back(std::move(o));
        }
    }
    for (const size_t i : g.listed) {
        Listed &l = listed_[i];
        const auto it = found.find(*l.member);
        if (missing) {
            // An archive that is not there makes each member claimed in it MISSING, through an
            // outcome made up for the purpose.
            const Outcome gone{l.path, {}, true, {}, false, {}};
            judge(l, &gone, false);
        } else {
            judge(l, it == found.end() ? nullptr : it->second, unreadable);
        }
    }
    if (auditing()) {
        // Stored even when empty, so that the walk in run() recognises the archive and does not
        // have it read again.
        unlisted_members_[normal_path(job.path)] = std::move(others);
    }
}

void Checker::emit_unlisted(Job &job) {
    for (const Outcome &o : job.outcomes) {
        if (!o.error.empty()) {
            report_failure(report_, o);
            continue;
        }
        // A missing file or member whose every claim this one bears out has moved here.
        Listed *from = nullptr;
        // Any one of the file's digests may lead to a candidate, but differing() then demands that
        // all the candidate's claims hold.
        for (size_t i = 0; i < o.digests.count && from == nullptr; i++) {
            const auto range =
                missing_by_claim_.equal_range(key_of(o.digests.method[i], o.digests.digest[i]));
            for (auto it = range.first; it != range.second && from == nullptr; ++it) {
                Listed &l = listed_[it->second];
                // If one missing entry has two copies under the paths, the first to arrive is
                // MOVED and the second NEW.
                if (!l.moved && differing(l, o.digests).empty()) {
                    from = &l;
                }
            }
        }
        if (from != nullptr) {
            from->moved = true;
            report_.counts.moved++;
            print(shown(o), "MOVED from " + shown(*from), false);
        } else {
            report_.counts.fresh++;
            print(shown(o), "NEW", false);
        }
    }
}

int Checker::run(const Limits &limits, const engine::Kernel &kernel) {
    if (report_.progress_on()) {
        uint64_t work = 0;
        uint64_t files = 0;
        for (const Listed &l : listed_) {
            struct stat st {};
            if (!l.member) {
                files++;
                if (stat(l.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    work += engine::planned_work(l.path, static_cast<uint64_t>(st.st_size));
                }
            }
        }
        if (auditing()) {
            const auto [more_files, more_work] =
                count_work(options_.paths, filters_, limits.folders);
            files += more_files;
            work += more_work;
        }
        report_.plan(files, work);
    }
    {
        Pool pool(limits, kernel, report_, [&](Job &job) { emit_listed(job); });
        // Once the report is broken no more jobs are submitted, here and in the walk below.
        for (size_t g = 0; g < groups_.size() && !report_.broken(); g++) {
            pool.submit(job_for(g));
        }
        pool.finish();
    }
    if (auditing()) {
        for (size_t i = 0; i < listed_.size(); i++) {
            const Listed &l = listed_[i];
            // An entry with a conflict could never pass differing(), so it is left out. One key
            // per entry is enough, because a move needs every claim borne out, the first included.
            if (l.missing && !l.claims.front().conflict) {
                missing_by_claim_.emplace(key_of(l.claims.front().method, l.claims.front().digest),
                                          i);
            }
        }
        FolderBudget budget(limits.folders);
        Pool pool(limits, kernel, report_, [&](Job &job) { emit_unlisted(job); });
        Walker walker(options_.paths, filters_, budget, [&] { pool.wait(); });
        for (Found f; !report_.broken() && walker.next(f);) {
            auto job = std::make_unique<Job>();
            job->path = std::move(f.path);
            job->tag = unlisted;
            // Taken from job->path, as f.path has just been moved from.
            const std::string key = normal_path(job->path);
            // Tested before the index, so that an error met by the walk is reported even for a
            // path the list names.
            if (!f.error.empty()) {
                job->hash = false;
                job->outcomes.push_back({job->path, std::move(f.error), false, {}, false, {}});
            } else if (index_.contains(key)) {
                continue;  // checked already
            } else if (auto it = unlisted_members_.find(key); it != unlisted_members_.end()) {
                // An archive read already for the members the list claims.
                job->hash = false;
                job->outcomes = std::move(it->second);
                for (Outcome &o : job->outcomes) {
                    // The first reading named the archive as the list wrote it; the results of the
                    // walk use the walk's spelling.
                    o.path = job->path;
                }
                unlisted_members_.erase(it);
            } else {
                take_found(*job, f, filters_);
            }
            pool.submit(std::move(job));
        }
        pool.finish();
        // These are the entries judge() held back. Those that moved are counted as moved and not
        // as missing.
        for (const Listed &l : listed_) {
            if (l.missing && !l.moved) {
                report_.counts.missing++;
                print(shown(l), "MISSING", options_.ignore_missing);
            }
        }
    }
    const Counts &c = report_.counts;
    if (!options_.status_only) {
        report_.flush();  // the summary comes after the results, also on one terminal
        // New files are left out of the total, as the list has no entry for them: 3 OK, 1 FAILED,
        // 1 MISSING, 1 MOVED and 4 NEW give "6 files checked".
        std::string summary = std::to_string(c.ok + c.failed + c.missing + c.moved) +
                              " files checked: " + std::to_string(c.ok) + " OK, " +
                              std::to_string(c.failed) + " FAILED, " + std::to_string(c.missing) +
                              " MISSING";
        if (auditing()) {
            summary +=
                ", " + std::to_string(c.moved) + " MOVED, " + std::to_string(c.fresh) + " NEW";
        }
        if (c.malformed != 0) {
            summary += "; " + std::to_string(c.malformed) + " malformed line" +
                       (c.malformed == 1 ? "" : "s");
        }
        report_.note(summary);
    }
    // ignore_missing excuses missing entries alone. In an audit a moved or new file gives 1 even
    // when everything listed is OK.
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
    Checker checker(options, filters, report);
    const bool any = checker.read(fd, from_stdin ? "standard input" : escape(options.list));
    if (!from_stdin) {
        (void)close(fd);
    }
    // The list has been read whole by now, so its descriptor can be closed before the checking
    // starts. A list without a single claim gives 1 and nothing is checked.
    return any ? checker.run(limits, kernel) : 1;
}

}  // namespace zelvo::scan
