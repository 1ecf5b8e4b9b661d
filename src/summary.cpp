#include "summary.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "node_text.h"
#include "platform_nodes.h"
#include "shutdown_signals.h"
#include "summary_format.h"
#include "trans_stat.h"
#include "util_histogram.h"

namespace {

constexpr uint64_t NsPerSecond = 1000000000;
// The upper limit costs a system call to read: once a second keeps the
// ordinary tick at its calls, and a cap (a thermal request lasts seconds)
// is still timed to within a second.
constexpr uint64_t LimitCheckNs = NsPerSecond;
// The summary goes out after the settings are back; a stopped terminal
// may hold it this long at most.
constexpr uint64_t SummaryWriteBoundNs = 500 * 1000000ull;

SummaryFormat Format = SummaryText;
bool Started = false;

// trans_stat: one page at most, the kernel refuses anything longer.
char TransStatText[4096];
TransStat StartTable;
TransStatFallback StartStatus = TransStatAbsent;
TransStatFallback EndStatus = TransStatAbsent;
TransStat Delta;

// The samples' own account: the time from each sample to the next at the
// frequency it read, and the changes between them.
uint32_t States = 0;
uint64_t StateHz[MaxFreqStates];
uint64_t StateNs[MaxFreqStates];
uint64_t StateEntries[MaxFreqStates];
int32_t LastState = -1;
uint32_t LastHz = 0;
uint64_t TopHz = 0;

UtilTally Util;
uint64_t Samples = 0;
uint64_t Skipped = 0;
uint64_t FirstNs = 0;
uint64_t LastNs = 0;
uint64_t EndNs = 0;

int32_t fd_max_freq = -1;
uint64_t NextLimitCheckNs = 0;
uint64_t LastLimitCheckNs = 0;
bool LimitRead = false;
bool LastCapped = false;
uint64_t CappedNs = 0;

uint64_t monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * NsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

// Opened and read anew each time: it is read twice a run.
TransStatFallback read_trans_stat(TransStat* table)
{
    int fd = open(Gpu.trans_stat, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return TransStatAbsent;
    ssize_t n = read(fd, TransStatText, sizeof TransStatText - 1);
    close(fd);
    // A full buffer may be a table cut short.
    if (n < 0 || static_cast<size_t>(n) >= sizeof TransStatText - 1)
        return TransStatReadFailed;
    TransStatText[n] = '\0';
    switch (parse_trans_stat(TransStatText, table)) {
    case TransStatTable:
        return TransStatUsed;
    case TransStatNotSupported:
        return TransStatNoTable;
    case TransStatUnreadable:
        break;
    }
    return TransStatReadFailed;
}

// The list the samples are counted against: trans_stat's rows when it has
// them, else available_frequencies, so that a frequency never reached is
// listed too.
void list_frequencies()
{
    if (StartStatus == TransStatUsed) {
        States = StartTable.states;
        for (uint32_t i = 0; i < States; ++i)
            StateHz[i] = StartTable.freq_hz[i];
    } else {
        char text[256];
        int fd = open(Gpu.avail_freq, O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            close(fd);
        text[n > 0 ? n : 0] = '\0';
        States = parse_frequency_list(text, StateHz, MaxFreqStates);
    }
    for (uint32_t i = 0; i < States; ++i)
        if (StateHz[i] > TopHz)
            TopHz = StateHz[i];
}

// A frequency the list lacks gets a row while there is room; past 32 its
// time is not listed.
int32_t find_state(uint32_t hz)
{
    for (uint32_t i = 0; i < States; ++i)
        if (StateHz[i] == hz)
            return static_cast<int32_t>(i);
    if (States == MaxFreqStates)
        return -1;
    StateHz[States] = hz;
    StateNs[States] = 0;
    StateEntries[States] = 0;
    return static_cast<int32_t>(States++);
}

void check_limit(uint64_t now)
{
    if (LastCapped)
        CappedNs += now - LastLimitCheckNs;
    LastLimitCheckNs = now;
    NextLimitCheckNs = now + LimitCheckNs;
    char text[32];
    ssize_t n = pread(fd_max_freq, text, sizeof text - 1, 0);
    LastCapped = false;
    if (n <= 0)
        return;
    text[n] = '\0';
    uint32_t limit = 0;
    if (match_freq(text, &limit) != 1)
        return;
    LimitRead = true;
    LastCapped = limit < TopHz;
}

bool start_summary()
{
    Started = true;
    StartStatus = read_trans_stat(&StartTable);
    list_frequencies();
    fd_max_freq = open(Gpu.max_freq, O_RDONLY | O_CLOEXEC);
    return true;
}

bool take_summary(const Tick& tick)
{
    uint64_t now = tick.mono_ns;
    uint32_t hz = tick.sample.cur_freq;
    if (Samples == 0) {
        FirstNs = now;
        LastState = find_state(hz);
    } else {
        if (LastState >= 0)
            StateNs[LastState] += now - LastNs;
        if (hz != LastHz) {
            LastState = find_state(hz);
            if (LastState >= 0)
                ++StateEntries[LastState];
        }
    }
    LastHz = hz;
    LastNs = now;
    ++Samples;
    Skipped += tick.slots_skipped;
    tally_util(&Util, tick.sample, tick.row, TopHz);
    if (fd_max_freq >= 0 && now >= NextLimitCheckNs)
        check_limit(now);
    return true;
}

// Before the settings go back: putting the governor back moves the
// frequency, and that is not the run's.
void stop_summary()
{
    if (!Started)
        return;
    EndNs = monotonic_now();
    if (Samples != 0 && LastState >= 0)
        StateNs[LastState] += EndNs - LastNs;
    if (LastCapped)
        CappedNs += EndNs - LastLimitCheckNs;
    if (fd_max_freq >= 0)
        close(fd_max_freq);
    if (StartStatus != TransStatUsed)
        return;
    TransStat end;
    EndStatus = read_trans_stat(&end);
    if (EndStatus == TransStatUsed && !subtract_trans_stat(StartTable, end, &Delta))
        EndStatus = TransStatTableChanged;
}

SummaryReport Report;
char SummaryText[SummaryCapacity];

void build_report(SummaryReport* r)
{
    r->length_ns = Samples ? EndNs - FirstNs : 0;
    r->samples = Samples;
    r->slots_skipped = Skipped;
    report_util(Util, r);
    r->top_hz = TopHz;
    r->limit_read = LimitRead;
    r->capped_ns = CappedNs;
    TransStatFallback why = StartStatus != TransStatUsed ? StartStatus : EndStatus;
    if (why == TransStatUsed) {
        r->source = FromTransStat;
        r->fallback = TransStatUsed;
        take_trans_stat_rows(Delta, r);
        return;
    }
    r->source = FromSamples;
    r->fallback = why;
    r->states = States;
    r->transitions = 0;
    for (uint32_t i = 0; i < States; ++i) {
        r->rows[i] = {StateHz[i], (StateNs[i] + 500000) / 1000000, StateEntries[i]};
        r->transitions += StateEntries[i];
    }
    sort_freq_rows(r);
}

// After the live line has ended: the summary on its own lines.
void finish_summary()
{
    if (!Started)
        return;
    build_report(&Report);
    size_t len = Format == SummaryJson ? format_summary_json(Report, SummaryText, sizeof SummaryText)
                                       : format_summary_text(Report, SummaryText, sizeof SummaryText);
    write_bounded(STDERR_FILENO, SummaryText, len, SummaryWriteBoundNs);
}

constexpr Sink Summary = {false, start_summary, take_summary, stop_summary, finish_summary};

} // namespace

const Sink* open_summary(SummaryFormat format)
{
    Format = format;
    return &Summary;
}
