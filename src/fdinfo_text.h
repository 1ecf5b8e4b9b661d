// A DRM file's fdinfo text: its driver, client and busy time and memory. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

// The engines a client reports busy time on: panfrost has two, panthor one.
inline constexpr uint32_t MaxFdInfoEngines = 4;
inline constexpr size_t EngineNameCapacity = 24;

struct FdInfo {
    char driver[16];
    uint64_t client_id;
    // drm-engine-<name>: N ns, in the order the text lists them; their sum
    // is the client's busy time. None while the driver's profiling is off.
    uint32_t engines;
    char engine_name[MaxFdInfoEngines][EngineNameCapacity];
    uint64_t engine_ns[MaxFdInfoEngines];
    uint64_t busy_ns;
    // Resident memory over every region (drm-resident-<region>) and the
    // driver's own objects for the client (panthor-resident-memory).
    bool resident_known;
    uint64_t resident_bytes;
};

enum FdInfoStatus : uint32_t {
    FdInfoClient,  // a DRM client, every figure it shows read
    FdInfoNotDrm,  // no DRM keys at all: some other file
    FdInfoGarbled, // empty, cut short, or a key whose value is not a number
};

// Reads `text` (`len` bytes, no terminator needed). Lines that are not the
// keys above are passed over; a text that does not end with a newline was
// cut short, and a DRM file without its client id tells nothing to count.
FdInfoStatus parse_fdinfo(const char* text, size_t len, FdInfo* info);

// "123 KiB" and its like: a decimal number with an optional unit (none,
// KiB, MiB, GiB) as bytes. False for anything else.
bool parse_memory_value(const char* text, size_t len, uint64_t* bytes);

// The DRM core's debugfs `clients` list (a header, then a line per open
// file: the command right-aligned in 20 columns, then its pid): the pids,
// at most `max`, in the list's order. Returns how many.
size_t parse_drm_clients(const char* text, size_t len, int32_t* pids, size_t max);
