#include "sample_source.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "devfreq_events.h"
#include "freq_policy.h"
#include "guardian.h"
#include "node_text.h"
#include "ownership.h"
#include "platform_nodes.h"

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

// The histogram's sums at the last reading, and whether a difference has
// been taken yet.
uint64_t LastBusySum = 0;
uint64_t LastTotalSum = 0;
bool HaveLoad = false;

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

// The devfreq core's busy and total time since the last reading, from the
// histogram's running sums. The event comes once per polling interval,
// whatever the tick: a tick without a new one repeats the last interval's
// figures, which are still the latest the kernel has.
uint32_t read_traced_load()
{
    uint64_t busy = 0;
    uint64_t total = 0;
    if (!read_hist_sums(Gpu.name, &busy, &total))
        return 0;
    if (total > LastTotalSum && busy >= LastBusySum && busy - LastBusySum <= total - LastTotalSum) {
        uint64_t d_busy = busy - LastBusySum;
        uint64_t d_total = total - LastTotalSum;
        // A tick that came late covers several intervals: the ratio is
        // what counts, in 32 bits.
        while (d_total > UINT32_MAX) {
            d_busy >>= 1;
            d_total >>= 1;
        }
        BusyTime = static_cast<uint32_t>(d_busy);
        IdleTime = static_cast<uint32_t>(d_total - d_busy);
        HaveLoad = true;
    }
    // Sums that went back (the histogram cleared) start the count again.
    LastBusySum = busy;
    LastTotalSum = total;
    return HaveLoad ? UtilFields : 0;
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
            HaveLoad = false;
            Absent &= ~UtilFields;
            if (!polls)
                printf("No utilisation figures while the GPU's governor does not poll: the devfreq core's "
                       "load shows once it does.\n");
            return;
        }
    }
    printf("No utilisation figures: the GPU has no dvfs_utilization node, and %s.\n", why);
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
    if (fd_events >= 0)
        stop_devfreq_events(Gpu.name);
}

Sample read_sample()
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
        read = read_traced_load();
    read |= FreqRead[match_freq(read_node(fd_clk), &CurFreq)];
    if (fd_core >= 0)
        read |= MasksRead[match_core_masks(read_node(fd_core), CoreMasks)];
    return {BusyTime, IdleTime, CurFreq, CoreMasks[2], CoreMasks[3], read, Absent};
}
