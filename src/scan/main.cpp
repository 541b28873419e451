// zelvohash-scan: hashes whole collections in one process, on every core,
// printing the results in the order of the walk; checks them again later.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "engine/kernels.hpp"
#include "scan/modes/mode.hpp"
#include "scan/options.hpp"
#include "scan/report/report.hpp"

namespace {

using namespace zelvo::scan;

size_t processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<size_t>(CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

// A run stopped from the keyboard or by a kill leaves no progress line on
// the terminal: it is cleared, and the signal then does what it would have
// done. Only write(), sigaction() and raise() are called: a handler may run
// on any thread, between any two steps of it.
void clear_and_end(int signal_number) {
    static constexpr char clear[] = "\r\x1b[K";
    (void)!write(STDERR_FILENO, clear, sizeof clear - 1);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)sigaction(signal_number, &action, nullptr);
    (void)raise(signal_number);
}

// While a progress line may be shown; a signal the run was started to
// ignore stays ignored.
void clear_progress_on_signals() {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction was {};
        if (sigaction(signal_number, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = clear_and_end;
        (void)sigemptyset(&action.sa_mask);
        (void)sigaction(signal_number, &action, nullptr);
    }
}

struct ModeRow {
    bool (*chosen)(const Options &);
    Mode run;
};

// The first row whose options are given; a scan when none is.
constexpr ModeRow modes[] = {
    {[](const Options &o) { return !o.lists.empty(); }, run_check},
    {[](const Options &o) { return !o.dats.empty(); }, run_catalogue},
    {[](const Options &o) { return o.update.has_value(); }, run_update},
};

Mode mode_of(const Options &options) {
    for (const ModeRow &row : modes) {
        if (row.chosen(options)) {
            return row.run;
        }
    }
    return run_scan;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse_options(argc, argv);
    switch (options.action) {
        case Options::Action::usage_error:
            (void)fprintf(stderr, "%s: %s\n%sTry 'zelvohash-scan --help' for more information.\n",
                          program_name, options.problem.c_str(), usage_text);
            return 2;
        case Options::Action::help:
            (void)fputs(usage_text, stdout);
            (void)fputs(help_text, stdout);
            return fflush(stdout) == 0 ? 0 : 1;
        case Options::Action::version:
            (void)printf("zelvohash-scan %s\n", ZELVOHASH_VERSION);
            return fflush(stdout) == 0 ? 0 : 1;
        case Options::Action::run:
            break;
    }
    std::string why;
    const std::optional<zelvo::engine::Kernel> kernel = zelvo::engine::choose_kernel(why);
    if (!kernel) {
        (void)fprintf(stderr, "%s: %s\n", program_name, why.c_str());
        return 1;
    }
    const Limits limits = plan_descriptors(options.jobs != 0 ? options.jobs : processors());
    Report report(stdout, stderr);
    if (report.progress_on()) {
        clear_progress_on_signals();
    }
    int status = 0;
    // What the scan sets up (its workers, its tables) may meet a process or
    // memory limit: that ends the run with its cause, not an abort.
    try {
        // md5sum and hashdeep read the files on disk, never what an archive
        // holds: in their forms an archive is listed as the file it is.
        const bool archives =
            !options.no_archives && !options.format.value_or(native_format)->whole_files;
        const Filters filters{options.include, options.exclude, archives};
        status = mode_of(options)({options, filters, limits, *kernel, report});
    } catch (const std::bad_alloc &) {
        report.note("out of memory");
        status = 1;
    } catch (const std::exception &e) {
        report.note(e.what());
        status = 1;
    }
    return report.finish(status);
}
