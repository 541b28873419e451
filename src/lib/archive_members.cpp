// The members of an archive through the C interface: read as zelvohash-scan
// reads them, each member an image of its own whose padding shares the lanes
// with the others', and handed over only once the archive's end has spoken.
#include <fcntl.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/members.hpp"
#include "engine/file.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"
#include "engine/tails.hpp"
#include "feed/members.hpp"
#include "lib/result.hpp"
#include "zelvohash.h"

namespace {

using namespace zelvo::engine;
using namespace zelvo::lib;
using zelvo::archive::ArchiveKind;

struct Member {
    std::string name;
    std::string error;             // non-empty: damaged, and why
    std::unique_ptr<Image> image;  // null once damaged
};

// Reads each member into an image of its own, whose padding joins the
// others' in the lanes; the images stay where they are until it has run.
std::vector<Member> pull(zelvo::feed::MemberFeed &feed, Tails &tails) {
    std::vector<Member> members;
    zelvo::feed::Member entry;
    while (feed.next(entry)) {
        if (entry.name.empty()) {
            members.push_back({{}, zelvo::feed::nameless, nullptr});
            continue;
        }
        auto image = std::make_unique<Image>(zelvo::archive::member_base_name(entry.name));
        for (std::span<const uint8_t> chunk; !(chunk = feed.pull()).empty();) {
            image->update(chunk);
        }
        if (feed.state() == zelvo::feed::MemberFeed::State::whole) {
            image->end(tails);
            tails.pump();
            members.push_back({std::move(entry.name), {}, std::move(image)});
        } else {
            members.push_back({std::move(entry.name), feed.damage(), nullptr});
        }
    }
    return members;
}

int read_members(const char *path, zelvohash_member_fn fn, void *user, zelvohash_result *out) {
    const ArchiveKind kind = zelvo::archive::archive_kind(path);
    if (kind == ArchiveKind::none) {
        return fail(out, ZELVOHASH_EINVAL,
                    "names no archive (.zip, .7z, .tar, .tar.gz, .tgz, .tar.bz2, .tbz2, .tar.xz, "
                    ".txz, .tar.zst or .gz)",
                    path);
    }
    std::string error;
    const std::optional<Kernel> kernel = choose_kernel(error);
    if (!kernel) {
        return fail(out, ZELVOHASH_EKERNEL, error.c_str());
    }
    FileVersion version = FileVersion::open(AT_FDCWD, path, true);
    if (!version.regular()) {
        out->count = 0;
        out->error[0] = '\0';
        return ZELVOHASH_OK;
    }
    if (!version) {
        const Failure why = version.failure();
        return fail(out, code_of(why), why.text.c_str(), path);
    }
    Tails tails(*kernel, kernel->forced);
    // A write within the clock tick of the open leaves the identity as it
    // was: the watch tells of it, as for a file.
    version.watch_alone();
    (void)posix_fadvise(version.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The caller's thread reads: no thread of the library's own outlives the call.
    zelvo::feed::MemberFeed feed(version.fd(), path, kind, nullptr, false, false);
    const std::vector<Member> members = pull(feed, tails);
    const zelvo::archive::Verdict verdict = feed.verdict(version.verdict());
    version.close();
    tails.drain();
    if (verdict.voids == zelvo::archive::Voids::all) {
        return fail(out, code_of(Failure{verdict.version, 0, verdict.failure}),
                    verdict.failure.c_str(), path);
    }
    size_t damaged = 0;
    for (const Member &m : members) {
        if (m.error.empty() && verdict.voids == zelvo::archive::Voids::whole) {
            continue;
        }
        zelvohash_member member{};
        member.name = m.name.c_str();
        member.name_size = m.name.size();
        if (m.error.empty()) {
            member.status = give(*m.image, &member.result);
        } else {
            member.status = fail(&member.result, ZELVOHASH_EDAMAGED, m.error.c_str());
            damaged++;
        }
        if (fn(&member, user) != 0) {
            return fail(out, ZELVOHASH_ESTOPPED, "the callback asked to stop", path);
        }
    }
    if (!verdict.failure.empty()) {
        return fail(out, ZELVOHASH_EARCHIVE, verdict.failure.c_str(), path);
    }
    if (damaged > 0) {
        const std::string why = std::to_string(damaged) +
                                (damaged == 1 ? " member is damaged" : " members are damaged");
        return fail(out, ZELVOHASH_EDAMAGED, why.c_str(), path);
    }
    out->count = 0;
    out->error[0] = '\0';
    return ZELVOHASH_OK;
}

}  // namespace

extern "C" {

int zelvohash_archive_members(const char *path, zelvohash_member_fn fn, void *user,
                              zelvohash_result *out) {
    if (out == nullptr) {
        return ZELVOHASH_EINVAL;
    }
    if (path == nullptr) {
        return fail(out, ZELVOHASH_EINVAL, "no path given (NULL)");
    }
    if (fn == nullptr) {
        return fail(out, ZELVOHASH_EINVAL, "no callback given (NULL)");
    }
    try {
        return read_members(path, fn, user, out);
    } catch (...) {  // all that can throw here allocates
        return fail(out, ZELVOHASH_ENOMEM, out_of_memory);
    }
}

}  // extern "C"
