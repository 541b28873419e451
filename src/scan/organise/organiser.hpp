// The organiser's own: what it plans, the state its threads share under one
// lock, and the steps its sources take, from the plan through the writing
// to the removal of what was placed.
#pragma once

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
#include "scan/organise/organise.hpp"
#include "scan/organise/place.hpp"
#include "scan/organise/zip_out.hpp"

namespace zelvo::scan::organising {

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
    bool assembled = false;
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

// Whether two roms are known to be the same bytes.
bool same_bytes(const CatalogueRom &a, const CatalogueRom &b);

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
    std::unordered_set<std::string> made_now_;        // the folders of these this run made
    std::unordered_map<std::string, dev_t> devices_;  // of the folders links go to
    bool link_by_descriptor_ = true;                  // until the system says no
    std::unordered_set<std::string> unsynced_;        // folders names were made in since their sync
    bool unsynced_left_ = false;                      // a folder's sync failed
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
    // The file system a folder is on, or none where it cannot be looked at.
    std::optional<dev_t> device_of(const std::string &folder);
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
std::string where_of(const Place &p);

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

template <class Take>
std::string Organiser::read_unlocked(engine::FileVersion &v, Take take) {
    const Unlocked reading(state_);
    std::string why = read_whole(v, buffer(), take);
    return why.empty() && v.verdict() ? std::string(engine::file_changed) : why;
}

}  // namespace zelvo::scan::organising
