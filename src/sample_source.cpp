#include "sample_source.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "devfreq_events.h"
#include "freq_policy.h"
#include "guardian.h"
#include "node_text.h"
#include "ownership.h"
#include "platform_nodes.h"
#include "schedule.h"
#include "traced_load.h"

int32_t fd_util = -1;
int32_t fd_clk = -1;
int32_t fd_core = -1;

namespace {

char ReadBuf[256];
uint32_t BusyTime = 0;
uint32_t IdleTime = 0;
uint32_t CurFreq = 0;
uint32_t CoreMasks[4] = {}; // debug, desired, in use, available
// The figures this GPU has no source for, as SampleField bits.
uint32_t Absent = 0;

// The traced load's count, and the GPU's rest and polling interval, held
// open from the trace's start.
TracedLoad Traced;
int32_t fd_rest = -1;
int32_t fd_polling = -1;
// A late event has the interval read again, at most once a second: it may
// have been changed, or set to 0 to stop the polls.
uint64_t PollingReadNs = 0;
// So do new figures, at most once a second: an interval made shorter
// meanwhile has the figures lapse at its own pace, not the old one's.
uint64_t PollingCheckedNs = 0;
constexpr uint64_t PollingRecheckNs = 1000 * NsPerMs;
// The utilisation figures there is no value for this tick, as SampleField bits.
uint32_t NoValue = 0;

constexpr uint32_t UtilFields = ReadBusyTime | ReadIdleTime;

int open_sampling_node(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        printf("Failed to open %s\n", path);
    return fd;
}

// pread at offset 0 is the rewind and the read in one call; sysfs, debugfs
// and tracefs hand out fresh text for every read from the start.
const char* read_node(int fd, char* buf, size_t size)
{
    ssize_t n = pread(fd, buf, size - 1, 0);
    if (n < 0)
        n = 0;
    buf[n] = '\0';
    return buf;
}

const char* read_node(int fd)
{
    return read_node(fd, ReadBuf, sizeof ReadBuf);
}

uint64_t read_polling_ms()
{
    uint64_t ms = UnknownPollingMs;
    if (fd_polling >= 0)
        match_count(read_node(fd_polling), &ms);
    return ms;
}

TracedReading read_traced_nodes()
{
    TracedReading r = {};
    r.sums_read = read_hist_sums(Gpu.name, &r.busy_sum, &r.total_sum);
    // runtime_suspended_time is brought up to date by every read: one file
    // tells whether the GPU rested in the tick and for how long.
    r.rest_read = fd_rest >= 0 && match_count(read_node(fd_rest), &r.rested_ms);
    return r;
}

// The devfreq core's busy and idle time since the last reading, the GPU's
// rest counted as idle time; none once the events have stopped coming
// while the GPU does not rest (traced_load.cpp has the rule).
uint32_t read_traced_load(uint64_t now_ns)
{
    bool fresh = take_traced_reading(&Traced, read_traced_nodes(), now_ns);
    if (fresh && now_ns - PollingCheckedNs >= PollingRecheckNs) {
        PollingCheckedNs = now_ns;
        Traced.polling_ms = read_polling_ms();
    }
    if (!fresh && !traced_figures_stand(Traced, now_ns)) {
        if (Traced.have_figures && now_ns - PollingReadNs >= PollingRecheckNs) {
            PollingReadNs = now_ns;
            Traced.polling_ms = read_polling_ms();
        }
        if (!traced_figures_stand(Traced, now_ns)) {
            // Never the last figures again: no value, as before the first event.
            Traced.have_figures = false;
            BusyTime = IdleTime = 0;
            NoValue = UtilFields;
            return 0;
        }
    }
    BusyTime = Traced.busy_time;
    IdleTime = Traced.idle_time;
    NoValue = 0;
    return UtilFields;
}

// Where the count starts: the sums as the trace begins. Until the first
// event, or a rest, there is no figure.
void start_traced_count()
{
    if (Gpu.polling_interval[0])
        fd_polling = open(Gpu.polling_interval, O_RDONLY | O_CLOEXEC);
    if (Gpu.rest_time[0])
        fd_rest = open(Gpu.rest_time, O_RDONLY | O_CLOEXEC);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_ns = static_cast<uint64_t>(now.tv_sec) * 1000 * NsPerMs + static_cast<uint64_t>(now.tv_nsec);
    start_traced_load(&Traced, read_traced_nodes(), read_polling_ms(), now_ns);
    PollingCheckedNs = now_ns;
    BusyTime = IdleTime = 0;
    NoValue = UtilFields;
}

// The governor the switch sets is the one that polls; its text is ended as
// the snapshot ends a setting's.
bool governor_polls()
{
    char text[SavedTextSize];
    int fd = open(Gpu.governor, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    end_saved_text(text, read(fd, text, sizeof text - 1));
    close(fd);
    return strcmp(text, SwitchGovernor) == 0;
}

} // namespace

bool open_sampling_nodes()
{
    // A GPU without a node has nothing there to open: its figures are
    // absent, not failed.
    Absent = (Gpu.util[0] ? 0 : UtilFields) | (Gpu.core[0] ? 0 : CoreFields);
    bool opened = true;
    if (Gpu.util[0])
        opened = (fd_util = open_sampling_node(Gpu.util)) >= 0;
    if (opened)
        opened = (fd_clk = open_sampling_node(Gpu.cur_freq)) >= 0;
    if (opened && Gpu.core[0])
        opened = (fd_core = open_sampling_node(Gpu.core)) >= 0;
    if (opened)
        return true;
    close_sampling_nodes();
    return false;
}

void start_load_source()
{
    if (Gpu.util[0])
        return;
    const char* why = nullptr;
    bool polls = governor_polls();
    // An owner's governor stays as it left it for the whole run; under any
    // other monitor the governor may change, and the events come once it
    // polls: such a monitor traces all the same.
    if (owns_settings() && !polls)
        why = "its governor does not poll";
    else if (!tracefs_there())
        why = "tracefs is not there";
    else {
        // The instance is left on the board should this monitor die: a
        // guardian takes it away then, even where no setting was switched.
        guard_run();
        if (!start_devfreq_events(Gpu.name))
            why = "tracefs refused the devfreq core's trace";
        else {
            start_traced_count();
            Absent &= ~UtilFields;
            // The rest is read whatever the governor: a resting GPU reads
            // idle even before the first event.
            if (!polls)
                printf("While the GPU's governor does not poll, its load shows only as 0 %% while it rests: "
                       "the devfreq core's load shows once the governor polls.\n");
            return;
        }
    }
    printf("No utilisation figures: the GPU has no dvfs_utilization node, and %s.\n", why);
}

LoadFrom load_source()
{
    if (fd_util >= 0)
        return LoadFromVendorNode;
    return fd_events >= 0 ? LoadFromEvents : LoadFromNothing;
}

void close_sampling_nodes()
{
    if (fd_util >= 0)
        close(fd_util);
    if (fd_clk >= 0)
        close(fd_clk);
    if (fd_core >= 0)
        close(fd_core);
    fd_util = fd_clk = fd_core = -1;
    if (fd_rest >= 0)
        close(fd_rest);
    if (fd_polling >= 0)
        close(fd_polling);
    fd_rest = fd_polling = -1;
    if (fd_events >= 0)
        stop_devfreq_events(Gpu.name);
}

Sample read_sample(uint64_t now_ns)
{
    // Each match stores its values in order and counts them: the count
    // says which of them this tick gave.
    static constexpr uint32_t UtilRead[] = {0, ReadBusyTime, ReadBusyTime | ReadIdleTime};
    static constexpr uint32_t FreqRead[] = {0, ReadCurFreq};
    static constexpr uint32_t MasksRead[] = {0, 0, 0, ReadInUseMask, ReadInUseMask | ReadAvailableMask};
    uint32_t read = 0;
    if (fd_util >= 0)
        read = UtilRead[match_util(read_node(fd_util), &BusyTime, &IdleTime)];
    else if (fd_events >= 0)
        read = read_traced_load(now_ns);
    read |= FreqRead[match_freq(read_node(fd_clk), &CurFreq)];
    if (fd_core >= 0)
        read |= MasksRead[match_core_masks(read_node(fd_core), CoreMasks)];
    return {BusyTime, IdleTime, CurFreq, CoreMasks[2], CoreMasks[3], read, Absent, NoValue};
}
