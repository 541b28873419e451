#include "scan/modes/scan.hpp"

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
    if (report.progress_on()) {
        const auto [files, work] = count_work(paths, filters, limits.folders);
        report.plan(files, work);
    }
    FormatWriter writer(settings.options.format.value_or(native_format), report, matcher);
    writer.begin();
    FolderBudget budget(limits.folders);
    Pool pool(limits, settings.kernel, report, [&writer](Job &job) { writer.write(job); });
    if (matcher != nullptr && matcher->needs_sums()) {
        pool.want_sums([matcher](std::string_view name, std::optional<uint64_t> size) {
            return matcher->sums_for(name, size);
        });
    }
    Walker walker(paths, filters, budget, [&] { pool.wait(); });
    for (Found f; !report.broken() && walker.next(f);) {
        auto job = std::make_unique<Job>();
        job->path = std::move(f.path);
        take_found(*job, f, filters);
        pool.submit(std::move(job));
    }
    pool.finish();
    writer.end();
    return report.failed() ? 1 : 0;
}

int run_scan(const Settings &settings) { return scan_paths(settings, nullptr); }

}  // namespace zelvo::scan
