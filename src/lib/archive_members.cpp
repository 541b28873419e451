// The members of an archive through the C interface: read as zelvohash-scan
// reads them, each member an image of its own whose padding shares the lanes
// with the others', and handed over only once the archive's end has spoken.
#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/members.hpp"
#include "engine/file.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"
#include "engine/tails.hpp"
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

// Large enough to read a member in few calls, on the heap: the caller's
// thread may have a small stack.
constexpr size_t read_size = size_t{1} << 17;

// Reads each member into an image of its own, whose padding joins the
// others' in the lanes; the images stay where they are until it has run.
struct Pulled {
    std::vector<Member> members;
    std::string failure;
    std::string last_damage;
    bool whole = false;  // a member was read whole
};

Pulled pull(int fd, const char *path, ArchiveKind kind, Tails &tails) {
    Pulled p;
    const auto buffer = std::make_unique<uint8_t[]>(read_size);
    zelvo::archive::MemberReader reader(fd, path, kind);
    zelvo::archive::MemberReader::Entry entry;
    while (reader.next(entry)) {
        if (entry.name.empty()) {
            p.members.push_back({{}, "a member has no name", nullptr});
            continue;
        }
        auto image = std::make_unique<Image>(zelvo::archive::member_base_name(entry.name));
        ptrdiff_t n = 0;
        while ((n = reader.read({buffer.get(), read_size})) > 0) {
            image->update({buffer.get(), static_cast<size_t>(n)});
        }
        if (n == 0) {
            image->end(tails);
            tails.pump();
            p.whole = true;
            p.members.push_back({std::move(entry.name), {}, std::move(image)});
        } else {
            p.last_damage = reader.damage();
            p.members.push_back({std::move(entry.name), reader.damage(), nullptr});
        }
    }
    p.failure = reader.failure();
    return p;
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
    Pulled pulled = pull(version.fd(), path, kind, tails);
    const bool changed = static_cast<bool>(version.verdict());
    version.close();
    tails.drain();
    const zelvo::archive::Verdict verdict = zelvo::archive::archive_verdict(
        kind, std::move(pulled.failure), changed, pulled.whole, pulled.last_damage);
    if (verdict.voids == zelvo::archive::Voids::all) {
        return fail(out, ZELVOHASH_ECHANGED, verdict.failure.c_str(), path);
    }
    size_t damaged = 0;
    for (const Member &m : pulled.members) {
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
