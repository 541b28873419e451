/*
 * Turns what the walk finds into jobs for the pool, and totals the planned work by a walk of its
 * own. Both ask kind_of, so the total leaves out what a job would open as an archive. A find with
 * an error becomes a job that only reports it, and adds nothing to the total.
 */
#include "scan/pool/found.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/image.hpp"

namespace zelvo::scan {

void take_found(Job &job, Found &found, const Filters &filters) {
    if (!found.error.empty()) {
        job.hash = false;
        job.outcomes.push_back(Outcome::failed(job.path, std::move(found.error)));
        return;
    }
    job.kind = kind_of(found.name, filters);
    if (job.kind != ArchiveKind::none && (!filters.include.empty() || !filters.exclude.empty())) {
        // The filters are held by reference and must outlive the job. With `below` as "d/a.zip",
        // member "x/y" is matched as "d/a.zip/x/y".
        job.want = [&filters, below = found.below](std::string_view member) {
            return filters.select_member(member_base_name(member),
                                         below + "/" + std::string(member));
        };
    }
    job.folder = std::move(found.folder);
    job.name = std::move(found.name);
    job.listed = found.listed && job.folder != nullptr;
    job.skip_output = true;
}

ArchiveKind kind_of(const std::string &name, const Filters &filters) {
    return filters.archives ? archive_kind(name) : ArchiveKind::none;
}

std::pair<uint64_t, uint64_t> count_work(const std::vector<std::string> &paths,
                                         const Filters &filters, size_t folders) {
    FolderBudget budget(folders);
    Walker walker(paths, filters, budget, [] {});
    uint64_t files = 0;
    uint64_t work = 0;
    for (Found f; walker.next(f);) {
        struct stat st {};
        // A file that cannot be looked at counts in neither sum.
        if (f.error.empty() && kind_of(f.name, filters) == ArchiveKind::none &&
            fstatat(f.folder ? f.folder->fd() : AT_FDCWD, f.name.c_str(), &st, 0) == 0) {
            files++;
            work += engine::planned_work(f.path, static_cast<uint64_t>(st.st_size));
        }
    }
    return {files, work};
}

}  // namespace zelvo::scan
