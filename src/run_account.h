// The run's one account: every figure more than one output reports, fed once a tick. Pure functions.
#pragma once

#include <cstdint>

#include "row.h"
#include "trace_record.h"
#include "trans_stat.h"
#include "util_histogram.h"

// Why the kernel's table is not the source of the time at each frequency.
enum TransStatFallback : uint32_t {
    TransStatUsed,
    TransStatAbsent,       // no node, or it cannot be opened
    TransStatNoTable,      // "Not Supported.": a driver without a frequency table
    TransStatReadFailed,   // a read failed (past one page the kernel refuses it) or gave no table
    TransStatTableChanged, // another frequency list, or a reset that lost more than the slack
    TransStatLonger,       // it counted more time than passed between two readings
    TransStatShorter,      // less time, and no counter went back: a reset it does not show
};

// Who held the upper limit below the top, as far as the run saw it.
enum CapCause : uint32_t {
    CapUnknown,
    CapAnotherRequest, // the switch read back a limit below the one it wrote
    CapCoolingDevice,
    CapCauses,
};

inline constexpr float SaturatedUtil = 90.0f;

// A run's utilisation as its samples read it. A sample counts a figure only
// when it read everything the figure is computed from: otherwise its row
// repeats an older sample's figure (or 0 before the first), and counting it
// would count that older figure twice, or an idle GPU that nobody saw.
struct UtilTally {
    UtilHistogram instant, norm;
    uint64_t samples;
    uint64_t saturated;
    uint64_t saturation_samples;
    bool util_absent; // a sample said the GPU has no utilisation source
};

// Counts one sample and its row; top_hz is the top of the frequency list.
void tally_util(UtilTally* tally, const Sample& sample, const Row& row, uint64_t top_hz);

// One frequency's times, three ways.
struct FreqState {
    uint64_t hz;
    // From each sample to the next, at the frequency the earlier one read.
    uint64_t sampled_ns;
    uint64_t sampled_entries;
    // The kernel's table: its difference since the start, across resets.
    uint64_t kernel_ms;
    uint64_t kernel_entries;
    // What a counter shows: the kernel's while it is taken, the samples'
    // once it is not, and the time the kernel did not count (a reset's) at
    // the frequency last sampled. It only grows.
    uint64_t counter_ns;
    uint64_t counter_entries;
};

struct RunAccount {
    uint64_t top_hz; // the top of the frequency list: the pin
    uint32_t states; // the list, then frequencies sampled that it lacks
    FreqState state[MaxFreqStates];

    uint64_t samples;
    uint64_t slots_skipped; // the schedule's: slots that passed without a sample
    uint64_t first_ns, last_ns, end_ns;
    bool stopped;
    int32_t last_state; // -1: none, or no room for its frequency
    uint32_t last_hz;
    uint64_t sample_transitions;
    // Each sample after the first covers the time since the one before it
    // (the driver's counters count from one read to the next), so the
    // samples cover last_ns - first_ns; the interval times its row's Instant
    // Util and Norm Util (the busy share, and that share times the capacity
    // ratio, in percent) adds to these.
    bool busy_counted; // only for an output that reports them: two products a tick
    double busy_pct_ns, normalised_busy_pct_ns;
    // The intervals whose sample read the load: one without (no event yet,
    // a governor that does not poll) is neither busy nor idle, so busy over
    // these is the utilisation.
    uint64_t load_sampled_ns;
    UtilTally util;

    // TransStatUsed while the kernel's figures are taken; once refused,
    // never again in the run.
    TransStatFallback kernel;
    bool kernel_started;
    bool kernel_counts;    // its start reading was a table, and nothing refused it since
    TransStat kernel_last; // the last reading taken
    uint64_t kernel_first_ns, kernel_last_ns;
    uint64_t kernel_transitions;
    uint32_t kernel_resets;
    uint64_t kernel_hidden_ns; // time resets hid, filled in at the frequency last sampled
    uint64_t counter_transitions;
    uint64_t counter_from_ns, counter_until_ns; // the time the counters cover
    uint64_t counter_sum_ns;

    bool max_limit_read; // at some check of the run
    bool limits_read;    // both, at the last check
    uint32_t min_limit_hz, max_limit_hz;
    bool capped;
    CapCause cap_cause;
    uint64_t cap_checked_ns;
    uint64_t capped_ns[CapCauses];
    uint32_t cooling_cap_hz; // the lowest limit the cooling device held; 0: it held none
};

// Starts a run's account on the frequency list `hz`, before the kernel's
// first reading and the first sample. The account is large (two
// histograms): it lives in a global.
void start_account(RunAccount* account, const uint64_t* hz, uint32_t count);
// The frequency list of a run whose start reading of trans_stat is a table.
void list_table_frequencies(const TransStat& table, uint64_t* hz, uint32_t* count);

// One tick: its sample and row at its `mono_ns`, after its `slots_skipped`
// slots of the schedule passed without one. The wall clock is not read.
// Never after stop_account.
void count_tick(RunAccount* account, const TraceSample& tick);

// A reading of trans_stat at `mono_ns`, `status` TransStatUsed with its
// table, else why there is none. The first one is the start: every count
// runs from it. A later one that is no table, another frequency list, or
// figures the time between the two readings cannot hold refuses the
// kernel's figures for the rest of the run; a counter that went back is a
// reset, from which the counts start again, and the time it hid is filled.
void note_trans_stat(RunAccount* account, TransStatFallback status, const TransStat& table, uint64_t mono_ns);

// A reading of the limits at `mono_ns`; `cause` is whose cap a limit below
// the top would be.
void note_limits(RunAccount* account, uint64_t mono_ns, bool min_read, uint32_t min_hz, bool max_read,
                 uint32_t max_hz, CapCause cause);

// The run's end at `mono_ns`, before the settings go back: the last
// intervals are closed and nothing more is counted.
void stop_account(RunAccount* account, uint64_t mono_ns);

// What the kernel's figures may differ from the time between two readings
// of a table of `states` rows, each stamped as it is read: its rounding to
// a tick and to whole milliseconds.
uint64_t kernel_slack_ns(uint32_t states);

// The time the samples cover: from the first to the last.
uint64_t sampled_ns(const RunAccount& account);

// Whether the kernel's figures cover the whole run: taken to the end, and
// no reset hid more than the slack. Else `why` says what the samples
// stand in for.
bool kernel_covers_run(const RunAccount& account, TransStatFallback* why);

// The cause that held the limit below the top the longest; CapUnknown when
// none did, or two alike.
CapCause main_cap_cause(const RunAccount& account);
uint64_t capped_ns(const RunAccount& account);
