// The modes of a run: a scan, a scan that names its images from catalogues,
// a check and an update. Each is given the run's settings and answers with
// the exit status; main chooses one from its table by the options.
#pragma once

#include <atomic>

#include "engine/kernels.hpp"
#include "scan/options.hpp"
#include "scan/pool/pool.hpp"
#include "scan/report/report.hpp"
#include "scan/walk/walk.hpp"

namespace zelvo::scan {

struct Settings {
    const Options &options;
    const Filters &filters;
    const Limits &limits;
    const engine::Kernel &kernel;
    Report &report;
    // The number of a signal that asked the run to stop, or 0. Only a mode
    // that main lets stop on its own looks at it; the others end with the
    // signal at once.
    const std::atomic<int> &stop;
};

using Mode = int (*)(const Settings &);

// Hash lines, or another form of them, for everything under the paths.
int run_scan(const Settings &settings);
// With --dat: loads the catalogues (status 2 when one cannot be used),
// names what the walk finds, and writes the summary, report and fixdat.
int run_catalogue(const Settings &settings);
// With --check (modes/check.hpp).
int run_check(const Settings &settings);
// With --update (modes/update.hpp).
int run_update(const Settings &settings);

}  // namespace zelvo::scan
