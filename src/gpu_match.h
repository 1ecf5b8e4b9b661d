// What makes a devfreq device a Mali GPU, told from what sysfs says it is: pure.
#pragma once

#include <cstddef>

// The longest devfreq device name taken: room for any name a kernel gives
// a GPU, with its path under /sys/class/devfreq in a fixed buffer.
inline constexpr size_t DeviceNameCapacity = 101;

// A name that can only be an entry of /sys/class/devfreq: not empty, no
// '/', not "." or "..", no control characters, and short enough to keep.
// Anything else would make a path other than the device's.
bool is_plain_device_name(const char* name);
// The Mali GPUs' kernel drivers: the vendor's and the two mainline ones.
bool is_mali_driver(const char* driver);
// True when a device tree node's `compatible` property (`len` bytes of
// NUL-separated strings) names a Mali GPU: "arm,mali-*", "arm,malit*" or a
// vendor's "*-mali".
bool names_mali_gpu(const char* compatible, size_t len);
