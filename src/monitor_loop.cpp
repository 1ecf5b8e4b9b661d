// The shutdown holds the shutdown signals again so that a second one cannot
// cut the restore short, and ends with _exit so that stdio never flushes
// into a blocked reader.
#include "monitor_loop.h"

#include <csignal>
#include <time.h>
#include <unistd.h>

#include "guardian.h"
#include "ownership.h"
#include "row.h"
#include "sample_source.h"
#include "schedule.h"
#include "shutdown_signals.h"
#include "sinks.h"
#include "thermal_nodes.h"

namespace {

uint64_t monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Puts the settings back, unless another monitor owns them, and lets go.
// The nodes close first: the trace of the devfreq core's load goes while
// the guardian still stands, which would remove it after a kill. A run
// that switched nothing has a guardian for its trace alone.
bool release_settings()
{
    close_sampling_nodes();
    close_thermal();
    if (!give_back_settings())
        return false;
    release_guardian();
    return true;
}

void sample_once(uint64_t mono_ns, uint32_t slots_skipped, uint32_t ref_max_freq)
{
    Tick tick;
    stamp_tick(&tick, mono_ns);
    tick.slots_skipped = slots_skipped;
    tick.sample = read_sample(mono_ns);
    if (ThermalSelfTimed)
        poll_thermal(mono_ns);
    tick.thermal = Thermal;
    // A signal that cut a read short leaves old values: no row for them.
    if (StopRequested)
        return;
    tick.row = compute_row(tick.sample, ref_max_freq);
    if (!feed_sinks(tick))
        end_with_sigpipe();
}

} // namespace

void cleanup_and_exit()
{
    hold_for_shutdown();
    stop_sinks();
    bool restored = release_settings();
    finish_sinks();
    if (restored) {
        // After the live line's end, so that the line stands on its own.
        tell_unset_limits();
        _exit(0);
    }
    // After the live line has ended; a stopped terminal holds it no longer
    // than a moment.
    write_bounded(STDERR_FILENO, RestoreFailedLine, sizeof RestoreFailedLine - 1, 200 * NsPerMs);
    _exit(1);
}

void end_with_sigpipe()
{
    hold_for_shutdown();
    // The run is over whoever ended it: its account closes before the
    // settings go back, and is reported whole.
    stop_sinks();
    release_settings();
    // The reader that left may be the records' alone, with the live row
    // still on a terminal: the line after the restore needs it ended.
    finish_sinks();
    tell_unset_limits();
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

void run_schedule(uint64_t period_ns, uint32_t count, uint32_t ref_max_freq)
{
    uint64_t start = monotonic_now();
    uint64_t slot = 0;
    uint64_t now = start;
    uint32_t skipped = 0;
    for (uint32_t taken = 1;; ++taken) {
        sample_once(now, skipped, ref_max_freq);
        if (StopRequested || (count != 0 && taken == count))
            cleanup_and_exit();
        now = monotonic_now();
        uint64_t next = next_slot(start, period_ns, slot, now);
        skipped = static_cast<uint32_t>(next - slot - 1);
        slot = next;
        sleep_until(slot_deadline(start, period_ns, slot), now);
        if (StopRequested)
            cleanup_and_exit();
        now = monotonic_now();
    }
}
