#include "platform_nodes.h"

#include <unistd.h>

uint32_t PF = PlatformUnknown;

// Three routes reach the same devfreq device: the governor through the GPU
// driver's misc device, the limits and the frequency list through the
// platform device, the current frequency through the devfreq class.
const char* const GovernorNode[2] = {
    "/sys/class/misc/mali0/device/devfreq/15000000.gpu/governor",
    "/sys/class/misc/mali0/device/devfreq/QTRV5000:00/governor",
};
const char* const MaxFreqNode[2] = {
    "/sys/devices/platform/soc@0/15000000.gpu/devfreq/15000000.gpu/max_freq",
    "/sys/devices/platform/QTRV5000:00/devfreq/QTRV5000:00/max_freq",
};
const char* const MinFreqNode[2] = {
    "/sys/devices/platform/soc@0/15000000.gpu/devfreq/15000000.gpu/min_freq",
    "/sys/devices/platform/QTRV5000:00/devfreq/QTRV5000:00/min_freq",
};
const char* const AvailFreqNode[2] = {
    "/sys/devices/platform/soc@0/15000000.gpu/devfreq/15000000.gpu/available_frequencies",
    "/sys/devices/platform/QTRV5000:00/devfreq/QTRV5000:00/available_frequencies",
};
const char* const ClkNode[2] = {
    "/sys/class/devfreq/15000000.gpu/cur_freq",
    "/sys/class/devfreq/QTRV5000:00/cur_freq",
};
// The kernel's own count of the time at each frequency.
const char* const TransStatNode[2] = {
    "/sys/class/devfreq/15000000.gpu/trans_stat",
    "/sys/class/devfreq/QTRV5000:00/trans_stat",
};
const char* const DevfreqName[2] = {"15000000.gpu", "QTRV5000:00"};
const char* const UtilNode = "/sys/kernel/debug/mali0/dvfs_utilization";
const char* const CoreNode = "/sys/class/misc/mali0/device/core_mask";

int32_t get_platform()
{
    // F_OK only: a governor node the user may not open still names the
    // platform; whoever opens it later copes with the refusal.
    if (access(GovernorNode[PlatformDeviceTree], F_OK) == 0)
        return PlatformDeviceTree;
    if (access(GovernorNode[PlatformAcpi], F_OK) == 0)
        return PlatformAcpi;
    return PlatformUnknown;
}
