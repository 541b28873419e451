// What the pool is given and gives back: a job names one file to hash, and
// its outcomes are the lines it gives, or why there are none.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/kinds.hpp"
#include "archive/members.hpp"
#include "engine/file.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/sums/sums.hpp"
#include "scan/walk/walk.hpp"

namespace zelvo::scan {

// Archives are read by the layers below; the scanner speaks of them by these names.
using archive::archive_kind;
using archive::ArchiveKind;
using archive::member_base_name;

// One image's result: its lines, or why there are none.
struct Outcome {
    std::string path;
    std::string error;     // non-empty: no lines, and this is why
    bool missing = false;  // the file is not there (`error` says how)
    Digests digests;
    bool in_archive = false;  // a member of the archive at `path`
    std::string member;       // its name in the archive
    uint64_t size = 0;        // of the image hashed
    // The file read, the archive's for a member: two names of one file (a
    // hard link) are one image. 0 and 0 where it was not opened.
    uint64_t dev = 0, ino = 0;
    // A file's identity as opened, and whether it was quiet then (see
    // FileVersion::quiet): a file of that identity later holds the bytes hashed.
    zelvo_identity identity{};
    bool quiet = false;
    // Beside the digests, the sums the pool was asked for: of the whole
    // image, and of what follows a header it carries, per cut. Held apart,
    // so that a scan that asks none keeps its results small.
    struct Sums {
        sums::Set whole;
        std::vector<sums::Headerless> cuts;
        bool provisional = false;  // taken before the catalogues said which it needs
    };
    std::unique_ptr<Sums> sums;
    bool unreadable = false;  // it could not be opened or read: nothing says it changed

    // A file's, its lines to come.
    static Outcome of_file(std::string path) {
        Outcome o;
        o.path = std::move(path);
        return o;
    }
    // A member's of the archive at `path`, its lines to come.
    static Outcome of_member(std::string path, std::string member) {
        Outcome o = of_file(std::move(path));
        o.in_archive = true;
        o.member = std::move(member);
        return o;
    }
    // No lines for the member, and why.
    static Outcome member_failed(std::string path, std::string member, std::string why) {
        Outcome o = of_member(std::move(path), std::move(member));
        o.error = std::move(why);
        return o;
    }
    // No lines for the file at `path` (or the archive as a whole), and why.
    static Outcome failed(std::string path, std::string why) {
        Outcome o = of_file(std::move(path));
        o.error = std::move(why);
        return o;
    }
    // The file could not be reached or opened, for `error` (an errno):
    // missing when it is not there, unreadable otherwise.
    static Outcome unreachable(std::string path, int error) {
        return unopened(std::move(path), engine::Failure::io(error));
    }
    // The file could not be opened, for `why`: another file took its
    // place, or the open failed as unreachable says.
    static Outcome unopened(std::string path, engine::Failure why) {
        Outcome o = failed(std::move(path), std::move(why.text));
        if (why.kind == engine::Failure::Kind::io) {
            o.missing = why.error == ENOENT || why.error == ENOTDIR;
            o.unreadable = !o.missing;
        }
        return o;
    }
};

// One file to hash. Its outcomes are printed together, in order: a file
// gives one, an archive one per member (in the archive's order) and one
// more when it is damaged beyond its members.
struct Job {
    // The request.
    std::shared_ptr<Folder> folder;  // null: `name` is relative to the working folder
    std::string name;
    bool listed = false;                   // its folder's listing said it is a regular file
    std::string path;                      // as printed, and the name the methods select by
    size_t tag = 0;                        // the caller's
    bool hash = true;                      // false: the outcomes are known already
    bool skip_output = false;              // give nothing for the file standard output goes to
    ArchiveKind kind = ArchiveKind::none;  // none: hashed as a file
    // The members to hash, by their names in the archive; null: every one.
    std::function<bool(std::string_view)> want;
    // The result.
    std::vector<Outcome> outcomes;
    bool done = false;
    // Its outcomes' provisional sums were found enough, or it was hashed
    // again with those the catalogues ask: the printing thread's alone.
    bool settled = false;

    // The workers' own while they hash it: images still in the lanes,
    // whether the archive is still being read, and what its reading found.
    // The verdict waits for the images: they write into the outcomes, which
    // stay where they are until then.
    struct Scratch {
        size_t images_out = 0;
        bool reading = false;
        std::string failure;                          // the archive's own
        archive::Voids voids = archive::Voids::none;  // members' outcomes undone
        uint64_t dev = 0, ino = 0;                    // of the file opened
    } scratch;
};

// What a scan that names its images asks of each one as it is printed; the
// catalogues answer, the scan itself knows nothing of them.
class Namer {
  public:
    virtual ~Namer() = default;
    // Whether any image needs sums beside its digests, and which an image
    // of this name and size (unknown for some members) needs.
    virtual bool needs_sums() const = 0;
    virtual sums::Wanted sums_for(std::string_view name, std::optional<uint64_t> size) const = 0;
    // Writes the outcome's name lines in place of its hash lines; false: the
    // outcome gives its hash lines as usual. After settle.
    virtual bool take(const Outcome &o, std::string &out) = 0;

    // Where the names are still being learnt while the scan starts: true
    // once sums_for gives its final answers; null: from the start.
    virtual const std::atomic<bool> *sums_known() const { return nullptr; }
    // Waits until the names are known, before the first line: throws when
    // they cannot be.
    virtual void settle() {}
    // After settle: whether an image hashed with provisional sums lacks one
    // it needs.
    virtual bool again(const Outcome &o) const {
        (void)o;
        return false;
    }
};

}  // namespace zelvo::scan
