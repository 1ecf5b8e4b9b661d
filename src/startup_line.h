// The line a run starts with on standard error: which GPU, how it was found, where its load comes from, what
// was switched. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

enum FoundBy : uint32_t {
    FoundByLayout,    // the vendor driver's fixed paths (misc device mali0)
    FoundByName,      // named with -d
    FoundByDiscovery, // the one Mali GPU among the devfreq devices
};

enum LoadFrom : uint32_t {
    LoadFromVendorNode, // the vendor driver's dvfs_utilization node
    LoadFromEvents,     // the devfreq core's traced load
    LoadFromNothing,
};

enum SettingsDone : uint32_t {
    SettingsSwitched,   // governor switched, both limits pinned
    SettingsKept,       // this run owns them, but the governor was not "performance"
    SettingsWatchOnly,  // -w
    SettingsOtherOwner, // another live monitor holds them
};

// What start-up found and did. A new clause gets a field here and a piece
// in format_startup_line, so the one line keeps growing in one place.
struct StartupFacts {
    const char* device;
    const char* driver; // empty: no driver bound, or none could be read
    FoundBy found_by;
    LoadFrom load;
    SettingsDone settings;
    const char* governor_before; // the governor found at start
    const char* governor_after;  // what the switch wrote
    uint32_t limit_hz;           // both limits, when switched
    bool capped;                 // another request holds the upper limit lower
    const char* thermal;         // heat and power found beside the GPU; null or empty: none
    // The driver's profiling switch as found and as this run turned it on
    // (-p); null: not turned on.
    const char* profiling_before;
    const char* profiling_after;
};

inline constexpr size_t StartupLineCapacity = 512;

// One line, newline included, cut to `size` bytes at most (always ended).
// Returns its length.
size_t format_startup_line(const StartupFacts& facts, char* out, size_t size);
