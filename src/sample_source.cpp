#include "sample_source.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "node_text.h"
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

int open_sampling_node(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        printf("Failed to open %s\n", path);
    return fd;
}

// pread at offset 0 is the rewind and the read in one call; sysfs and
// debugfs hand out fresh text for every read from the start.
const char* read_node(int fd)
{
    ssize_t n = pread(fd, ReadBuf, sizeof ReadBuf - 1, 0);
    if (n < 0)
        n = 0;
    ReadBuf[n] = '\0';
    return ReadBuf;
}

} // namespace

bool open_sampling_nodes()
{
    fd_util = open_sampling_node(UtilNode);
    if (fd_util >= 0)
        fd_clk = open_sampling_node(ClkNode[PF]);
    if (fd_clk >= 0)
        fd_core = open_sampling_node(CoreNode);
    if (fd_core >= 0)
        return true;
    close_sampling_nodes();
    return false;
}

void close_sampling_nodes()
{
    if (fd_util >= 0)
        close(fd_util);
    if (fd_clk >= 0)
        close(fd_clk);
    if (fd_core >= 0)
        close(fd_core);
}

Sample read_sample()
{
    // Each match stores its values in order and counts them: the count
    // says which of them this tick gave.
    static constexpr uint32_t UtilRead[] = {0, ReadBusyTime, ReadBusyTime | ReadIdleTime};
    static constexpr uint32_t FreqRead[] = {0, ReadCurFreq};
    static constexpr uint32_t MasksRead[] = {0, 0, 0, ReadInUseMask, ReadInUseMask | ReadAvailableMask};
    int util = match_util(read_node(fd_util), &BusyTime, &IdleTime);
    int freq = match_freq(read_node(fd_clk), &CurFreq);
    int masks = match_core_masks(read_node(fd_core), CoreMasks);
    uint32_t read = UtilRead[util] | FreqRead[freq] | MasksRead[masks];
    return {BusyTime, IdleTime, CurFreq, CoreMasks[2], CoreMasks[3], read};
}
