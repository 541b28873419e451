// zelvohash-scan: hashes whole collections in one process, on every core,
// printing the results in the order of the walk; checks them again later.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iterator>
#include <new>
#include <string>

#include "engine/cpu.hpp"
#include "engine/kernels.hpp"
#include "scan/modes/mode.hpp"
#include "scan/options.hpp"
#include "scan/pool/limits.hpp"
#include "scan/report/report.hpp"

namespace {

using namespace zelvo::scan;

// Ends the process as the signal does by default, the handler gone.
void end_as(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)sigaction(signal_number, &action, nullptr);
    (void)raise(signal_number);
}

// Whether a progress line may stand on the terminal; set before any handler.
std::atomic<bool> progress_shown{false};

// A run stopped from the keyboard or by a kill leaves no progress line on
// the terminal: it is cleared, and the signal then does what it would have
// done. Only write(), sigaction() and raise() are called: a handler may run
// on any thread, between any two steps of it.
void clear_and_end(int signal_number) {
    static constexpr char clear[] = "\r\x1b[K";
    if (progress_shown.load()) {
        (void)!write(STDERR_FILENO, clear, sizeof clear - 1);
    }
    end_as(signal_number);
}

// The signal that asked a mode that stops on its own to stop: the handler
// notes it, the mode looks at it between files, and main ends with it once
// the mode has kept its work. A second signal ends the run at once, as the
// first would have done.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read and set by signal handlers");

void ask_to_stop(int signal_number) {
    if (stop_signal.exchange(signal_number) != 0) {
        clear_and_end(signal_number);
    }
}

// The signals that end a run from a terminal or a kill; one the run was
// started to ignore stays ignored.
void handle_signals(void (*handler)(int), int flags) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction was {};
        if (sigaction(signal_number, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        (void)sigemptyset(&action.sa_mask);
        (void)sigaction(signal_number, &action, nullptr);
    }
}

struct ModeRow {
    bool (*chosen)(const Options &);
    Mode run;
    // Asked by a signal to stop, it ends on its own with the work it did
    // kept, rather than being ended by the signal where it stands.
    bool stops_itself;
};

// The first row whose options are given: a scan when none is.
constexpr ModeRow modes[] = {
    {[](const Options &o) { return !o.lists.empty(); }, run_check, false},
    {[](const Options &o) { return !o.dats.empty(); }, run_catalogue, false},
    {[](const Options &o) { return o.update.has_value(); }, run_update, true},
    {[](const Options &) { return true; }, run_scan, false},
};

const ModeRow &mode_of(const Options &options) {
    for (const ModeRow &row : modes) {
        if (row.chosen(options)) {
            return row;
        }
    }
    return modes[std::size(modes) - 1];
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
    // Workers beyond the processors never run at once: an arena of the
    // allocator's for each processor serves them all, where one per thread
    // (up to eight per processor) would each keep pages of its own.
    (void)mallopt(M_ARENA_MAX, static_cast<int>(zelvo::engine::processors() + 1));
    const Limits limits =
        plan_descriptors(options.jobs != 0 ? options.jobs : zelvo::engine::processors());
    Report report(stdout, stderr);
    const ModeRow &mode = mode_of(options);
    progress_shown.store(report.progress_on());
    if (mode.stops_itself) {
        // Restarted, a read that a signal meets is no failure of its file.
        handle_signals(ask_to_stop, SA_RESTART);
    } else if (report.progress_on()) {
        handle_signals(clear_and_end, 0);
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
        status = mode.run({options, filters, limits, *kernel, report, stop_signal});
    } catch (const std::bad_alloc &) {
        report.note("out of memory");
        status = 1;
    } catch (const std::exception &e) {
        report.note(e.what());
        status = 1;
    }
    status = report.finish(status);
    if (const int signal_number = stop_signal.load(); signal_number != 0) {
        end_as(signal_number);
        return 128 + signal_number;  // held off by a mask the run was started with
    }
    return status;
}
