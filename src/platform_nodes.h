// Node table and platform detection: the only place that names the GPU's
// kernel nodes, and where the GPU is found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu_match.h"
#include "startup_line.h"

// 0 device-tree platform, 1 ACPI platform: the two compiled-in layouts,
// columns of the node table. 2: a GPU found under /sys/class/devfreq, or
// named with -d. 3: none.
extern uint32_t PF;

inline constexpr uint32_t PlatformDeviceTree = 0;
inline constexpr uint32_t PlatformAcpi = 1;
inline constexpr uint32_t PlatformFound = 2;
inline constexpr uint32_t PlatformUnknown = 3;

extern const char* const GovernorNode[2];
extern const char* const MaxFreqNode[2];
extern const char* const MinFreqNode[2];
extern const char* const AvailFreqNode[2];
extern const char* const ClkNode[2];
extern const char* const TransStatNode[2];
// The devfreq device's name, as its directories and the metrics call it.
extern const char* const DevfreqName[2];
extern const char* const UtilNode;
extern const char* const CoreNode;

inline constexpr size_t NodePathCapacity = 160;

// The GPU the run works on: its devfreq name and its nodes' paths, the
// node table's column for a compiled-in layout. `util` and `core` are
// empty where the GPU has no such node; nothing below the detection knows
// how the GPU was found.
struct GpuNodes {
    char name[DeviceNameCapacity];
    char governor[NodePathCapacity];
    char max_freq[NodePathCapacity];
    char min_freq[NodePathCapacity];
    char avail_freq[NodePathCapacity];
    char cur_freq[NodePathCapacity];
    char trans_stat[NodePathCapacity];
    char util[NodePathCapacity];
    char core[NodePathCapacity];
    // For the devfreq core's traced load: its polling interval, and the
    // time the GPU (the devfreq device's parent) spent runtime-suspended.
    char polling_interval[NodePathCapacity];
    char rest_time[NodePathCapacity];
    // The bound driver's name (empty: none), and how the GPU was found:
    // what the start-up line tells the user.
    char driver[64];
    FoundBy found_by;
};
extern GpuNodes Gpu;

// Tests only for the existence of the two governor paths, device tree first.
int32_t get_platform();

// Finds the GPU and fills PF and Gpu: the devfreq device `requested` names
// when given, else a compiled-in layout, else the one Mali GPU among the
// devfreq devices. On a failure prints what is wrong ("error: ...") and
// returns false.
bool find_gpu(const char* requested);
// Fills Gpu with the devfreq device NAME's own nodes (PlatformFound), or
// with the node table's column for a compiled-in layout.
void route_found_device(const char* name);
void route_compiled_layout(uint32_t platform);
// True when /sys/class/devfreq has an entry NAME, and NAME is a plain name.
bool devfreq_device_exists(const char* name);
