// The members of an archive through the C interface: read as zelvohash-scan
// reads them, each member an image of its own whose padding shares the lanes
// with the others', and handed over only once the archive's end has spoken.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/members.hpp"
#include "core/fd.hpp"
#include "core/regular_file.hpp"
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
    timespec began{};
    const bool clock_ok = clock_gettime(CLOCK_REALTIME_COARSE, &began) == 0;
    struct stat opened {};
    zelvo::core::Fd fd(zelvo_open_regular(AT_FDCWD, path, true, &opened));
    if (fd.get() == zelvo_not_regular) {
        out->count = 0;
        out->error[0] = '\0';
        return ZELVOHASH_OK;
    }
    if (fd.get() == zelvo_swapped) {
        return fail(out, ZELVOHASH_ECHANGED, file_changed, path);
    }
    if (!fd) {
        return fail(out, ZELVOHASH_EIO, error_text(errno).c_str(), path);
    }
    Tails tails(*kernel, kernel->forced);
    Pulled pulled;
    bool changed = true;
    {
        // A write within the clock tick of the open leaves the identity as it
        // was: the watch tells of it, as for a file.
        const OneWatch watch(fd.get(), needs_watch(opened, clock_ok ? &began : nullptr));
        (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        pulled = pull(fd.get(), path, kind, tails);
        changed = !still_same(fd.get(), opened).empty() || watch.written(fd.get());
    }
    fd.reset();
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
