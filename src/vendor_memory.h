// The vendor driver's per-context GPU memory (debugfs mali0/gpu_memory): its clients where it has no DRM fdinfo. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char GpuMemoryNode[] = "/sys/kernel/debug/mali0/gpu_memory";
// The driver counts GPU pages of 4 KiB, whatever the CPU's page size.
inline constexpr uint64_t GpuPageBytes = 4096;

struct VendorContext {
    uint64_t id;      // the context's hashed address, as the line shows it; where
                      // it is hidden, its process and place (top bit set)
    uint64_t pages;   // in use
    int32_t pid;      // the process that made it
    char comm[17];    // its name where the line gives one, else empty
};

// The contexts listed under the device's line: "  kctx-0x<hex> <pages>
// <pid> [more numbers] [name]". Returns how many, at most `max`; lines of
// another form are passed over, and a last line cut short is left out.
size_t parse_gpu_memory(const char* text, size_t len, VendorContext* contexts, size_t max);
