// Node table and platform detection: the only place that names the GPU's
// kernel nodes.
#pragma once

#include <cstdint>

// 0 device-tree platform, 1 ACPI platform, 2 unknown. Selects the column of
// the node table; 2 never indexes it.
extern uint32_t PF;

inline constexpr uint32_t PlatformDeviceTree = 0;
inline constexpr uint32_t PlatformAcpi = 1;
inline constexpr uint32_t PlatformUnknown = 2;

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

// Tests only for the existence of the two governor paths, device tree first.
int32_t get_platform();
