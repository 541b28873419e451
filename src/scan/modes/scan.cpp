/*
 * Walks the paths, submits each find to a pool as a job, and prints the jobs the pool hands back
 * through one writer. With a namer, output also waits until its names are settled, a state the
 * pool's callbacks share through the locals here. A plain scan is the same run without a namer.
 */
#include "scan/modes/scan.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "scan/output/formats.hpp"

namespace zelvo::scan {

int scan_paths(const Settings &settings, Namer *matcher) {
    const std::vector<std::string> &paths = settings.options.paths;
    const Filters &filters = settings.filters;
    const Limits &limits = settings.limits;
    Report &report = settings.report;
    // The count takes a walk of its own, so it is made only when progress is shown.
    if (report.progress_on()) {
        const auto [files, work] = count_work(paths, filters, limits.folders);
        report.plan(files, work);
    }
    FormatWriter writer(settings.options.format.value_or(native_format), report, matcher);
    // While the names are still being learnt, one core is left to it: a
    // worker more would only slow it, and the first line waits for it.
    const bool learning =
        matcher != nullptr && matcher->sums_known() != nullptr && !matcher->sums_known()->load();
    // The pool's callback needs settle before the pool exists, so settle reaches the pool through
    // this pointer, null until the pool is built.
    Pool *started = nullptr;
    // Both begin and the again callback call settle; the flag makes the later calls do nothing.
    bool settled = false;
    auto settle = [&] {
        if (!settled && matcher != nullptr) {
            matcher->settle();
            settled = true;
            if (started != nullptr) {
                started->start_later();
            }
        }
    };
    // Nothing is printed before the names are known, or known not to be.
    bool begun = false;
    auto begin = [&] {
        if (!begun) {
            settle();
            writer.begin();
            begun = true;
        }
    };
    FolderBudget budget(limits.folders);
    Pool pool(
        limits, settings.kernel, report,
        [&](Job &job) {
            begin();
            writer.write(job);
        },
        learning ? 1 : 0);
    started = &pool;
    if (matcher != nullptr && matcher->needs_sums()) {
        Pool::Again again;
        if (learning) {
            // Names are settled before any outcome is judged by them; one outcome that matches is
            // enough for the whole job.
            again = [matcher, &settle](const Job &job) {
                settle();
                return std::any_of(job.outcomes.begin(), job.outcomes.end(),
                                   [matcher](const Outcome &o) { return matcher->again(o); });
            };
        }
        pool.want_sums(
            [matcher](std::string_view name, std::optional<uint64_t> size) {
                return matcher->sums_for(name, size);
            },
            matcher->sums_known(), std::move(again));
    }
    Walker walker(paths, filters, budget, [&] { pool.wait(); });
    for (Found f; !report.broken() && walker.next(f);) {
        std::unique_ptr<Job> job = pool.fresh_job();
        job->path.assign(f.path);
        take_found(*job, f, filters);
        pool.submit(std::move(job));
    }
    pool.finish();
    // When no job was written, this still settles the names and opens the output before it is
    // ended.
    begin();
    writer.end();
    return report.failed() ? 1 : 0;
}

int run_scan(const Settings &settings) { return scan_paths(settings, nullptr); }

}  // namespace zelvo::scan
