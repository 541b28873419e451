#include "scan/modes/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/fd.hpp"
#include "engine/file.hpp"
#include "engine/image.hpp"
#include "scan/lists/foreign_lists.hpp"
#include "scan/lists/json_lines.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/lists/paths.hpp"
#include "scan/modes/mode.hpp"
#include "scan/walk/resolve.hpp"

namespace zelvo::scan {

namespace {

constexpr size_t none = static_cast<size_t>(-1);

// A file as the system knows it, whatever path names it.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const Identity &) const = default;
};

// One method's claimed digest; a label claimed with two digests cannot be
// right for a file, while two members of one name may give both.
struct Expected {
    std::array<uint8_t, 16> digest;
    uint8_t method;
    bool conflict;
};

// The text of every listed path, packed in large blocks: a list of a million
// files makes no million allocations for their names.
class Texts {
  public:
    std::string_view keep(std::string_view text) {
        if (left_ < text.size()) {
            const size_t size = std::max(block, text.size());
            blocks_.push_back(std::make_unique<char[]>(size));
            at_ = blocks_.back().get();
            left_ = size;
        }
        if (!text.empty()) {
            std::memcpy(at_, text.data(), text.size());
        }
        const std::string_view kept(at_, text.size());
        at_ += text.size();
        left_ -= text.size();
        return kept;
    }

  private:
    static constexpr size_t block = size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *at_ = nullptr;
    size_t left_ = 0;
};

struct Listed {
    std::string_view key;          // the normal path, and for a member a NUL and its name
    std::string_view path;         // as its first line wrote it, when that is not the normal path
    std::vector<Expected> claims;  // in the order of their first lines
    Identity id;                   // of the path as it resolves now, when it does
    uint64_t size = 0;             // claimed by a hashdeep line, when sized
    bool sized = false;
    bool size_conflict = false;  // two sizes claimed: neither can be right
    bool member = false;
    bool merged = false;   // the same file as an earlier entry, whose claims it joined
    bool skipped = false;  // a list being read: never hashed nor reported
    bool missing = false;
    bool moved = false;

    std::string_view normal() const { return member ? key.substr(0, key.find('\0')) : key; }
    std::string_view written() const { return path.empty() ? normal() : path; }
    std::string_view member_name() const { return key.substr(key.find('\0') + 1); }
};

// What is read once for the members claimed in it: an archive.
struct Group {
    std::vector<size_t> listed;  // into listed_, in the order of their first lines
    std::unordered_map<std::string_view, size_t> members;  // name -> listed_
    Identity id;
    size_t into = none;  // the same archive as an earlier group, which took its members
};

// What one job reads: a listed file, or an archive for its listed members.
struct Unit {
    bool archive;
    size_t index;  // into listed_ or groups_
};

std::string_view base_of(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name in a result, escaped as in the list and with a colon before a space
// written "\:", so that "ARCHIVE: MEMBER" never reads as a file's name.
std::string shown_name(std::string_view name) {
    const std::string escaped = escape(name);
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); i++) {
        if (escaped[i] == ':' && i + 1 < escaped.size() && escaped[i + 1] == ' ') {
            out += '\\';
        }
        out += escaped[i];
    }
    return out;
}

// How a file or a member is named in the check's results.
std::string shown(std::string_view path, const std::string_view *member) {
    return member != nullptr ? shown_name(path) + ": " + shown_name(*member) : shown_name(path);
}
std::string shown(const Listed &l) {
    const std::string_view member = l.member_name();
    return shown(l.written(), l.member ? &member : nullptr);
}
std::string shown(const Outcome &o) {
    const std::string_view member = o.member;
    return shown(o.path, o.in_archive ? &member : nullptr);
}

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

// The labels whose claims the images found do not bear out; a line the list
// does not claim is no failure, for a list may hold a subset. Two members of
// one name bear out a claim when either gives it.
std::vector<size_t> differing(const Listed &l, const std::vector<const Outcome *> &found) {
    std::vector<size_t> bad;
    for (const Expected &e : l.claims) {
        const bool held = !e.conflict && std::any_of(found.begin(), found.end(), [&](auto *o) {
            const std::array<uint8_t, 16> *now = found_digest(o->digests, e.method);
            return now != nullptr && *now == e.digest;
        });
        // An empty file gives no line, but md5sum lists it with the digest of nothing.
        const bool empty = !e.conflict && claims_nothing(e.method, e.digest) &&
                           std::all_of(found.begin(), found.end(),
                                       [](const Outcome *o) { return o->digests.count == 0; });
        if (!held && !empty && std::find(bad.begin(), bad.end(), e.method) == bad.end()) {
            bad.push_back(e.method);
        }
    }
    return bad;
}

// hashdeep weighs the size as it weighs a hash: a file of another size than
// its line says is no match, whatever its digest.
bool size_differs(const Listed &l, const std::vector<const Outcome *> &found) {
    return l.sized && (l.size_conflict || std::none_of(found.begin(), found.end(),
                                                       [&](auto *o) { return o->size == l.size; }));
}

void add_size(Listed &l, uint64_t size) {
    l.size_conflict = l.size_conflict || (l.sized && l.size != size);
    l.size = size;
    l.sized = true;
}

// One file's entries joined: the sizes claimed under either name.
void join_size(Listed &into, const Listed &from) {
    if (from.sized) {
        add_size(into, from.size);
        into.size_conflict = into.size_conflict || from.size_conflict;
    }
}

// Joins a claim to an entry's: for a file, a label claimed with two digests
// cannot hold; for a member, two members of one name may bear out both.
void add(Listed &l, const Expected &e) {
    for (Expected &have : l.claims) {
        if (have.method == e.method) {
            if (have.digest == e.digest) {
                have.conflict = have.conflict || e.conflict;
                return;
            }
            if (!l.member) {
                have.conflict = true;
                return;
            }
        }
    }
    l.claims.push_back(e);
}

// The identity of what the path names now, reached by descriptors when it
// is too long for the kernel.
bool identity_of(std::string_view path, struct stat &st) {
    if (!too_long_for_kernel(path)) {
        return stat(std::string(path).c_str(), &st) == 0;
    }
    std::string leaf;
    const core::Fd fd = open_folder_of(path, leaf);
    return fd && fstatat(fd.get(), leaf.c_str(), &st, 0) == 0;
}

class Checker {
  public:
    Checker(const CheckOptions &options, const Filters &filters, const Limits &limits,
            Report &report)
        : options_(options), filters_(filters), report_(report), budget_(limits.folders) {}

    // Reads one list: bad when it cannot be read or holds no claim at all,
    // and no list when a line is too long for one, which stops the run.
    enum class Read { good, bad, no_list };
    Read read(int fd, const std::string &name);
    bool any() const { return claims_ != 0; }
    int run(const Limits &limits, const engine::Kernel &kernel);
    // A list read is no part of the collection.
    void ignore(const struct stat &st) { lists_.push_back({st.st_dev, st.st_ino}); }

  private:
    void claim(Claim &&c);
    bool selected(const Claim &c) const;
    std::vector<std::string> belows_of(std::string_view normal) const;
    bool chosen(std::string_view name, const std::vector<std::string> &belows, bool archive) const;
    // Files and archives listed under two names become one entry each.
    void unite();
    void unite_files();
    void unite_archives();
    uint64_t plan_listed();
    std::pair<uint64_t, uint64_t> plan_walked(const Limits &limits);
    // A walked file that is listed (or a list): true; a listed archive: its group too.
    bool known(const Found &f, size_t &group) const;
    std::unique_ptr<Job> job_for(size_t unit, Pool &pool);
    bool reach(Job &job, std::string_view path, Pool &pool);
    void print(const std::string &name, std::string_view verdict, bool ok);
    void judge_missing(Listed &l);
    void judge_unreadable(Listed &l);
    void judge(Listed &l, const std::vector<const Outcome *> &found);
    void emit_listed(Job &job);
    void emit_archive(Job &job, Group &g, size_t group);
    void emit_unlisted(Job &job);
    bool auditing() const { return !options_.paths.empty(); }

    const CheckOptions &options_;
    const Filters &filters_;
    Report &report_;
    FolderBudget budget_;  // folders held open for paths too long for the kernel
    std::vector<Identity> lists_;
    size_t claims_ = 0;  // valid lines read, whether the filters chose them or not
    Texts texts_;
    std::deque<Listed> listed_;
    std::unordered_map<std::string_view, size_t> index_;  // Listed::key -> listed_
    std::vector<Group> groups_;
    std::unordered_map<std::string, size_t> archives_;  // normal path -> groups_
    std::vector<Unit> units_;
    // An audit's: identities of the listed files and archives, sorted.
    std::vector<std::pair<Identity, size_t>> file_ids_, archive_ids_;
    std::unordered_multimap<std::string, size_t> missing_by_claim_;
    // An audit's: the members of listed archives that the list does not name,
    // found while the claimed ones were checked, by group.
    std::unordered_map<size_t, std::vector<Outcome>> unlisted_members_;
};

// A listed path below a PATH of the audit is matched as the walk matches it;
// otherwise, as the PATH of the scan that wrote it is not known, the path and
// each of its tails after a '/' stand for it.
std::vector<std::string> Checker::belows_of(std::string_view normal) const {
    for (const std::string &root : options_.paths) {
        std::string prefix = normal_folder(root);
        if (prefix == normal) {
            return {std::string(base_of(normal))};
        }
        if (prefix == "." && !normal.starts_with('/')) {
            return {std::string(normal)};
        }
        if (!prefix.ends_with('/')) {
            prefix += '/';
        }
        if (normal.starts_with(prefix)) {
            return {std::string(normal.substr(prefix.size()))};
        }
    }
    std::vector<std::string> out;
    for (size_t at = 0; at != std::string_view::npos;) {
        if (at < normal.size()) {
            out.emplace_back(normal.substr(at));
        }
        const size_t slash = normal.find('/', at);
        at = slash == std::string_view::npos ? slash : slash + 1;
    }
    return out;
}

// A file is left out when any reading of its path leaves it out, and chosen
// when any reading chooses it.
bool Checker::chosen(std::string_view name, const std::vector<std::string> &belows,
                     bool archive) const {
    bool in = archive && filters_.archives && archive_kind(name) != ArchiveKind::none;
    for (const std::string &below : belows) {
        if (filters_.excluded(name, below) || filters_.pruned_above(below)) {
            return false;
        }
        in = in || filters_.included(name, below);
    }
    return in;
}

// The filters choose the lines checked as they choose the files a scan hashes.
bool Checker::selected(const Claim &c) const {
    if (filters_.include.empty() && filters_.exclude.empty()) {
        return true;
    }
    const std::string normal = normal_path(c.path);
    std::vector<std::string> belows = belows_of(normal);
    if (!c.member) {
        return chosen(base_of(normal), belows, false);
    }
    if (!chosen(base_of(normal), belows, true)) {
        return false;
    }
    for (std::string &below : belows) {
        (below += '/') += *c.member;
    }
    return chosen(member_base_name(*c.member), belows, false);
}

void Checker::claim(Claim &&c) {
    if (!selected(c)) {
        return;
    }
    std::string key = normal_path(c.path);
    const bool same = key == c.path;
    if (c.member) {
        (key += '\0') += *c.member;
    }
    auto it = index_.find(key);
    if (it == index_.end()) {
        Listed &l = listed_.emplace_back();
        l.key = texts_.keep(key);
        if (!same) {
            l.path = texts_.keep(c.path);
        }
        l.member = c.member.has_value();
        it = index_.emplace(l.key, listed_.size() - 1).first;
    }
    add(listed_[it->second], {c.digest, static_cast<uint8_t>(c.method), false});
    if (c.size) {
        add_size(listed_[it->second], *c.size);
    }
}

Checker::Read Checker::read(int fd, const std::string &name) {
    const size_t before = claims_;
    LineReader reader(fd);
    ForeignLines foreign;
    std::string_view text;
    bool terminated = false;
    bool readable = true;
    for (;;) {
        const LineReader::Kind kind = reader.next(text, terminated);
        if (kind == LineReader::Kind::end) {
            break;
        }
        if (kind == LineReader::Kind::error) {
            report_.failure(name, strerror(reader.error()));
            readable = false;
            break;
        }
        if (kind == LineReader::Kind::too_long) {
            report_.note(name + ": line " + std::to_string(reader.number()) + ", column " +
                         std::to_string(LineReader::max_line + 1) + ": a line longer than " +
                         std::to_string(LineReader::max_line >> 20) + " MiB: not a list");
            return Read::no_list;
        }
        // Editors on some systems start a UTF-8 text with a byte order mark.
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        if (reader.number() == 1 && text.starts_with(bom)) {
            text.remove_prefix(bom.size());
        }
        if (blank(text) || text.starts_with('#')) {
            continue;
        }
        // An image's JSON line claims all its lines at once; an empty
        // file's claims none, as it gives none.
        if (text.starts_with('{')) {
            if (std::optional<std::vector<Claim>> claims = read_json_claims(text)) {
                for (Claim &c : *claims) {
                    claims_++;
                    claim(std::move(c));
                }
                continue;
            }
        }
        // A last line with no newline is read as any other: lists are edited by hand.
        std::optional<Claim> c = read_claim(text);
        Claim other{};
        const ForeignLines::Kind k = c ? ForeignLines::Kind::none : foreign.read(text, other);
        if (k == ForeignLines::Kind::header) {
            continue;
        }
        if (k == ForeignLines::Kind::claim) {
            c = std::move(other);
        }
        if (!c) {
            report_.note(name + ":" + std::to_string(reader.number()) + ": malformed line");
            if (const std::optional<std::string> hint = foreign.hint()) {
                report_.note(name + ": " + *hint);
            }
            report_.counts.malformed++;
            continue;
        }
        claims_++;
        claim(std::move(*c));
    }
    if (readable && claims_ == before) {
        report_.note(name + ": no properly formatted lines");
        report_.fail();
        return Read::bad;
    }
    return readable ? Read::good : Read::bad;
}

void Checker::unite_files() {
    file_ids_.reserve(listed_.size());
    for (size_t i = 0; i < listed_.size(); i++) {
        Listed &l = listed_[i];
        struct stat st {};
        if (l.member || !identity_of(l.written(), st)) {
            continue;
        }
        l.id = {st.st_dev, st.st_ino};
        l.skipped = std::find(lists_.begin(), lists_.end(), l.id) != lists_.end();
        if (!l.skipped) {
            file_ids_.emplace_back(l.id, i);
        }
    }
    std::stable_sort(file_ids_.begin(), file_ids_.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    for (size_t at = 1; at < file_ids_.size(); at++) {
        // The earliest entry of the identity under the same base name takes
        // the claims: the name chooses the methods, so a link named a.bin to
        // a.sfc makes claims of its own.
        size_t first = at;
        for (size_t k = at; k > 0 && file_ids_[k - 1].first == file_ids_[at].first; k--) {
            if (base_of(listed_[file_ids_[k - 1].second].written()) ==
                base_of(listed_[file_ids_[at].second].written())) {
                first = k - 1;
            }
        }
        if (first == at) {
            continue;
        }
        Listed &into = listed_[file_ids_[first].second];
        Listed &from = listed_[file_ids_[at].second];
        for (const Expected &e : from.claims) {
            add(into, e);
        }
        join_size(into, from);
        from.merged = true;
        from.claims.clear();
        from.claims.shrink_to_fit();
    }
}

void Checker::unite_archives() {
    for (size_t i = 0; i < listed_.size(); i++) {
        const Listed &l = listed_[i];
        if (!l.member) {
            continue;
        }
        auto [it, fresh] = archives_.try_emplace(std::string(l.normal()), groups_.size());
        if (fresh) {
            groups_.emplace_back();
        }
        groups_[it->second].listed.push_back(i);
    }
    for (size_t g = 0; g < groups_.size(); g++) {
        struct stat st {};
        if (identity_of(listed_[groups_[g].listed.front()].written(), st)) {
            groups_[g].id = {st.st_dev, st.st_ino};
            archive_ids_.emplace_back(groups_[g].id, g);
        }
    }
    std::stable_sort(archive_ids_.begin(), archive_ids_.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    for (size_t at = 1; at < archive_ids_.size(); at++) {
        if (archive_ids_[at].first != archive_ids_[at - 1].first) {
            continue;
        }
        size_t first = at - 1;
        while (first > 0 && archive_ids_[first - 1].first == archive_ids_[at].first) {
            first--;
        }
        Group &into = groups_[archive_ids_[first].second];
        Group &from = groups_[archive_ids_[at].second];
        into.listed.insert(into.listed.end(), from.listed.begin(), from.listed.end());
        std::sort(into.listed.begin(), into.listed.end());
        from.into = archive_ids_[first].second;
        from.listed.clear();
    }
    // One archive's members of one name are one entry, however the archive was named.
    for (Group &g : groups_) {
        for (const size_t i : g.listed) {
            Listed &l = listed_[i];
            auto [it, fresh] = g.members.try_emplace(l.member_name(), i);
            if (!fresh) {
                for (const Expected &e : l.claims) {
                    add(listed_[it->second], e);
                }
                join_size(listed_[it->second], l);
                l.merged = true;
                l.claims.clear();
            }
        }
        std::erase_if(g.listed, [&](size_t i) { return listed_[i].merged; });
    }
}

void Checker::unite() {
    unite_files();
    unite_archives();
    std::vector<bool> placed(groups_.size(), false);
    for (size_t i = 0; i < listed_.size(); i++) {
        const Listed &l = listed_[i];
        if (!l.member) {
            if (!l.merged && !l.skipped) {
                units_.push_back({false, i});
            }
            continue;
        }
        if (l.merged) {
            continue;
        }
        size_t g = archives_.at(std::string(l.normal()));
        g = groups_[g].into != none ? groups_[g].into : g;
        if (!placed[g]) {
            placed[g] = true;
            units_.push_back({true, g});
        }
    }
}

uint64_t Checker::plan_listed() {
    uint64_t work = 0;
    for (const Unit &u : units_) {
        struct stat st {};
        if (!u.archive) {
            const Listed &l = listed_[u.index];
            if (identity_of(l.written(), st) && S_ISREG(st.st_mode)) {
                work += engine::planned_work(l.written(), static_cast<uint64_t>(st.st_size));
            }
        }
    }
    return work;
}

bool Checker::known(const Found &f, size_t &group) const {
    group = none;
    const std::string key = normal_path(f.path);
    if (index_.contains(key)) {
        return true;
    }
    if (const auto it = archives_.find(key); it != archives_.end()) {
        group = groups_[it->second].into != none ? groups_[it->second].into : it->second;
    }
    struct stat st {};
    if (fstatat(f.folder ? f.folder->fd() : AT_FDCWD, f.name.c_str(), &st, 0) != 0) {
        return false;
    }
    const Identity id{st.st_dev, st.st_ino};
    auto by = [](const auto &x, const Identity &i) { return x.first < i; };
    if (std::find(lists_.begin(), lists_.end(), id) != lists_.end()) {
        return true;
    }
    // The same file under another name is another entry: the name chooses
    // the methods, so a listed link does not vouch for its target.
    for (auto at = std::lower_bound(file_ids_.begin(), file_ids_.end(), id, by);
         at != file_ids_.end() && at->first == id; ++at) {
        if (base_of(listed_[at->second].written()) == base_of(f.path)) {
            return true;
        }
    }
    if (const auto at = std::lower_bound(archive_ids_.begin(), archive_ids_.end(), id, by);
        at != archive_ids_.end() && at->first == id) {
        group = at->second;  // the first of an identity took the others in
    }
    return false;
}

// The walk counted as the audit will hash it: what the lists name is done already.
std::pair<uint64_t, uint64_t> Checker::plan_walked(const Limits &limits) {
    FolderBudget budget(limits.folders);
    Walker walker(options_.paths, filters_, budget, [] {});
    uint64_t files = 0;
    uint64_t work = 0;
    for (Found f; walker.next(f);) {
        size_t group = none;
        struct stat st {};
        if (f.error.empty() && !known(f, group) && kind_of(f.name, filters_) == ArchiveKind::none &&
            fstatat(f.folder ? f.folder->fd() : AT_FDCWD, f.name.c_str(), &st, 0) == 0) {
            files++;
            work += engine::planned_work(f.path, static_cast<uint64_t>(st.st_size));
        }
    }
    return {files, work};
}

// Points the job at its path, through descriptors when the kernel cannot take it whole.
bool Checker::reach(Job &job, std::string_view path, Pool &pool) {
    job.name = job.path = std::string(path);
    if (!too_long_for_kernel(path)) {
        return true;
    }
    while (budget_.full()) {
        pool.wait();
    }
    std::string leaf;
    core::Fd fd = open_folder_of(path, leaf);
    if (!fd) {
        const int error = errno;
        job.hash = false;
        job.outcomes.push_back(Outcome::unreachable(job.path, error));
        report_.finished(0);
        return false;
    }
    job.folder = std::make_shared<Folder>(fd.release(), budget_);
    job.name = std::move(leaf);
    return true;
}

std::unique_ptr<Job> Checker::job_for(size_t unit, Pool &pool) {
    const Unit &u = units_[unit];
    auto job = std::make_unique<Job>();
    job->tag = unit;
    if (!u.archive) {
        (void)reach(*job, listed_[u.index].written(), pool);
        return job;
    }
    const Group &group = groups_[u.index];
    const std::string_view path = listed_[group.listed.front()].written();
    job->kind = archive_kind(path);
    if (job->kind == ArchiveKind::none) {
        job->path = path;
        job->hash = false;
        job->outcomes.push_back(
            Outcome::failed(job->path, "not an archive by its name: its members cannot be read"));
        return job;
    }
    if (!reach(*job, path, pool)) {
        return job;
    }
    // An audit takes the members the list lacks from this reading too.
    job->want = [this, &group,
                 below = belows_of(normal_path(path)).front()](std::string_view member) {
        return group.members.contains(member) ||
               (auditing() && filters_.select_member(member_base_name(member),
                                                     below + "/" + std::string(member)));
    };
    return job;
}

void Checker::print(const std::string &name, std::string_view verdict, bool ok) {
    if (options_.status_only || (ok && options_.quiet)) {
        return;
    }
    std::string line = name;
    line.append(": ").append(verdict) += '\n';
    report_.out(line);
}

void Checker::judge_missing(Listed &l) {
    l.missing = true;
    if (!auditing()) {
        report_.counts.missing++;
        print(shown(l), "MISSING", options_.ignore_missing);
    }
}

// As md5sum -c says it: a file that cannot be read is not known to have changed.
void Checker::judge_unreadable(Listed &l) {
    report_.counts.unreadable++;
    print(shown(l), "FAILED open or read", false);
}

void Checker::judge(Listed &l, const std::vector<const Outcome *> &found) {
    const std::vector<size_t> bad = differing(l, found);
    const bool size = size_differs(l, found);
    if (bad.empty() && !size) {
        report_.counts.ok++;
        print(shown(l), "OK", true);
        return;
    }
    report_.counts.failed++;
    // The size first, as hashdeep's lines give it before the hash.
    std::string verdict = size ? "FAILED (size" : "FAILED (";
    for (size_t i = 0; i < bad.size(); i++) {
        verdict.append(i == 0 && !size ? "" : ", ").append(zelvo_rules[bad[i]]->label);
    }
    print(shown(l), verdict + ")", false);
}

void Checker::emit_listed(Job &job) {
    const Unit &u = units_[job.tag];
    if (u.archive) {
        emit_archive(job, groups_[u.index], u.index);
        return;
    }
    Listed &l = listed_[u.index];
    const Outcome &o = job.outcomes.front();
    if (o.missing) {
        judge_missing(l);
        return;
    }
    if (!o.error.empty()) {
        report_.failure(o.path, o.error);
    }
    if (o.unreadable) {
        judge_unreadable(l);
    } else if (!o.error.empty()) {
        judge(l, {});
    } else {
        judge(l, {&o});
    }
}

void Checker::emit_archive(Job &job, Group &g, size_t group) {
    bool missing = false;     // the archive itself
    bool unreadable = false;  // it could not be opened or read
    bool damaged = false;     // a member not found may be in the part that could not be read
    std::unordered_multimap<std::string_view, const Outcome *> found;
    std::vector<Outcome> others;
    for (Outcome &o : job.outcomes) {
        if (!o.in_archive) {
            missing = missing || o.missing;
            unreadable = unreadable || o.unreadable;
            damaged = damaged || (!o.missing && !o.unreadable);
            if (!o.missing) {
                report_failure(report_, o);
            }
        } else if (g.members.contains(o.member)) {
            if (!o.error.empty()) {
                report_failure(report_, o);
            }
            found.emplace(o.member, &o);
        } else {
            others.push_back(std::move(o));
        }
    }
    for (const size_t i : g.listed) {
        Listed &l = listed_[i];
        const auto [from, to] = found.equal_range(l.member_name());
        std::vector<const Outcome *> images;
        for (auto it = from; it != to; ++it) {
            if (it->second->error.empty()) {
                images.push_back(it->second);
            }
        }
        // A member not found in an archive read whole is gone; in a damaged
        // one it may stand in the part that could not be read.
        if (!missing && (from != to || damaged)) {
            judge(l, images);
        } else if (!missing && unreadable) {
            judge_unreadable(l);
        } else {
            judge_missing(l);
        }
    }
    if (auditing()) {
        unlisted_members_[group] = std::move(others);
    }
}

void Checker::emit_unlisted(Job &job) {
    for (const Outcome &o : job.outcomes) {
        if (!o.error.empty()) {
            report_failure(report_, o);
            continue;
        }
        if (o.digests.count == 0) {
            continue;  // an empty file gives no line: no list can name it
        }
        // A missing file or member whose every claim this one bears out has moved here.
        Listed *from = nullptr;
        for (size_t i = 0; i < o.digests.count && from == nullptr; i++) {
            const auto range =
                missing_by_claim_.equal_range(key_of(o.digests.method[i], o.digests.digest[i]));
            for (auto it = range.first; it != range.second && from == nullptr; ++it) {
                Listed &l = listed_[it->second];
                if (!l.moved && differing(l, {&o}).empty() && !size_differs(l, {&o})) {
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
    if (!auditing()) {
        index_ = {};  // only an audit looks paths up once the lists are read
    }
    unite();
    if (report_.progress_on()) {
        uint64_t files = 0;
        for (const Unit &u : units_) {
            files += u.archive ? 0 : 1;  // members are counted as they are found
        }
        uint64_t work = plan_listed();
        if (auditing()) {
            const auto [more_files, more_work] = plan_walked(limits);
            files += more_files;
            work += more_work;
        }
        report_.plan(files, work);
    }
    // One pool for the listed files and the walk after them: the threads of
    // a second pool would count against a process limit beside the first's
    // until the kernel has reaped them, so it might start none.
    bool walking = false;
    Pool pool(limits, kernel, report_, [&](Job &job) {
        if (walking) {
            emit_unlisted(job);
        } else {
            emit_listed(job);
        }
    });
    for (size_t u = 0; u < units_.size() && !report_.broken(); u++) {
        pool.submit(job_for(u, pool));
    }
    pool.drain();
    if (auditing()) {
        walking = true;
        for (size_t i = 0; i < listed_.size(); i++) {
            const Listed &l = listed_[i];
            if (l.missing && !l.claims.front().conflict) {
                missing_by_claim_.emplace(key_of(l.claims.front().method, l.claims.front().digest),
                                          i);
            }
        }
        FolderBudget budget(limits.folders);
        Walker walker(options_.paths, filters_, budget, [&] { pool.wait(); });
        for (Found f; !report_.broken() && walker.next(f);) {
            auto job = std::make_unique<Job>();
            job->path = f.path;
            job->tag = none;
            size_t group = none;
            if (f.error.empty() &&
                (known(f, group) || (group != none && !unlisted_members_.contains(group)))) {
                // Checked already, a list, or a listed archive met again under another name.
                continue;
            }
            if (auto it = unlisted_members_.find(group); it != unlisted_members_.end()) {
                // An archive read already for the members the list claims.
                job->hash = false;
                job->outcomes = std::move(it->second);
                for (Outcome &o : job->outcomes) {
                    o.path = job->path;
                }
                unlisted_members_.erase(it);
            } else {
                take_found(*job, f, filters_);
            }
            pool.submit(std::move(job));
        }
        pool.drain();
        for (const Listed &l : listed_) {
            if (l.missing && !l.moved) {
                report_.counts.missing++;
                print(shown(l), "MISSING", options_.ignore_missing);
            }
        }
    }
    pool.finish();
    const Counts &c = report_.counts;
    report_.draw(true);  // the bar at its end
    if (!options_.status_only) {
        report_.flush();  // the summary comes after the results, also on one terminal
        const uint64_t checked = c.ok + c.failed + c.missing + c.moved + c.unreadable;
        std::string summary = std::to_string(checked) + (checked == 1 ? " file" : " files") +
                              " checked: " + std::to_string(c.ok) + " OK, " +
                              std::to_string(c.failed) + " FAILED, " + std::to_string(c.missing) +
                              " MISSING";
        if (auditing()) {
            summary +=
                ", " + std::to_string(c.moved) + " MOVED, " + std::to_string(c.fresh) + " NEW";
        }
        if (c.unreadable != 0) {
            summary += ", " + std::to_string(c.unreadable) + " could not be read";
        }
        if (c.malformed != 0) {
            summary += "; " + std::to_string(c.malformed) + " malformed line" +
                       (c.malformed == 1 ? "" : "s");
        }
        report_.note(summary);
    }
    const bool bad = report_.failed() || c.failed != 0 || c.moved != 0 || c.fresh != 0 ||
                     c.malformed != 0 || c.unreadable != 0 ||
                     (c.missing != 0 && !options_.ignore_missing);
    return bad ? 1 : 0;
}

}  // namespace

int check_lists(const CheckOptions &options, const Filters &filters, const Limits &limits,
                const engine::Kernel &kernel, Report &report) {
    Checker checker(options, filters, limits, report);
    bool all = true;
    for (const std::string &list : options.lists) {
        const bool from_stdin = list == "-";
        const std::string name = from_stdin ? "standard input" : escape(list);
        // Standard input is read where it stands and stays open: it is not
        // this run's to close.
        const core::Fd opened(from_stdin ? -1 : open(list.c_str(), O_RDONLY | O_CLOEXEC));
        const int fd = from_stdin ? STDIN_FILENO : opened.get();
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            report.failure(name, engine::error_text(errno));
            all = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            report.failure(name, "a folder, not a list");
            all = false;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            checker.ignore(st);
        }
        const Checker::Read got = checker.read(fd, name);
        if (got == Checker::Read::no_list) {
            return 2;  // as a catalogue that cannot be used: nothing is checked
        }
        all = got == Checker::Read::good && all;
    }
    if (!checker.any()) {
        report.fail();
        return 1;
    }
    const int status = checker.run(limits, kernel);
    return all ? status : 1;
}

int run_check(const Settings &s) {
    const Options &o = s.options;
    const CheckOptions check{o.lists, o.paths, o.quiet, o.status_only, o.ignore_missing};
    return check_lists(check, s.filters, s.limits, s.kernel, s.report);
}

}  // namespace zelvo::scan
