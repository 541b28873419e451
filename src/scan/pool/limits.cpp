#include "scan/pool/limits.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "engine/reads.hpp"

namespace zelvo::scan {

namespace {

// Descriptors open already, inherited ones included: they count against the limit too.
size_t open_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return 16;
    }
    size_t n = 0;
    while (const dirent *ent = readdir(d)) {
        n += ent->d_name[0] != '.' ? 1 : 0;
    }
    (void)closedir(d);
    return n > 0 ? n - 1 : 0;  // less the listing's own
}

}  // namespace

Limits plan_descriptors(size_t jobs) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        limit = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > (1u << 20)
                    ? size_t{1} << 20
                    : static_cast<size_t>(files.rlim_cur);
    }
    // Those open now, the list, a folder's listing, a reopen and some slack.
    const size_t reserved = open_descriptors() + 5;
    const size_t spare = limit > reserved + 5 ? limit - reserved : 5;
    // Each worker holds the files it reads side by side, the watcher of
    // their writes and, while opening one, a look at it; about half of what
    // is spare, the folders the rest.
    const size_t workers = std::clamp<size_t>((spare - 3) / 3, 1, jobs);
    const size_t per_worker = std::clamp<size_t>(spare / 2 / workers, 3, engine::max_lanes + 2) - 2;
    const size_t folders = std::clamp<size_t>(spare - workers * (per_worker + 2), 3, 4096);
    return {workers, per_worker, folders};
}

}  // namespace zelvo::scan
