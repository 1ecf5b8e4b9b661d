#include "account_feed.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "node_text.h"
#include "ownership.h"
#include "platform_nodes.h"
#include "schedule.h"
#include "thermal_nodes.h"

namespace {

// A limit costs a system call to read: once a second keeps the ordinary
// tick at its calls, and a cap (a thermal request lasts seconds) is still
// timed to within a second.
constexpr uint64_t CheckEveryNs = 1000 * NsPerMs;

RunAccount Account;
bool TableEachSecond = false;
bool LowerLimit = false;
bool Started = false;
CapCause Cause = CapUnknown;

int32_t fd_trans_stat = -1;
int32_t fd_max_freq = -1;
int32_t fd_min_freq = -1;
uint64_t NextCheckNs = 0;

// trans_stat: one page at most, the kernel refuses anything longer.
char TransStatText[4096];

uint64_t monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

TransStatFallback read_trans_stat(TransStat* table)
{
    if (fd_trans_stat < 0)
        return TransStatAbsent;
    ssize_t n = pread(fd_trans_stat, TransStatText, sizeof TransStatText - 1, 0);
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

// Stamped once read: the kernel counts up to the moment of its read, and a
// read that waited on a busy machine must not look like time it made up.
// Returns the stamp.
uint64_t note_table()
{
    TransStat table;
    TransStatFallback status = read_trans_stat(&table);
    uint64_t now = monotonic_now();
    note_trans_stat(&Account, status, table, now);
    return now;
}

bool read_limit(int32_t fd, uint32_t* hz)
{
    if (fd < 0)
        return false;
    char text[32];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return match_freq(text, hz) == 1;
}

void close_node(int32_t* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void check_limits(uint64_t now)
{
    uint32_t min_hz = 0, max_hz = 0;
    bool min_read = read_limit(fd_min_freq, &min_hz);
    bool max_read = read_limit(fd_max_freq, &max_hz);
    // The thermal read that this second allows, with the limit just read:
    // a cap whose cooling device is in a state >= 1 is the cooling device's.
    check_thermal(now, max_read, max_hz, Account.top_hz);
    CapCause cause = Thermal.has_state && Thermal.state >= 1 ? CapCoolingDevice : Cause;
    note_limits(&Account, now, min_read, min_hz, max_read, max_hz, cause);
}

bool start_feed()
{
    Started = true;
    fd_trans_stat = open(Gpu.trans_stat, O_RDONLY | O_CLOEXEC);
    TransStat table;
    TransStatFallback status = read_trans_stat(&table);
    // The list the samples are counted against: trans_stat's rows when it
    // has them, else available_frequencies, so that a frequency never
    // reached is listed too.
    uint64_t hz[MaxFreqStates];
    uint32_t count = 0;
    if (status == TransStatUsed) {
        list_table_frequencies(table, hz, &count);
    } else {
        // 32 frequencies of ten digits each, and room to spare.
        char text[1024];
        int fd = open(Gpu.avail_freq, O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            close(fd);
        text[n > 0 ? n : 0] = '\0';
        count = parse_frequency_list(text, hz, MaxFreqStates);
    }
    start_account(&Account, hz, count);
    // The busy seconds are the metrics' alone.
    Account.busy_counted = LowerLimit;
    note_trans_stat(&Account, status, table, monotonic_now());
    if (status != TransStatUsed)
        close_node(&fd_trans_stat);
    fd_max_freq = open(Gpu.max_freq, O_RDONLY | O_CLOEXEC);
    if (LowerLimit)
        fd_min_freq = open(Gpu.min_freq, O_RDONLY | O_CLOEXEC);
    Cause = cap_seen_at_switch() ? CapAnotherRequest : CapUnknown;
    return true;
}

// Out of line: the ordinary tick then saves no registers for it.
[[gnu::noinline]] void check_nodes(uint64_t now)
{
    NextCheckNs = now + CheckEveryNs;
    check_limits(now);
    if (TableEachSecond && Account.kernel == TransStatUsed)
        note_table();
}

bool take_feed(const Tick& tick)
{
    count_tick(&Account, tick);
    count_temp_time(tick.mono_ns);
    constexpr uint32_t EnergyInputs = InstantUtilInputs | ReadCurFreq;
    count_energy(tick.mono_ns, tick.sample.cur_freq, (tick.sample.read & EnergyInputs) == EnergyInputs,
                 tick.row.instant_util);
    if (tick.mono_ns >= NextCheckNs)
        check_nodes(tick.mono_ns);
    return true;
}

// Before the settings go back: putting the governor back moves the
// frequency, and that is not the run's.
void stop_feed()
{
    if (!Started || Account.stopped)
        return;
    uint64_t end = Account.kernel == TransStatUsed ? note_table() : monotonic_now();
    stop_account(&Account, end);
    close_node(&fd_trans_stat);
    close_node(&fd_max_freq);
    close_node(&fd_min_freq);
}

void finish_feed() {}

constexpr Sink Feed = {false, start_feed, take_feed, stop_feed, finish_feed};

} // namespace

const Sink* open_account_feed(bool table_each_second, bool lower_limit)
{
    TableEachSecond = table_each_second;
    LowerLimit = lower_limit;
    return &Feed;
}

const RunAccount& get_account()
{
    return Account;
}
