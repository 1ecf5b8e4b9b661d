#include "run_account.h"

namespace {

constexpr uint64_t NsPerMs = 1000000;

// A frequency the list lacks gets a row while there is room; past 32 its
// time is not listed.
int32_t find_state(RunAccount* a, uint64_t hz)
{
    for (uint32_t i = 0; i < a->states; ++i)
        if (a->state[i].hz == hz)
            return static_cast<int32_t>(i);
    if (a->states == MaxFreqStates)
        return -1;
    a->state[a->states] = {};
    a->state[a->states].hz = hz;
    return static_cast<int32_t>(a->states++);
}

// The counters' time up to `until`, at the frequency last sampled: where
// neither the kernel nor a sample says otherwise, the GPU stayed there.
void fill_counters(RunAccount* a, uint64_t until)
{
    if (until <= a->counter_until_ns)
        return;
    if (a->last_state >= 0 && a->samples != 0) {
        a->state[a->last_state].counter_ns += until - a->counter_until_ns;
        a->counter_sum_ns += until - a->counter_until_ns;
    }
    a->counter_until_ns = until;
}

// The counters never fall behind the time they cover: what the kernel did
// not count (a reset's lost time, its rounding) goes to the frequency last
// sampled. Time it counts later puts them ahead by as much, never more
// than its slack.
void catch_up(RunAccount* a, uint64_t now)
{
    uint64_t covered = now - a->counter_from_ns;
    if (a->counter_sum_ns >= covered || a->last_state < 0 || a->samples == 0)
        return;
    a->state[a->last_state].counter_ns += covered - a->counter_sum_ns;
    a->counter_sum_ns = covered;
}

void refuse_kernel(RunAccount* a, TransStatFallback why, uint64_t now)
{
    a->kernel = why;
    a->kernel_counts = false;
    fill_counters(a, now);
}

bool same_list(const TransStat& a, const TransStat& b)
{
    if (a.states != b.states)
        return false;
    for (uint32_t i = 0; i < a.states; ++i)
        if (a.freq_hz[i] != b.freq_hz[i])
            return false;
    return true;
}

// A reset sets every time and count to 0; any of them going down is one.
bool went_back(const TransStat& before, const TransStat& now)
{
    for (uint32_t i = 0; i < now.states; ++i)
        if (now.time_ms[i] < before.time_ms[i] || now.transitions_to[i] < before.transitions_to[i])
            return true;
    return now.total_transitions < before.total_transitions;
}

void close_cap_interval(RunAccount* a, uint64_t now)
{
    if (a->capped && now > a->cap_checked_ns)
        a->capped_ns[a->cap_cause] += now - a->cap_checked_ns;
    a->cap_checked_ns = now;
}

// A change of frequency, rare beside the ticks: out of line, so that an
// ordinary tick saves no registers for it.
[[gnu::noinline]] void enter_state(RunAccount* a, uint32_t hz)
{
    a->last_state = find_state(a, hz);
    ++a->sample_transitions;
    if (a->last_state >= 0) {
        ++a->state[a->last_state].sampled_entries;
        if (!a->kernel_counts)
            ++a->state[a->last_state].counter_entries;
    }
    if (!a->kernel_counts)
        ++a->counter_transitions;
}

// Inline: a tick's counting is one call.
inline void tally(UtilTally* tally, const Sample& sample, const Row& row, uint64_t top_hz)
{
    ++tally->samples;
    if ((sample.absent & InstantUtilInputs) != 0)
        tally->util_absent = true;
    if ((sample.read & InstantUtilInputs) != InstantUtilInputs)
        return;
    add_util(&tally->instant, row.instant_util);
    uint32_t norm_inputs = norm_util_inputs(sample.absent);
    if ((sample.read & norm_inputs) == norm_inputs)
        add_util(&tally->norm, row.norm_util);
    if ((sample.read & ReadCurFreq) == 0)
        return;
    ++tally->saturation_samples;
    if (sample.cur_freq == top_hz && row.instant_util >= SaturatedUtil)
        ++tally->saturated;
}

} // namespace

void tally_util(UtilTally* t, const Sample& sample, const Row& row, uint64_t top_hz)
{
    tally(t, sample, row, top_hz);
}

void list_table_frequencies(const TransStat& table, uint64_t* hz, uint32_t* count)
{
    *count = table.states;
    for (uint32_t i = 0; i < table.states; ++i)
        hz[i] = table.freq_hz[i];
}

void start_account(RunAccount* a, const uint64_t* hz, uint32_t count)
{
    *a = {};
    a->last_state = -1;
    a->kernel = TransStatAbsent;
    for (uint32_t i = 0; i < count && i < MaxFreqStates; ++i) {
        find_state(a, hz[i]);
        if (hz[i] > a->top_hz)
            a->top_hz = hz[i];
    }
}

// No tick comes after the stop: the loop has ended by then, and the test
// would cost every tick.
void count_tick(RunAccount* a, const TraceSample& tick)
{
    const Sample& sample = tick.sample;
    const Row& row = tick.row;
    uint64_t now = tick.mono_ns;
    uint32_t hz = sample.cur_freq;
    if (a->samples == 0) {
        a->first_ns = now;
        a->last_state = find_state(a, hz);
        if (!a->kernel_counts)
            a->counter_until_ns = a->counter_from_ns = now;
    } else {
        uint64_t interval = now - a->last_ns;
        if (a->last_state >= 0)
            a->state[a->last_state].sampled_ns += interval;
        if (!a->kernel_counts)
            fill_counters(a, now);
        if (hz != a->last_hz)
            enter_state(a, hz);
        // The row's figures are the busy share and its scaled form already:
        // a tick pays two products, no division, and converts the interval
        // through a signed integer (one instruction, where an unsigned one
        // takes a branch).
        if (a->busy_counted && (sample.read & InstantUtilInputs) == InstantUtilInputs) {
            a->load_sampled_ns += interval;
            double length = static_cast<double>(static_cast<int64_t>(interval));
            a->busy_pct_ns += length * row.instant_util;
            a->normalised_busy_pct_ns += length * row.norm_util;
        }
    }
    a->last_hz = hz;
    a->last_ns = now;
    ++a->samples;
    a->slots_skipped += tick.slots_skipped;
    tally(&a->util, sample, row, a->top_hz);
}

uint64_t kernel_slack_ns(uint32_t states)
{
    // The kernel counts in jiffies (10 ms at HZ=100), at each end of an
    // interval, and shows each state's time in whole milliseconds.
    return 30 * NsPerMs + uint64_t{states} * 2 * NsPerMs;
}

namespace {

// A read is stamped once it returns, but on a busy machine the monitor can
// wait this long between the two: an interval's end stamped late and its
// start on time reads as time the kernel did not count. (Too much time is
// held against the whole run instead, where only the first stamp's wait
// counts.) The faults refused here are resets that hid a second or more.
constexpr uint64_t StampDelayNs = 150 * NsPerMs;

} // namespace

void note_trans_stat(RunAccount* a, TransStatFallback status, const TransStat& table, uint64_t now)
{
    if (a->stopped)
        return;
    if (!a->kernel_started) {
        a->kernel_started = true;
        a->kernel = status;
        if (status != TransStatUsed)
            return;
        a->kernel_counts = true;
        a->kernel_last = table;
        a->kernel_first_ns = a->kernel_last_ns = a->counter_until_ns = a->counter_from_ns = now;
        return;
    }
    if (a->kernel != TransStatUsed)
        return;
    if (status != TransStatUsed) {
        refuse_kernel(a, status, now);
        return;
    }
    const TransStat& last = a->kernel_last;
    if (!same_list(last, table)) {
        refuse_kernel(a, TransStatTableChanged, now);
        return;
    }
    uint64_t elapsed = now > a->kernel_last_ns ? now - a->kernel_last_ns : 0;
    bool reset = went_back(last, table);
    // Since a reset its counts start from 0: all it holds is new.
    TransStat grew = table;
    uint64_t counted = 0;
    for (uint32_t i = 0; i < table.states; ++i) {
        if (!reset) {
            grew.time_ms[i] -= last.time_ms[i];
            grew.transitions_to[i] -= last.transitions_to[i];
        }
        // Guards the sum: a time past 2^64 ns is refused below all the same.
        uint64_t ms = grew.time_ms[i] < UINT64_MAX / NsPerMs / MaxFreqStates
                          ? grew.time_ms[i]
                          : UINT64_MAX / NsPerMs / MaxFreqStates;
        counted += ms * NsPerMs;
    }
    if (!reset)
        grew.total_transitions -= last.total_transitions;
    // Held against all the time the counters cover, so that figures a
    // little long at every reading cannot add up past the run.
    uint64_t covered = now - a->counter_from_ns;
    if (counted > covered + kernel_slack_ns(table.states) - a->counter_sum_ns) {
        refuse_kernel(a, TransStatLonger, now);
        return;
    }
    uint64_t slack = kernel_slack_ns(table.states);
    uint64_t hidden = elapsed > counted ? elapsed - counted : 0;
    if (!reset && hidden > slack + StampDelayNs) {
        refuse_kernel(a, TransStatShorter, now);
        return;
    }
    for (uint32_t i = 0; i < table.states; ++i) {
        int32_t s = find_state(a, table.freq_hz[i]);
        if (s < 0)
            continue;
        FreqState& f = a->state[s];
        f.kernel_ms += grew.time_ms[i];
        f.kernel_entries += grew.transitions_to[i];
        f.counter_ns += grew.time_ms[i] * NsPerMs;
        f.counter_entries += grew.transitions_to[i];
        a->counter_sum_ns += grew.time_ms[i] * NsPerMs;
    }
    a->kernel_transitions += grew.total_transitions;
    a->counter_transitions += grew.total_transitions;
    if (reset) {
        // The time from the reading before to the reset is counted nowhere.
        ++a->kernel_resets;
        a->kernel_hidden_ns += hidden;
    }
    catch_up(a, now);
    a->counter_until_ns = now;
    a->kernel_last = table;
    a->kernel_last_ns = now;
}

void note_limits(RunAccount* a, uint64_t now, bool min_read, uint32_t min_hz, bool max_read, uint32_t max_hz,
                 CapCause cause)
{
    if (a->stopped)
        return;
    close_cap_interval(a, now);
    a->capped = false;
    a->limits_read = min_read && max_read;
    if (min_read)
        a->min_limit_hz = min_hz;
    if (!max_read)
        return;
    a->max_limit_read = true;
    a->max_limit_hz = max_hz;
    a->capped = max_hz < a->top_hz;
    a->cap_cause = cause;
    if (a->capped && cause == CapCoolingDevice && (a->cooling_cap_hz == 0 || max_hz < a->cooling_cap_hz))
        a->cooling_cap_hz = max_hz;
}

void stop_account(RunAccount* a, uint64_t now)
{
    if (a->stopped)
        return;
    if (a->samples != 0) {
        a->end_ns = now > a->last_ns ? now : a->last_ns;
        if (a->last_state >= 0)
            a->state[a->last_state].sampled_ns += a->end_ns - a->last_ns;
        if (!a->kernel_counts)
            fill_counters(a, a->end_ns);
        close_cap_interval(a, a->end_ns);
    }
    a->stopped = true;
}

uint64_t sampled_ns(const RunAccount& a)
{
    return a.samples ? a.last_ns - a.first_ns : 0;
}

bool kernel_covers_run(const RunAccount& a, TransStatFallback* why)
{
    *why = a.kernel_started ? a.kernel : TransStatAbsent;
    if (*why != TransStatUsed)
        return false;
    if (a.kernel_hidden_ns > kernel_slack_ns(a.kernel_last.states)) {
        *why = TransStatTableChanged;
        return false;
    }
    return true;
}

CapCause main_cap_cause(const RunAccount& a)
{
    CapCause best = CapUnknown;
    uint64_t most = 0;
    bool tie = false;
    for (uint32_t c = 0; c < CapCauses; ++c) {
        if (a.capped_ns[c] > most) {
            most = a.capped_ns[c];
            best = static_cast<CapCause>(c);
            tie = false;
        } else if (a.capped_ns[c] == most && most != 0) {
            tie = true;
        }
    }
    return tie ? CapUnknown : best;
}

uint64_t capped_ns(const RunAccount& a)
{
    uint64_t sum = 0;
    for (uint64_t ns : a.capped_ns)
        sum += ns;
    return sum;
}
