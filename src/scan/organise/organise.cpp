#include "scan/organise/organise.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/kinds.hpp"
#include "archive/zip.hpp"
#include "core/fd.hpp"
#include "core/regular_file.hpp"
#include "engine/file.hpp"
#include "feed/members.hpp"
#include "scan/lists/atomic_file.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/organise/place.hpp"
#include "scan/organise/zip_out.hpp"

namespace zelvo::scan {

std::optional<std::string> file_name_of(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    static constexpr std::string_view refused = "/\\:*?\"<>|";
    std::string out(name);
    for (char &c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || refused.find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); i--) {
        out[i - 1] = '_';
    }
    return out;
}

namespace {

using How = Organising::How;

constexpr size_t none = std::numeric_limits<size_t>::max();

enum class State : uint8_t { waiting, absent, in_place, conflict, placed, failed };

struct Target {
    uint32_t rom = 0;
    size_t place = 0;  // the first holder's, where it is written from
    std::string folder, base, path;
    std::string member;  // its name in the game's zip, with --zip
    size_t zip = none;   // the game's zip, with --zip
    uint64_t drop = 0;   // the source's first bytes left out: the header taken off
    uint64_t kept = 0;   // the target's first bytes that are no part of the rom: the header kept
    State state = State::waiting;
    size_t source = 0;  // the source its first holder is in
    bool done() const { return state == State::in_place || state == State::placed; }
};

// A game's zip, and the targets that are its members.
struct ZipGame {
    std::string folder, base, path;
    std::vector<size_t> members;  // in byte order of their member names, one per name
    // Targets whose member name another rom of the game, of the same bytes,
    // takes: each is in the zip when that one is.
    std::vector<std::pair<size_t, size_t>> riders;
    size_t pending = 0;  // the sources holding one of its roms not yet read
    bool looked = false;
    // What is there holds some of its roms and nothing else: the zip
    // written replaces it, holding all it held and more.
    bool replace = false;
    std::vector<std::string> held;
    struct stat st = {};  // of the zip replaced
};

// Where a target's bytes go as its source is read: a file of its own, or
// its member of the game's zip.
struct Sink {
    std::unique_ptr<Written> file;
    Deflated *member = nullptr;
    void bytes(std::span<const uint8_t> b) const {
        if (file) {
            file->bytes(b);
        } else {
            member->bytes(b);
        }
    }
    int error() const { return file ? file->error() : member->error(); }
};

// An image no catalogue names, on its way to --unknown DIR: a file whole (a
// loose image, or an archive none of whose images holds a rom), or a
// member extracted from an archive that held a rom.
struct Stray {
    size_t source = 0;
    std::string member;  // with in_archive alone
    bool in_archive = false;
    std::string folder, base, path;
    CatalogueRom seen;  // its size and MD5 as it was read
    State state = State::waiting;
    bool done() const { return state == State::in_place || state == State::placed; }
};

// The places of one file on disk: a loose image, or an archive's members.
// A file that holds no rom is one here only to go to --unknown DIR whole.
struct Source {
    std::string path;
    bool archive = false;
    std::vector<size_t> places;
    std::vector<size_t> targets;  // written from it
    std::vector<size_t> zips;     // of the games it holds roms of, each once
    std::vector<size_t> strays;   // its images no catalogue names
    bool ordered = false;         // written in walk order, after the others
    // Its action lines, held until those of every source before it are
    // out: the lines come in walk order, however the threads went.
    std::string lines;
    bool written = false;
};

// Whether two roms are known to be the same bytes: every sum both give
// agrees, and they share one at least.
bool same_bytes(const CatalogueRom &a, const CatalogueRom &b) {
    if (a.size && b.size && *a.size != *b.size) {
        return false;
    }
    bool shared = false;
    auto agree = [&](const auto &x, const auto &y) {
        if (x && y) {
            shared = true;
            return *x == *y;
        }
        return true;
    };
    return agree(a.md5, b.md5) && agree(a.crc, b.crc) && agree(a.sha1, b.sha1) &&
           agree(a.sha256, b.sha256) && shared;
}

// Scratch space for reading, a piece per read in progress: taken where a
// read starts and given back at its end, whichever thread reads.
class Buffers {
  public:
    class Lease {
      public:
        Lease(Buffers &pool, std::vector<uint8_t> bytes) : pool_(pool), bytes_(std::move(bytes)) {}
        ~Lease() { pool_.give(std::move(bytes_)); }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        operator std::span<uint8_t>() { return bytes_; }

      private:
        Buffers &pool_;
        std::vector<uint8_t> bytes_;
    };

    Lease take() {
        const std::lock_guard lock(mutex_);
        if (free_.empty()) {
            return {*this, std::vector<uint8_t>(feed::MemberFeed::chunk_size)};
        }
        std::vector<uint8_t> bytes = std::move(free_.back());
        free_.pop_back();
        return {*this, std::move(bytes)};
    }

  private:
    void give(std::vector<uint8_t> bytes) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(bytes));
    }
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> free_;
};

// The organiser's threads share its state under one lock, which each lets
// go only for reads, writes and syncs: those touch nothing but what its own
// source (or a game's zip, once all its sources are read) owns.
class Unlocked {
  public:
    explicit Unlocked(std::mutex &m) : m_(m) { m_.unlock(); }
    ~Unlocked() { m_.lock(); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

  private:
    std::mutex &m_;
};

class Organiser {
  public:
    Organiser(const Matcher &matcher, const Organising &how, Report &report)
        : matcher_(matcher), catalogues_(matcher.catalogues()), how_(how), report_(report) {}

    int run();

  private:
    const Matcher &matcher_;
    const Catalogues &catalogues_;
    const Organising &how_;
    Report &report_;
    Buffers buffers_;
    std::mutex state_;  // held by whichever thread works on what follows
    std::vector<Target> targets_;
    std::vector<size_t> target_of_rom_;
    std::vector<std::vector<uint32_t>> roms_of_place_;
    std::vector<Source> sources_;
    std::vector<Stray> strays_;
    std::vector<ZipGame> zips_;
    std::vector<std::unique_ptr<Deflated>> staged_;  // by target, with --zip
    std::unordered_set<std::string> folders_made_;
    std::unordered_set<std::string> unsynced_;  // folders names were made in since their sync
    bool unsynced_left_ = false;                // a folder's sync failed
    // In a dry run, the targets that would have been written, by path.
    std::unordered_map<std::string, uint32_t> planned_;
    std::unordered_map<std::string, CatalogueRom> planned_strays_;
    uint64_t strays_placed_ = 0, strays_in_place_ = 0, stray_conflicts_ = 0, strays_failed_ = 0;
    uint64_t placed_ = 0, in_place_ = 0, conflicts_ = 0, failed_ = 0, duplicates_ = 0;
    uint64_t removed_ = 0;
    bool link_note_said_ = false;
    // The sources whose lines are out; all of them but while they are written.
    size_t printed_ = std::numeric_limits<size_t>::max();

    Buffers::Lease buffer() { return buffers_.take(); }
    void plan();
    // Marks the sources whose targets share a name with another's: those
    // are written one by one in walk order, so that the first takes it.
    void order_clashes();
    // Writes the sources at `order`, from `next` on, each taken by one thread.
    void work(const std::vector<size_t> &order, size_t &next);
    void write_all(const std::vector<size_t> &order, size_t threads);
    void plan_strays(std::unordered_map<std::string, size_t> &source_of);
    void plan_zip(size_t first);
    std::string where(size_t place) const;
    std::string where(const Stray &y) const;
    std::string rom_label(uint32_t rom) const;
    void say(std::string_view action, const std::string &target, const std::string &source);
    // A line of the target's, or the unknown image's, source.
    void say(const Target &t, std::string_view action);
    void say(const Stray &y, std::string_view action);
    void say_for(size_t source, const std::string &line);
    // Prints the lines of the sources written, up to the first still at work.
    void print_written();
    void fail(Target &t, const std::string &why);
    void look(Target &t);
    void look_zip(ZipGame &z);
    void settle_riders(const ZipGame &z);
    void conflict(Target &t, const std::string &why);
    Sink sink(size_t target);
    void finish(size_t target, Sink &sink, std::string_view action);
    void assemble(ZipGame &z);
    int make_folders(const std::string &target, const std::string &root);
    void write(Source &s);
    // The source as one version, or none: every target it was to fill has
    // failed then.
    std::optional<engine::FileVersion> open_source(const Source &s, const std::vector<size_t> &todo,
                                                   const std::vector<size_t> &strays = {});
    void write_loose(Source &s, std::vector<size_t> &todo);
    void write_members(Source &s, std::vector<size_t> &todo, const std::vector<size_t> &strays);
    void write_stray_file(Source &s);
    // Links the file open on `fd` as `path`, the lock let go: 0, or the
    // link's errno value. The link is of the very file read, by its
    // descriptor, not a file that took its path meanwhile.
    int link(int fd, const std::string &path, const std::string &folder);
    // A name was made in `folder`: it is synced once, after the writing.
    void written_in(const std::string &folder);
    // Syncs every folder a name was made in, on up to `threads` threads:
    // whether all were.
    bool sync_written(size_t threads);
    // read_whole() with the lock let go, a version that changed meanwhile
    // told as a failure.
    template <class Take>
    std::string read_unlocked(engine::FileVersion &v, Take take);
    // The stray's bytes were read, and written (`w`) where its name held
    // nothing: it is placed, in place, a conflict or a failure.
    void settle_stray(Stray &y, Written *w, std::string_view action);
    void look(Stray &y);
    // It is placed, in place or a conflict, and its line says so.
    void settled(Stray &y, State state, std::string_view action);
    void fail(Stray &y, const std::string &why);
    void placed(Target &t, std::string_view action);
    // Its target holds the right bytes already.
    void in_place(Target &t);
    // A member of a game's zip: in place where the zip there holds it, else
    // placed in the zip to be made.
    void zipped(Target &t, const ZipGame &z);
    void finish(Target &t, Written &w, std::string_view action);
    bool covered(size_t place) const;
    // What --move did with a source: removed it, or kept it, why, and
    // whether that is a failure.
    struct Removal {
        bool removed = false, failure = false;
        std::string why;
    };
    Removal remove(const Source &s);
    void remove_all(size_t threads);
};

// Where an image is, as its hash lines have it.
std::string where_of(const Place &p) {
    return p.in_archive ? escape(p.path) + '\t' + escape(p.member) : escape(p.path);
}

std::string Organiser::where(size_t place) const { return where_of(matcher_.places()[place]); }

std::string Organiser::where(const Stray &y) const {
    const std::string &path = sources_[y.source].path;
    return y.in_archive ? escape(path) + '\t' + escape(y.member) : escape(path);
}

std::string Organiser::rom_label(uint32_t rom) const {
    const CatalogueRom &r = catalogues_.roms[rom];
    const CatalogueGame &g = catalogues_.games[r.game];
    return escape(catalogues_.dats[g.dat].name) + ": " + escape(g.name) + ": " + escape(r.name);
}

void Organiser::say(std::string_view action, const std::string &target, const std::string &source) {
    std::string line(action);
    line += '\t';
    line += escape(target);
    line += '\t';
    line += source;
    line += '\n';
    report_.out(line);
}

void Organiser::say(const Target &t, std::string_view action) {
    say_for(t.source, std::string(action) + '\t' + escape(t.path) + '\t' + where(t.place) + '\n');
}

void Organiser::say(const Stray &y, std::string_view action) {
    say_for(y.source, std::string(action) + '\t' + escape(y.path) + '\t' + where(y) + '\n');
}

void Organiser::say_for(size_t source, const std::string &line) {
    if (printed_ <= source && printed_ < sources_.size()) {
        sources_[source].lines += line;
    } else {
        report_.out(line);
    }
}

void Organiser::print_written() {
    // A source's lines wait for the zips of its games as well.
    auto out = [&](const Source &s) {
        return s.written &&
               std::ranges::all_of(s.zips, [&](size_t z) { return zips_[z].pending == 0; });
    };
    while (printed_ < sources_.size() && out(sources_[printed_])) {
        report_.out(sources_[printed_].lines);
        std::string().swap(sources_[printed_].lines);
        printed_++;
    }
}

void Organiser::fail(Target &t, const std::string &why) {
    std::string from = where(t.place);
    std::replace(from.begin(), from.end(), '\t', ' ');
    report_.failure(t.path, why + "; " + rom_label(t.rom) + " not placed from " + from);
    t.state = State::failed;
    failed_++;
    if (!staged_.empty()) {
        staged_[static_cast<size_t>(&t - targets_.data())].reset();
    }
}

void Organiser::conflict(Target &t, const std::string &why) {
    t.state = State::conflict;
    conflicts_++;
    say(t, "conflict");
    report_.failure(t.path, why);
}

void Organiser::plan() {
    const std::vector<Place> &places = matcher_.places();
    target_of_rom_.assign(catalogues_.roms.size(), none);
    roms_of_place_.resize(places.size());
    for (uint32_t r = 0; r < catalogues_.roms.size(); r++) {
        for (const size_t p : matcher_.holders(r)) {
            roms_of_place_[p].push_back(r);
        }
    }
    for (const Catalogue &dat : catalogues_.dats) {
        const std::optional<std::string> dat_name = file_name_of(dat.name);
        for (uint32_t g = dat.first_game; g < dat.first_game + dat.game_count; g++) {
            const CatalogueGame &game = catalogues_.games[g];
            const std::optional<std::string> game_name = file_name_of(game.name);
            const size_t first_target = targets_.size();
            for (uint32_t r = game.first_rom; r < game.first_rom + game.rom_count; r++) {
                const std::span<const size_t> holders = matcher_.holders(r);
                if (holders.empty()) {
                    continue;
                }
                const CatalogueRom &rom = catalogues_.roms[r];
                const std::optional<std::string> rom_name = file_name_of(rom.name);
                Target t;
                t.rom = r;
                t.place = holders[0];
                const Place &from = places[t.place];
                (how_.keep_headers ? t.kept : t.drop) = from.skip;
                if (!dat_name || !game_name || !rom_name) {
                    report_.failure(dat.file, rom_label(r) +
                                                  ": names no file (an empty name, '.' or "
                                                  "'..'): not placed");
                    failed_++;
                    continue;
                }
                t.folder = how_.out + '/' + *dat_name;
                if (how_.zip) {
                    t.base = *game_name + ".zip";
                    t.member = *rom_name;
                } else {
                    if (game.rom_count > 1) {
                        t.folder += '/' + *game_name;
                    }
                    t.base = *rom_name;
                }
                t.path = t.folder + '/' + t.base;
                target_of_rom_[r] = targets_.size();
                targets_.push_back(std::move(t));
            }
            if (how_.zip && first_target != targets_.size()) {
                plan_zip(first_target);
            }
        }
    }
    // The sources in walk order, each read once for all it holds.
    std::unordered_map<std::string, size_t> source_of;
    std::vector<size_t> source_of_place(places.size());
    for (size_t p = 0; p < places.size(); p++) {
        const auto [it, added] = source_of.try_emplace(places[p].path, sources_.size());
        if (added) {
            Source &added_source = sources_.emplace_back();
            added_source.path = places[p].path;
            added_source.archive = places[p].in_archive;
        }
        sources_[it->second].places.push_back(p);
        source_of_place[p] = it->second;
    }
    if (how_.unknown) {
        plan_strays(source_of);
    }
    for (size_t t = 0; t < targets_.size(); t++) {
        const size_t source = source_of_place[targets_[t].place];
        targets_[t].source = source;
        Source &from = sources_[source];
        from.targets.push_back(t);
        const size_t z = targets_[t].zip;
        if (z != none && std::ranges::find(from.zips, z) == from.zips.end()) {
            from.zips.push_back(z);
            zips_[z].pending++;
        }
    }
    if (how_.zip) {
        staged_.resize(targets_.size());
    }
}

void Organiser::plan_strays(std::unordered_map<std::string, size_t> &source_of) {
    const std::string &dir = *how_.unknown;
    auto base_of = [](const std::string &path) {
        const size_t slash = path.rfind('/');
        return file_name_of(slash == std::string::npos ? path : path.substr(slash + 1));
    };
    std::unordered_set<std::string> members_taken;
    // A file in DIR already is where it belongs: a run over DIR moves nothing
    // of it around (one extracted before, named ARCHIVE/MEMBER, included).
    std::string_view root = dir;
    while (root.size() > 1 && root.back() == '/') {
        root.remove_suffix(1);
    }
    const std::string inside = std::string(root) + (root == "/" ? "" : "/");
    for (const Place &u : matcher_.unknown_places()) {
        if (u.path.starts_with(inside)) {
            strays_in_place_++;
            say("in place", u.path, where_of(u));
            continue;
        }
        const auto it = source_of.find(u.path);
        // An archive that holds a rom gives its other members one by one;
        // any other file goes whole, an archive as the archive it is.
        const bool member =
            u.in_archive && it != source_of.end() && !sources_[it->second].places.empty();
        if (!member && it != source_of.end()) {
            continue;  // the whole archive, for one of its members before
        }
        if (member && !members_taken.insert(u.path + '\0' + u.member).second) {
            continue;  // a second member of one name, which no reader tells apart
        }
        size_t source = 0;
        if (member) {
            source = it->second;
        } else {
            source = sources_.size();
            source_of.emplace(u.path, source);
            sources_.emplace_back().path = u.path;
        }
        Stray y;
        y.source = source;
        y.in_archive = member;
        y.member = member ? u.member : std::string();
        std::optional<std::string> base = base_of(u.path);
        y.folder = dir;
        if (member && base) {
            // ARCHIVE/MEMBER, the member's folders kept, each name made safe.
            y.folder += '/' + *base;
            std::vector<std::string> parts;
            for (size_t at = 0; base && at <= u.member.size();) {
                const size_t slash = std::min(u.member.find('/', at), u.member.size());
                const std::string_view part = std::string_view(u.member).substr(at, slash - at);
                if (!part.empty() && part != ".") {
                    base = file_name_of(part);
                    parts.push_back(base.value_or(std::string()));
                }
                at = slash + 1;
            }
            if (parts.empty()) {
                base.reset();
            }
            for (size_t k = 0; base && k + 1 < parts.size(); k++) {
                y.folder += '/' + parts[k];
            }
            if (base) {
                base = parts.back();
            }
        }
        sources_[source].strays.push_back(strays_.size());
        if (!base) {
            y.state = State::failed;
            strays_failed_++;
            report_.failure(u.path,
                            (member ? escape(u.member) + ": " : std::string()) +
                                "its name makes no file (an empty name, '.' or '..'): not copied");
        }
        y.base = base.value_or(std::string());
        y.path = y.folder + '/' + y.base;
        strays_.push_back(std::move(y));
    }
}

void Organiser::plan_zip(size_t first) {
    ZipGame z;
    z.folder = targets_[first].folder;
    z.base = targets_[first].base;
    z.path = targets_[first].path;
    for (size_t i = first; i < targets_.size(); i++) {
        targets_[i].zip = zips_.size();
        z.members.push_back(i);
    }
    std::ranges::stable_sort(z.members, {},
                             [&](size_t i) -> const std::string & { return targets_[i].member; });
    // Two roms of one name: one member, when the catalogue tells they are
    // the same bytes; else the later cannot be in the zip.
    std::vector<size_t> unique;
    for (const size_t i : z.members) {
        Target &t = targets_[i];
        if (unique.empty() || targets_[unique.back()].member != t.member) {
            unique.push_back(i);
        } else if (same_bytes(catalogues_.roms[targets_[unique.back()].rom],
                              catalogues_.roms[t.rom])) {
            z.riders.emplace_back(i, unique.back());
        } else {
            conflict(t, "its member " + escape(t.member) + " holds " +
                            rom_label(targets_[unique.back()].rom) + ", not " + rom_label(t.rom) +
                            ": left out");
        }
    }
    z.members = std::move(unique);
    zips_.push_back(std::move(z));
}

void Organiser::look(Target &t) {
    const CatalogueRom &rom = catalogues_.roms[t.rom];
    if (how_.dry_run) {
        // Written already, had this been no dry run.
        if (const auto it = planned_.find(t.path); it != planned_.end()) {
            if (same_bytes(catalogues_.roms[it->second], rom)) {
                in_place(t);
            } else {
                t.state = State::conflict;
                conflicts_++;
                say(t, "conflict");
                report_.failure(t.path, "would hold " + rom_label(it->second) + ", not " +
                                            rom_label(t.rom) + ": left as it is");
            }
            return;
        }
    }
    const Looked l = [&] {
        const Unlocked reading(state_);
        return look_at(t.path, rom, t.kept, buffer());
    }();
    switch (l.found) {
        case AtTarget::nothing:
            t.state = State::absent;
            break;
        case AtTarget::right:
            in_place(t);
            break;
        case AtTarget::other:
            t.state = State::conflict;
            conflicts_++;
            say(t, "conflict");
            report_.failure(t.path, l.why + ", not " + rom_label(t.rom) + ": left as it is");
            break;
        case AtTarget::unreadable:
            fail(t, "cannot be looked at: " + l.why);
            break;
    }
}

void Organiser::look_zip(ZipGame &z) {
    z.looked = true;
    auto each = [&](auto act) {
        for (const size_t i : z.members) {
            act(targets_[i]);
        }
        settle_riders(z);
    };
    if (how_.dry_run) {
        if (const auto it = planned_.find(z.path); it != planned_.end()) {
            each([&](Target &t) {
                conflict(t, "would be the zip of " + rom_label(it->second) + ", not of " +
                                rom_label(t.rom) + ": left as it is");
            });
            return;
        }
    }
    const core::Fd fd(zelvo_open_regular(AT_FDCWD, z.path.c_str(), false, &z.st));
    if (fd.get() == zelvo_not_regular) {
        each([&](Target &t) { conflict(t, "is no regular file, not " + rom_label(t.rom)); });
        return;
    }
    if (!fd && errno != ENOENT) {
        const std::string why = "cannot be looked at: " + engine::error_text(errno);
        each([&](Target &t) { fail(t, why); });
        return;
    }
    if (fd) {
        std::vector<std::string> names;
        std::vector<RomCheck> checks;
        for (const size_t i : z.members) {
            names.push_back(targets_[i].member);
            checks.emplace_back(catalogues_.roms[targets_[i].rom], targets_[i].kept);
        }
        ZipLook l = look_at_zip(fd.get(), names, checks, buffer());
        if (l.holds == ZipLook::Holds::all) {
            each([&](Target &t) { in_place(t); });
            return;
        }
        if (l.holds == ZipLook::Holds::other) {
            each([&](Target &t) {
                conflict(t, l.why + ", not only " + rom_label(t.rom) +
                                " and the other roms of its game found: left as it is");
            });
            return;
        }
        z.replace = true;
        z.held = std::move(l.held);
    }
    for (const size_t i : z.members) {
        targets_[i].state = State::absent;
    }
    if (how_.dry_run) {
        planned_.emplace(z.path, targets_[z.members[0]].rom);
        each([&](Target &t) { zipped(t, z); });
    }
}

void Organiser::in_place(Target &t) {
    t.state = State::in_place;
    in_place_++;
    say(t, "in place");
}

void Organiser::zipped(Target &t, const ZipGame &z) {
    if (std::ranges::binary_search(z.held, t.member)) {
        in_place(t);
    } else {
        placed(t, "zip");
    }
}

void Organiser::settle_riders(const ZipGame &z) {
    for (const auto &[rider, leader] : z.riders) {
        Target &t = targets_[rider];
        const Target &l = targets_[leader];
        if (l.done()) {
            in_place(t);
        } else if (l.state == State::conflict) {
            conflict(t, "holds other files, not " + rom_label(t.rom) + ": left as it is");
        } else if (l.state == State::failed) {
            fail(t, "its member " + escape(t.member) + " was not written");
        }
    }
}

Sink Organiser::sink(size_t target) {
    const Target &t = targets_[target];
    if (!how_.zip) {
        return {std::make_unique<Written>(t.folder, t.base, t.drop), nullptr};
    }
    staged_[target] =
        std::make_unique<Deflated>(t.folder, t.member, t.drop, catalogues_.roms[t.rom], t.kept);
    return {nullptr, staged_[target].get()};
}

void Organiser::finish(size_t target, Sink &sink, std::string_view action) {
    Target &t = targets_[target];
    if (sink.file) {
        finish(t, *sink.file, action);
    } else if (const std::string why = sink.member->finish(); !why.empty()) {
        fail(t, why);
    }
}

void Organiser::assemble(ZipGame &z) {
    std::vector<ZipEntry> entries;
    std::vector<size_t> in;
    for (const size_t i : z.members) {
        if (targets_[i].state == State::absent && staged_[i]) {
            entries.push_back({targets_[i].member, staged_[i].get()});
            in.push_back(i);
        }
    }
    auto fail_all = [&](const std::string &why) {
        for (const size_t i : in) {
            fail(targets_[i], why);
        }
    };
    auto written = [&]() -> std::string {
        if (entries.empty()) {
            return {};
        }
        // What the zip there holds must all be in the one that replaces it.
        for (const std::string &name : z.held) {
            if (!std::ranges::any_of(entries, [&](const ZipEntry &e) { return e.name == name; })) {
                return "holds " + escape(name) +
                       ", which could not be read again for the zip that would replace it: left "
                       "as it is";
            }
        }
        AtomicFile file;
        if (const int error = file.open(z.folder, z.base, "organise"); error != 0) {
            return "cannot be written: " + engine::error_text(error);
        }
        if (std::string why = write_zip(file, entries, buffer()); !why.empty()) {
            return why;
        }
        if (const int error = file.sync(created_mode()); error != 0) {
            return "cannot be written: " + engine::error_text(error);
        }
        for (const size_t i : in) {
            staged_[i].reset();
        }
        // What the file system gives back, read as another reader reads it,
        // is what the set will hold.
        std::vector<std::string> names;
        std::vector<RomCheck> checks;
        for (const size_t i : in) {
            names.push_back(targets_[i].member);
            checks.emplace_back(catalogues_.roms[targets_[i].rom], targets_[i].kept);
        }
        if (const ZipLook l = look_at_zip(file.fd(), names, checks, buffer());
            l.holds != ZipLook::Holds::all) {
            return "written, but read back it " + l.why;
        }
        if (z.replace) {
            // Only the very zip judged to hold nothing but the game's roms.
            struct stat now {};
            if (lstat(z.path.c_str(), &now) != 0 ||
                !zelvo_same_identity(zelvo_identity_of(now), zelvo_identity_of(z.st))) {
                return "changed since it was read: left as it is";
            }
            const int error = file.replace(z.path, created_mode());
            return error != 0 ? "cannot be replaced: " + engine::error_text(error) : std::string();
        }
        const int error = file.rename_new(z.path);
        return error == EEXIST ? name_taken
               : error != 0    ? engine::error_text(error)
                               : std::string();
    };
    const std::string why = [&] {
        const Unlocked writing(state_);
        return written();
    }();
    for (const size_t i : in) {
        staged_[i].reset();
    }
    if (why == name_taken) {
        for (const size_t i : in) {
            conflict(targets_[i], "was made meanwhile, not by this run: " +
                                      rom_label(targets_[i].rom) + " left out");
        }
    } else if (!why.empty()) {
        fail_all(why);
    } else if (!in.empty()) {
        written_in(z.folder);
        for (const size_t i : in) {
            zipped(targets_[i], z);
        }
    }
    settle_riders(z);
}

int Organiser::make_folders(const std::string &target, const std::string &root) {
    // The root (OUT, or DIR) was made before; the folders below it, as they
    // are needed.
    for (size_t slash = target.find('/', root.size() + 1);; slash = target.find('/', slash + 1)) {
        const std::string folder = target.substr(0, slash);
        if (!folders_made_.contains(folder)) {
            if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
                return errno;
            }
            folders_made_.insert(folder);
        }
        if (slash == std::string::npos) {
            return 0;
        }
    }
}

void Organiser::placed(Target &t, std::string_view action) {
    t.state = State::placed;
    placed_++;
    say(t, action);
}

void Organiser::finish(Target &t, Written &w, std::string_view action) {
    RomCheck check(catalogues_.roms[t.rom], t.kept);
    const std::string why = [&] {
        const Unlocked writing(state_);
        return w.finish(t.path, check, buffer());
    }();
    if (why.empty()) {
        written_in(t.folder);
        placed(t, action);
    } else if (why == name_taken) {
        look(t);  // taken meanwhile: by the same bytes (another rom's), or a conflict
        if (t.state == State::absent) {
            fail(t, "its name was taken and let go meanwhile");
        }
    } else {
        fail(t, why);
    }
}

void Organiser::write(Source &s) {
    std::vector<size_t> todo;
    for (const size_t i : s.targets) {
        Target &t = targets_[i];
        if (how_.zip) {
            if (t.state == State::waiting && !zips_[t.zip].looked) {
                look_zip(zips_[t.zip]);
            }
        } else {
            look(t);
        }
        if (t.state != State::absent || (how_.zip && how_.dry_run)) {
            continue;
        }
        if (how_.dry_run) {
            const bool member = matcher_.places()[t.place].in_archive;
            say(t, member                                 ? "extract"
                   : how_.how == How::link && t.drop == 0 ? "link"
                   : how_.how == How::move                ? "move"
                                                          : "copy");
            t.state = State::placed;
            placed_++;
            planned_.emplace(t.path, t.rom);
            continue;
        }
        if (const int error = make_folders(t.folder, how_.out); error != 0) {
            fail(t, "its folder cannot be made: " + engine::error_text(error));
            continue;
        }
        todo.push_back(i);
    }
    std::vector<size_t> strays;
    for (const size_t i : s.strays) {
        Stray &y = strays_[i];
        if (y.state != State::waiting) {
            continue;
        }
        if (!how_.dry_run) {
            if (const int error = make_folders(y.folder, *how_.unknown); error != 0) {
                fail(y, "its folder cannot be made: " + engine::error_text(error));
                continue;
            }
        }
        strays.push_back(i);
    }
    if (s.archive && !(todo.empty() && strays.empty())) {
        write_members(s, todo, strays);
    } else if (!todo.empty()) {
        write_loose(s, todo);
    } else if (!strays.empty()) {
        write_stray_file(s);
    }
}

// Reads the regular file open in `v` from its start to its end, handing each
// chunk to `take`: empty, or why not. A file that ends before or after the
// size it had at the open is another version of it.
template <class Take>
std::string read_whole(engine::FileVersion &v, std::span<uint8_t> buffer, Take take) {
    uint64_t left = static_cast<uint64_t>(v.opened().st_size);
    if (lseek(v.fd(), 0, SEEK_SET) != 0) {
        return engine::error_text(errno);
    }
    while (left != 0) {
        size_t got = 0;
        if (const engine::Failure f = engine::read_some(v.fd(), left, buffer, &got); f) {
            return f.text;
        }
        take(std::span<const uint8_t>(buffer.first(got)));
    }
    uint8_t past = 0;
    const ssize_t more = core::read_full(v.fd(), &past, 1);
    if (more != 0) {
        return more < 0 ? engine::error_text(errno) : engine::file_changed;
    }
    return {};
}

std::optional<engine::FileVersion> Organiser::open_source(const Source &s,
                                                          const std::vector<size_t> &todo,
                                                          const std::vector<size_t> &strays) {
    engine::FileVersion v = engine::FileVersion::open(AT_FDCWD, s.path.c_str(), true);
    if (v) {
        return v;
    }
    const std::string why =
        !v.regular() ? "is no longer a regular file" : "cannot be read: " + v.failure().text;
    for (const size_t i : todo) {
        fail(targets_[i], escape(s.path) + ": " + why);
    }
    for (const size_t i : strays) {
        fail(strays_[i], escape(s.path) + ": " + why);
    }
    return std::nullopt;
}

void Organiser::write_loose(Source &s, std::vector<size_t> &todo) {
    std::optional<engine::FileVersion> opened = open_source(s, todo);
    if (!opened) {
        return;
    }
    engine::FileVersion &v = *opened;
    // A link is the same bytes under a second name: the source itself is
    // checked against the catalogue before the name is made, by reading it
    // again, or by its identity, where the scan found it quiet (see
    // FileVersion::quiet) and it is still the version matched.
    std::vector<size_t> links;
    std::vector<size_t> copies;
    for (const size_t i : todo) {
        Target &t = targets_[i];
        struct stat folder {};
        const bool same_system = how_.how == How::link && t.drop == 0 &&
                                 stat(t.folder.c_str(), &folder) == 0 &&
                                 folder.st_dev == v.opened().st_dev;
        if (how_.how == How::link && t.drop == 0 && !same_system && !link_note_said_) {
            report_.note(escape(t.folder) + " is on another file system than " + escape(s.path) +
                         ": copied, not linked, there and wherever else that is so");
            link_note_said_ = true;
        }
        (same_system ? links : copies).push_back(i);
    }
    for (int round = 0; round < 2 && !(links.empty() && copies.empty()); round++) {
        std::vector<Sink> written;
        written.reserve(copies.size());
        std::vector<RomCheck> checks;
        checks.reserve(links.size());
        for (const size_t i : copies) {
            written.push_back(sink(i));
        }
        for (const size_t i : links) {
            checks.emplace_back(catalogues_.roms[targets_[i].rom], targets_[i].kept);
        }
        const bool as_matched =
            copies.empty() && std::ranges::all_of(links, [&](size_t i) {
                const Place &p = matcher_.places()[targets_[i].place];
                return p.quiet && zelvo_same_identity(zelvo_identity_of(v.opened()), p.identity);
            });
        const std::string why =
            as_matched ? std::string() : read_unlocked(v, [&](std::span<const uint8_t> chunk) {
                for (const Sink &w : written) {
                    w.bytes(chunk);
                }
                for (RomCheck &c : checks) {
                    c.bytes(chunk);
                }
            });
        for (size_t k = 0; k < copies.size(); k++) {
            Target &t = targets_[copies[k]];
            if (!why.empty()) {
                fail(t, escape(s.path) + ": " + why);
            } else if (written[k].error() != 0) {
                fail(t, "cannot be written: " + engine::error_text(written[k].error()));
            } else {
                finish(copies[k], written[k], how_.how == How::move ? "move" : "copy");
            }
        }
        std::vector<size_t> refused;
        for (size_t k = 0; k < links.size(); k++) {
            Target &t = targets_[links[k]];
            if (!why.empty()) {
                fail(t, escape(s.path) + ": " + why);
                continue;
            }
            if (const char *differs = as_matched ? nullptr : checks[k].differs();
                differs != nullptr) {
                fail(t, escape(s.path) + ": its " + differs +
                            " differs from the catalogue's: it changed since the scan");
                continue;
            }
            const int error = link(v.fd(), t.path, t.folder);
            if (error == 0) {
                placed(t, "link");
            } else if (error == EEXIST) {
                look(t);
                if (t.state == State::absent) {
                    fail(t, "its name was taken and let go meanwhile");
                }
            } else if (error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP ||
                       error == ENOENT) {
                // No link to be had here (no /proc, a file system without
                // them, a file the system lets no one else link): a copy.
                if (!link_note_said_) {
                    report_.note(escape(t.path) + ": no hard link (" + engine::error_text(error) +
                                 "): copied, not linked, there and wherever else that is so");
                    link_note_said_ = true;
                }
                refused.push_back(links[k]);
            } else {
                fail(t, "cannot be linked: " + engine::error_text(error));
            }
        }
        copies = std::move(refused);
        links.clear();
    }
}

int Organiser::link(int fd, const std::string &path, const std::string &folder) {
    int error = 0;
    {
        const Unlocked linking(state_);
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            error = errno;
        }
    }
    if (error == 0) {
        written_in(folder);
    }
    return error;
}

void Organiser::written_in(const std::string &folder) { unsynced_.insert(folder); }

template <class Each>
void on_threads(size_t threads, size_t count, Each each) {
    std::atomic<size_t> next = 0;
    std::vector<std::exception_ptr> failures(std::max<size_t>(threads, 1));
    auto take = [&](std::exception_ptr &failure) {
        try {
            for (size_t i = next++; i < count; i = next++) {
                each(i);
            }
        } catch (...) {
            failure = std::current_exception();
            next = count;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (size_t k = 1; k < threads && k < count; k++) {
            try {
                helpers.emplace_back(take, std::ref(failures[k]));
            } catch (const std::system_error &) {
                break;  // the threads made do the work
            }
        }
        take(failures[0]);
    }
    for (const std::exception_ptr &failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

bool Organiser::sync_written(size_t threads) {
    const std::vector<std::string> folders(unsynced_.begin(), unsynced_.end());
    unsynced_.clear();
    std::vector<int> errors(folders.size());
    {
        const Unlocked syncing(state_);
        on_threads(threads, folders.size(), [&](size_t i) { errors[i] = sync_folder(folders[i]); });
    }
    bool all = true;
    for (size_t i = 0; i < folders.size(); i++) {
        if (errors[i] != 0) {
            report_.failure(folders[i], "could not be synced (" + engine::error_text(errors[i]) +
                                            "): the names written in it may not be on the disk");
            all = false;
        }
    }
    return all;
}

template <class Take>
std::string Organiser::read_unlocked(engine::FileVersion &v, Take take) {
    const Unlocked reading(state_);
    std::string why = read_whole(v, buffer(), take);
    return why.empty() && v.verdict() ? std::string(engine::file_changed) : why;
}

void Organiser::fail(Stray &y, const std::string &why) {
    std::string from = where(y);
    std::replace(from.begin(), from.end(), '\t', ' ');
    report_.failure(y.path, why + "; an unknown image not copied from " + from);
    y.state = State::failed;
    strays_failed_++;
}

void Organiser::look(Stray &y) {
    if (how_.dry_run) {
        if (const auto it = planned_strays_.find(y.path); it != planned_strays_.end()) {
            if (same_bytes(it->second, y.seen)) {
                settled(y, State::in_place, "in place");
            } else {
                settled(y, State::conflict, "conflict");
                report_.failure(y.path, "would hold another unknown image: left as it is");
            }
            return;
        }
    }
    const Looked l = [&] {
        const Unlocked reading(state_);
        return look_at(y.path, y.seen, 0, buffer());
    }();
    switch (l.found) {
        case AtTarget::nothing:
            y.state = State::absent;
            break;
        case AtTarget::right:
            settled(y, State::in_place, "in place");
            break;
        case AtTarget::other:
            settled(y, State::conflict, "conflict");
            report_.failure(y.path,
                            l.why + ", not the unknown image " + where(y) + ": left as it is");
            break;
        case AtTarget::unreadable:
            fail(y, "cannot be looked at: " + l.why);
            break;
    }
}

void Organiser::settle_stray(Stray &y, Written *w, std::string_view action) {
    if (w == nullptr) {
        look(y);
        if (y.state == State::absent && how_.dry_run) {
            planned_strays_.emplace(y.path, y.seen);
            settled(y, State::placed, action);
        } else if (y.state == State::absent) {
            fail(y, "its name was taken and let go meanwhile");
        }
        return;
    }
    if (w->error() != 0) {
        fail(y, "cannot be written: " + engine::error_text(w->error()));
        return;
    }
    RomCheck check(y.seen, 0);
    const std::string why = [&] {
        const Unlocked writing(state_);
        return w->finish(y.path, check, buffer());
    }();
    if (why == name_taken) {
        settle_stray(y, nullptr, action);
    } else if (!why.empty()) {
        fail(y, why);
    } else {
        written_in(y.folder);
        settled(y, State::placed, action);
    }
}

void Organiser::settled(Stray &y, State state, std::string_view action) {
    y.state = state;
    (state == State::placed     ? strays_placed_
     : state == State::in_place ? strays_in_place_
                                : stray_conflicts_)++;
    say(y, action);
}

void Organiser::write_stray_file(Source &s) {
    Stray &y = strays_[s.strays.front()];
    std::optional<engine::FileVersion> opened = open_source(s, {}, s.strays);
    if (!opened) {
        return;
    }
    engine::FileVersion &v = *opened;
    // Its name is looked at once its bytes are known: what is there may
    // be the very image, put there by a run before.
    struct stat there {};
    const bool taken = how_.dry_run || lstat(y.path.c_str(), &there) == 0;
    struct stat folder {};
    const bool linked = !taken && how_.how == How::link && stat(y.folder.c_str(), &folder) == 0 &&
                        folder.st_dev == v.opened().st_dev;
    std::unique_ptr<Written> w;
    if (!taken && !linked) {
        w = std::make_unique<Written>(y.folder, y.base, 0);
    }
    Seen seen;
    std::string why = read_unlocked(v, [&](std::span<const uint8_t> chunk) {
        seen.bytes(chunk);
        if (w) {
            w->bytes(chunk);
        }
    });
    if (!why.empty()) {
        fail(y, escape(s.path) + ": " + why);
        return;
    }
    y.seen = seen.rom();
    if (!linked) {
        settle_stray(y, w.get(), "unknown");
        return;
    }
    const int error = link(v.fd(), y.path, y.folder);
    if (error == 0) {
        settled(y, State::placed, "unknown");
        return;
    }
    if (error == EEXIST) {
        settle_stray(y, nullptr, "unknown");
        return;
    }
    // No link to be had here: a copy, read again.
    Written copy(y.folder, y.base, 0);
    why = read_unlocked(v, [&](std::span<const uint8_t> chunk) { copy.bytes(chunk); });
    if (!why.empty()) {
        fail(y, escape(s.path) + ": " + why);
        return;
    }
    settle_stray(y, &copy, "unknown");
}

void Organiser::write_members(Source &s, std::vector<size_t> &todo,
                              const std::vector<size_t> &strays) {
    const std::vector<Place> &places = matcher_.places();
    std::optional<engine::FileVersion> opened = open_source(s, todo, strays);
    if (!opened) {
        return;
    }
    engine::FileVersion &v = *opened;
    std::unordered_map<std::string_view, std::vector<size_t>> by_member;
    for (const size_t i : todo) {
        by_member[places[targets_[i].place].member].push_back(i);
    }
    std::unordered_map<std::string_view, size_t> stray_of;
    for (const size_t i : strays) {
        stray_of.emplace(strays_[i].member, i);
    }
    feed::MemberFeed feed(
        v.fd(), s.path, archive::archive_kind(s.path),
        [&](std::string_view name) { return by_member.contains(name) || stray_of.contains(name); },
        false, false);
    feed::Member m;
    auto next = [&] {
        const Unlocked reading(state_);
        return feed.next(m);
    };
    while (next()) {
        const auto it = by_member.find(m.name);
        const auto stray = stray_of.find(m.name);
        if (it == by_member.end() && stray == stray_of.end()) {
            continue;
        }
        std::vector<Sink> written;
        if (it != by_member.end()) {
            written.reserve(it->second.size());
            for (const size_t i : it->second) {
                written.push_back(sink(i));
            }
        }
        // An unknown member is written where its name holds nothing; else
        // its bytes are only seen, to be told from what is there.
        std::unique_ptr<Written> copy;
        Seen seen;
        if (stray != stray_of.end()) {
            const Stray &y = strays_[stray->second];
            struct stat there {};
            if (!how_.dry_run && lstat(y.path.c_str(), &there) != 0) {
                copy = std::make_unique<Written>(y.folder, y.base, 0);
            }
        }
        {
            const Unlocked reading(state_);
            while (feed.state() == feed::MemberFeed::State::reading) {
                const std::span<const uint8_t> chunk = feed.pull();
                for (const Sink &w : written) {
                    w.bytes(chunk);
                }
                seen.bytes(chunk);
                if (copy) {
                    copy->bytes(chunk);
                }
            }
        }
        const bool damaged = feed.state() == feed::MemberFeed::State::damaged;
        if (it != by_member.end()) {
            for (size_t k = 0; k < it->second.size(); k++) {
                Target &t = targets_[it->second[k]];
                if (damaged) {
                    fail(t, escape(s.path) + ": " + escape(m.name) + ": " + feed.damage());
                } else if (written[k].error() != 0) {
                    fail(t, "cannot be written: " + engine::error_text(written[k].error()));
                } else {
                    finish(it->second[k], written[k], "extract");
                }
            }
            // A second member of that name is not the one the scan placed.
            by_member.erase(it);
        }
        if (stray != stray_of.end()) {
            Stray &y = strays_[stray->second];
            if (damaged) {
                fail(y, escape(s.path) + ": " + escape(m.name) + ": " + feed.damage());
            } else {
                y.seen = seen.rom();
                settle_stray(y, copy.get(), "unknown");
            }
            stray_of.erase(stray);
        }
    }
    const std::string &why = feed.failure();
    const std::string gone = why.empty() ? std::string("no longer in the archive") : why;
    for (const auto &[member, left] : by_member) {
        for (const size_t i : left) {
            fail(targets_[i], escape(s.path) + ": " + escape(member) + ": " + gone);
        }
    }
    for (const auto &[member, i] : stray_of) {
        fail(strays_[i], escape(s.path) + ": " + escape(member) + ": " + gone);
    }
}

// Whether everything the place holds is in the set.
bool Organiser::covered(size_t place) const {
    return std::ranges::all_of(roms_of_place_[place], [&](uint32_t r) {
        const size_t t = target_of_rom_[r];
        return t != none && targets_[t].done();
    });
}

Organiser::Removal Organiser::remove(const Source &s) {
    Removal done;
    const std::vector<Place> &places = matcher_.places();
    for (const size_t p : s.places) {
        if (!covered(p)) {
            return done;
        }
    }
    if (!std::ranges::all_of(s.strays, [&](size_t i) { return strays_[i].done(); })) {
        return done;
    }
    // What the source holds now, not what the scan met: every image it
    // holds is read again and checked against each rom it was found as, and
    // an archive is kept when it holds any member the scan did not place.
    engine::FileVersion v = engine::FileVersion::open(AT_FDCWD, s.path.c_str(), true);
    // Kept for a failure, which the status tells, or for what it holds
    // beside the set, which is no failure.
    auto keep = [&](const std::string &why, bool failure = true) {
        done.why = failure ? why + ": not removed" : escape(s.path) + ": " + why + ": kept";
        done.failure = failure;
        return done;
    };
    if (!v) {
        return keep(!v.regular() ? "is no longer a regular file"
                                 : "cannot be read: " + v.failure().text);
    }
    // A file of the set itself (a run over the set) stays, whatever else
    // holds its bytes.
    for (const size_t p : s.places) {
        for (const uint32_t r : roms_of_place_[p]) {
            struct stat st {};
            const Target &t = targets_[target_of_rom_[r]];
            if (stat(t.path.c_str(), &st) == 0 && st.st_dev == v.opened().st_dev &&
                st.st_ino == v.opened().st_ino) {
                return done;
            }
        }
    }
    for (const size_t i : s.strays) {
        struct stat st {};
        if (stat(strays_[i].path.c_str(), &st) == 0 && st.st_dev == v.opened().st_dev &&
            st.st_ino == v.opened().st_ino) {
            return done;
        }
    }
    auto check_place = [&](size_t p, auto feed_bytes) {
        std::vector<RomCheck> checks;
        for (const uint32_t r : roms_of_place_[p]) {
            checks.emplace_back(catalogues_.roms[r], places[p].skip);
        }
        std::string why = feed_bytes([&](std::span<const uint8_t> chunk) {
            for (RomCheck &c : checks) {
                c.bytes(chunk);
            }
        });
        for (size_t k = 0; why.empty() && k < checks.size(); k++) {
            if (const char *differs = checks[k].differs(); differs != nullptr) {
                why = std::string("its ") + differs + " is no longer the catalogue's";
            }
        }
        return why;
    };
    if (!s.archive) {
        for (const size_t p : s.places) {
            const std::string why =
                check_place(p, [&](auto take) { return read_whole(v, buffer(), take); });
            if (!why.empty()) {
                return keep(why);
            }
        }
        for (const size_t i : s.strays) {
            RomCheck check(strays_[i].seen, 0);
            std::string why = read_whole(
                v, buffer(), [&](std::span<const uint8_t> chunk) { check.bytes(chunk); });
            if (why.empty() && check.differs() != nullptr) {
                why = "its bytes are no longer those copied";
            }
            if (!why.empty()) {
                return keep(why);
            }
        }
        if (v.verdict()) {
            return keep(engine::file_changed);
        }
    } else {
        std::unordered_map<std::string_view, std::vector<size_t>> by_member;
        for (const size_t p : s.places) {
            by_member[places[p].member].push_back(p);
        }
        std::unordered_map<std::string_view, size_t> stray_of;
        for (const size_t i : s.strays) {
            stray_of.emplace(strays_[i].member, i);
        }
        // The members read are those that hold bytes; an archive may hold
        // more (an empty file, a link), which the set does not. A zip's
        // directory names all it holds, so a zip goes when it holds nothing
        // else but folders; another kind's readers tell no more than the
        // members, and such an archive stays.
        const archive::ArchiveKind kind = archive::archive_kind(s.path);
        if (kind != archive::ArchiveKind::zip) {
            return keep("an archive of this kind may hold what no catalogue names, unseen", false);
        }
        {
            const archive::ZipDirectory d = archive::read_zip_directory(v.fd());
            const bool only_members =
                d.whole && d.failure.empty() &&
                std::ranges::all_of(d.members, [](const archive::ZipMember &m) {
                    return m.type == archive::ZipMember::Type::folder ||
                           (m.type == archive::ZipMember::Type::file && m.size != 0);
                });
            if (!only_members) {
                return keep("it holds what no catalogue names (an empty file, a link)", false);
            }
        }
        feed::MemberFeed feed(v.fd(), s.path, kind, nullptr, false, false);
        feed::Member m;
        while (feed.next(m)) {
            const auto it = by_member.find(m.name);
            const auto stray = stray_of.find(m.name);
            if (it == by_member.end() && stray == stray_of.end()) {
                return keep(escape(m.name) + " is in it and not in the set", false);
            }
            // Each place of the member (whole, and without its header) is
            // checked in the one read of it; an unknown one against what
            // was copied of it.
            std::vector<RomCheck> checks;
            if (it != by_member.end()) {
                for (const size_t p : it->second) {
                    for (const uint32_t r : roms_of_place_[p]) {
                        checks.emplace_back(catalogues_.roms[r], places[p].skip);
                    }
                }
            } else {
                checks.emplace_back(strays_[stray->second].seen, 0);
            }
            while (feed.state() == feed::MemberFeed::State::reading) {
                const std::span<const uint8_t> chunk = feed.pull();
                for (RomCheck &c : checks) {
                    c.bytes(chunk);
                }
            }
            if (feed.state() == feed::MemberFeed::State::damaged) {
                return keep(escape(m.name) + ": " + feed.damage());
            }
            for (RomCheck &c : checks) {
                if (const char *differs = c.differs(); differs != nullptr) {
                    return keep(escape(m.name) + ": its " + differs +
                                " is no longer the catalogue's");
                }
            }
        }
        const archive::Verdict verdict = feed.verdict(v.verdict());
        if (!verdict.failure.empty()) {
            return keep(verdict.failure);
        }
    }
    // Its name still leads to the version read: not to a link (which would
    // be removed in place of the file), nor to a file put there since.
    struct stat now {};
    if (lstat(s.path.c_str(), &now) != 0 ||
        !zelvo_same_identity(zelvo_identity_of(now), zelvo_identity_of(v.opened()))) {
        return keep("changed or replaced since it was read");
    }
    if (!how_.dry_run && unlink(s.path.c_str()) != 0) {
        return keep(engine::error_text(errno));
    }
    done.removed = true;
    return done;
}

void Organiser::remove_all(size_t threads) {
    // Each source is read again on its own, touching nothing shared: what
    // each tells is said after, in walk order.
    std::vector<Removal> done(sources_.size());
    {
        const Unlocked removing(state_);
        on_threads(threads, sources_.size(), [&](size_t i) { done[i] = remove(sources_[i]); });
    }
    for (size_t i = 0; i < done.size(); i++) {
        if (done[i].removed) {
            removed_++;
            report_.out("remove\t" + escape(sources_[i].path) + '\n');
        } else if (done[i].failure) {
            report_.failure(sources_[i].path, done[i].why);
        } else if (!done[i].why.empty()) {
            report_.note(done[i].why);
        }
    }
}

void Organiser::order_clashes() {
    // Each name, with whose it is (a target, a game's zip, an unknown
    // image) and the sources that would write it.
    struct Claim {
        size_t owner;
        bool shared = false;
        std::vector<size_t> sources;
    };
    std::unordered_map<std::string_view, Claim> claims;
    auto claim = [&](std::string_view path, size_t owner, size_t source) {
        Claim &c = claims.try_emplace(path, Claim{owner, false, {}}).first->second;
        c.shared = c.shared || c.owner != owner;
        c.sources.push_back(source);
    };
    for (size_t s = 0; s < sources_.size(); s++) {
        for (const size_t i : sources_[s].targets) {
            const Target &t = targets_[i];
            if (t.state == State::waiting) {
                claim(t.zip != none ? zips_[t.zip].path : t.path,
                      t.zip != none ? targets_.size() + t.zip : i, s);
            }
        }
        for (const size_t i : sources_[s].strays) {
            if (strays_[i].state == State::waiting) {
                claim(strays_[i].path, targets_.size() + zips_.size() + i, s);
            }
        }
    }
    for (const auto &[path, c] : claims) {
        if (c.shared) {
            for (const size_t source : c.sources) {
                sources_[source].ordered = true;
            }
        }
    }
}

void Organiser::work(const std::vector<size_t> &order, size_t &next) {
    while (next < order.size()) {
        Source &s = sources_[order[next++]];
        write(s);
        // A game's zip as soon as every source of its roms was read, so that
        // few members wait on the disk at once.
        for (const size_t z : s.zips) {
            if (--zips_[z].pending == 0 && !how_.dry_run) {
                assemble(zips_[z]);
            }
        }
        s.written = true;
        print_written();
    }
}

void Organiser::write_all(const std::vector<size_t> &order, size_t threads) {
    size_t next = 0;
    std::vector<std::exception_ptr> failures(std::max<size_t>(threads, 1));
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threads && i < order.size(); i++) {
        try {
            helpers.emplace_back([this, &order, &next, &failure = failures[i]] {
                try {
                    const std::lock_guard lock(state_);
                    work(order, next);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            break;  // the threads made do the work
        }
    }
    try {
        work(order, next);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    {
        const Unlocked waiting(state_);
        for (std::thread &t : helpers) {
            t.join();
        }
    }
    for (const std::exception_ptr &failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

int Organiser::run() {
    const std::lock_guard lock(state_);
    plan();
    if (!how_.dry_run && mkdir(how_.out.c_str(), 0777) != 0 && errno != EEXIST) {
        report_.failure(how_.out,
                        "cannot be made: " + engine::error_text(errno) + ": nothing placed");
        return 1;
    }
    // A dry run goes in walk order, as it tells the names each would take;
    // a run writes the sources on as many threads as the scan had, but for
    // those whose names meet, which go one by one after, in walk order.
    order_clashes();
    std::vector<size_t> free;
    std::vector<size_t> ordered;
    for (size_t s = 0; s < sources_.size(); s++) {
        (sources_[s].ordered || how_.dry_run ? ordered : free).push_back(s);
    }
    printed_ = 0;
    write_all(free, how_.jobs);
    write_all(ordered, 1);
    printed_ = std::numeric_limits<size_t>::max();
    // Before any source goes, the names must be on the disk as well.
    unsynced_left_ = !sync_written(how_.jobs);
    // Duplicates: images that are the first holder of no rom they hold.
    std::vector<bool> first(matcher_.places().size());
    for (const Target &t : targets_) {
        first[t.place] = true;
    }
    for (size_t p = 0; p < first.size(); p++) {
        if (!first[p] && !roms_of_place_[p].empty()) {
            duplicates_++;
            const size_t t = target_of_rom_[roms_of_place_[p][0]];
            say("duplicate", t != none ? targets_[t].path : std::string(), where(p));
        }
    }
    // Without DIR, the unknown images are named where they stay.
    if (!how_.unknown) {
        for (const Place &u : matcher_.unknown_places()) {
            say("unknown", {}, where_of(u));
        }
    }
    if (how_.how == How::move && !unsynced_left_) {
        remove_all(how_.jobs);
    }
    auto count = [](uint64_t n, const char *one, const char *many) {
        return std::to_string(n) + ' ' + (n == 1 ? one : many);
    };
    report_.flush();
    report_.note(
        escape(how_.out) + (how_.dry_run ? " (a dry run: nothing changed): " : ": ") +
        std::to_string(placed_) + (how_.dry_run ? " to place, " : " placed, ") +
        std::to_string(in_place_) + " already in place, " +
        count(conflicts_, "conflict", "conflicts") + ", " + std::to_string(failed_) +
        " not placed for a failure; " + count(duplicates_, "duplicate", "duplicates") + ", " +
        std::to_string(matcher_.unknown()) + " unknown" +
        (how_.unknown ? "; " + escape(*how_.unknown) + ": " + std::to_string(strays_placed_) +
                            (how_.dry_run ? " unknown to place, " : " unknown placed, ") +
                            std::to_string(strays_in_place_) + " already in place, " +
                            count(stray_conflicts_, "conflict", "conflicts") + ", " +
                            std::to_string(strays_failed_) + " not placed for a failure"
                      : std::string()) +
        (how_.how == How::move ? "; " + std::to_string(removed_) +
                                     (how_.dry_run ? " sources to remove" : " sources removed")
                               : std::string()));
    return conflicts_ != 0 || failed_ != 0 || stray_conflicts_ != 0 || strays_failed_ != 0 ||
                   unsynced_left_ || report_.failed()
               ? 1
               : 0;
}

}  // namespace

int organise(const Matcher &matcher, const Organising &how, Report &report) {
    return Organiser(matcher, how, report).run();
}

}  // namespace zelvo::scan
