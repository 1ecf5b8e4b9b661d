// Shows the GPU's utilisation, frequency and shader cores on one console line,
// rewritten every period, optionally records every sample to a trace and
// summarises the run at its end, and puts the devfreq policy back on SIGINT,
// SIGTERM or SIGHUP.
//
// This file is start-up's sequence; each step lives in its own file:
// options (the command line), platform_nodes (where the GPU's nodes are),
// sample_source (reading them, or the devfreq core's trace of the load), ownership (who owns the settings, and the
// switch), shutdown_signals (how a signal reaches the monitor), sinks (the
// live row, the trace record and the summary) and monitor_loop (the schedule
// and the shutdown).
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "devfreq_events.h"
#include "monitor_loop.h"
#include "options.h"
#include "output_paths.h"
#include "ownership.h"
#include "platform_nodes.h"
#include "sample_source.h"
#include "schedule.h"
#include "shutdown_signals.h"
#include "sinks.h"
#include "startup_notice.h"
#include "thermal_nodes.h"

namespace {

// Standard input, output and error closed by whoever started the tool would
// hand their numbers to the next files opened: a row, or the guardian's line,
// would then land in a trace or a node.
void hold_standard_fds()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            return;
}

// Start-up messages (a viewer's notice, a repair's) are written while the
// shutdown signals are held: on a terminal stopped with Ctrl-S a
// line-buffered write would hold them off for good. Kept back, they go out
// with the header, once a signal can cut the write short.
char StdoutBuffer[1024];

} // namespace

int main(int argc, char** argv)
{
    hold_standard_fds();
    setvbuf(stdout, StdoutBuffer, _IOFBF, sizeof StdoutBuffer);
    reset_shutdown_signals();

    Options opts;
    // Room for two paths said whole.
    char error[2 * PATH_MAX + 256];
    if (!parse_options(argc, argv, &opts, error, sizeof error) ||
        !check_distinct_outputs(&opts, error, sizeof error)) {
        fprintf(stderr, "%s: %s\n%s", ProgramName, error, TryHelpLine);
        return 2;
    }
    if (opts.help) {
        fputs(UsageText, stdout);
        return 0;
    }
    if (opts.version) {
        printf("%s %s\n", ProgramName, PACKAGE_VERSION);
        return 0;
    }
    if (!open_sinks(opts))
        return 1;

    if (!find_gpu(opts.device) || !open_sampling_nodes()) {
        abandon_sinks();
        return 1;
    }
    // Heat and power go where a run keeps its figures; the live row alone
    // reads none of them.
    bool accounted = opts.metrics || opts.summary != SummaryNone;
    if (opts.output || accounted)
        find_thermal(!accounted);

    // From the claim on, a shutdown signal must end in a restore and must
    // not cut a repair or a record short.
    hold_shutdown_signals();
    // What dead monitors left in tracefs goes before anything is claimed,
    // whichever way this one runs.
    sweep_left_instances();
    uint32_t ref_max_freq = 0;
    if (opts.watch_only)
        watch_settings(&ref_max_freq);
    else
        take_settings(&ref_max_freq);
    // Before the load source: a guardian started for the profiling switch
    // holds the state file, and so can empty a record of that alone; the
    // trace's guardian would not.
    if (opts.processes)
        take_profiling(opts.watch_only);
    start_load_source();
    install_shutdown_handlers();
    open_shutdown_signals();
    if (StopRequested)
        cleanup_and_exit();
    tell_startup(opts.watch_only);
    // Why the clients show memory only reads as a consequence of what the
    // start-up line says was found and switched, so it comes after it.
    if (opts.processes)
        tell_profiling_off();
    if (StopRequested)
        cleanup_and_exit();

    if (!start_sinks())
        end_with_sigpipe();
    // Notices of a run without the live line. The reader may be stopped
    // for good (Ctrl-S): they wait a moment at most, and a flush cut short
    // is not tried again.
    if (!StopRequested)
        flush_bounded(stdout, 200 * NsPerMs);
    if (StopRequested)
        cleanup_and_exit();
    run_schedule(uint64_t{opts.interval_ms} * NsPerMs, opts.count, ref_max_freq);
}
