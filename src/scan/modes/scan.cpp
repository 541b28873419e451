#include "scan/modes/scan.hpp"

#include <memory>
#include <string>
#include <vector>

#include "scan/lists/listfmt.hpp"
#include "scan/output/formats.hpp"

namespace zelvo::scan {

int scan_paths(const Settings &settings, Namer *matcher) {
    const std::vector<std::string> &paths = settings.options.paths;
    const Filters &filters = settings.filters;
    const Limits &limits = settings.limits;
    Report &report = settings.report;
    const Format format = settings.options.format.value_or(Format::zelvohash);
    if (report.progress_on()) {
        const auto [files, work] = count_work(paths, filters, limits.folders);
        report.plan(files, work);
    }
    FormatWriter writer(format, report);
    writer.begin();
    FolderBudget budget(limits.folders);
    Pool pool(limits, settings.kernel, report, [&](Job &job) {
        if (format != Format::zelvohash) {
            // The catalogues still see every image; the format writes the lines.
            if (matcher != nullptr) {
                std::string unused;
                for (const Outcome &o : job.outcomes) {
                    if (o.error.empty()) {
                        matcher->take(o, unused);
                    }
                }
            }
            writer.write(job);
            return;
        }
        std::string text;
        for (const Outcome &o : job.outcomes) {
            if (!o.error.empty()) {
                report.out(text);
                text.clear();
                if (o.in_archive) {
                    report.failure(o.path, o.member, o.error);
                } else {
                    report.failure(o.path, o.error);
                }
            } else if (matcher != nullptr && matcher->take(o, text)) {
                // named instead of hashed
            } else if (o.in_archive) {
                write_member_lines(text, o.digests, o.path, o.member);
            } else {
                write_lines(text, o.digests, o.path);
            }
        }
        report.out(text);
    });
    if (matcher != nullptr && matcher->needs_crc32()) {
        pool.want_crc32([matcher](std::optional<uint64_t> size) {
            return !size || matcher->needs_crc32(*size);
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
    return writer.end() && !report.failed() ? 0 : 1;
}

int run_scan(const Settings &settings) { return scan_paths(settings, nullptr); }

}  // namespace zelvo::scan
