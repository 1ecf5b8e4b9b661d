// The devfreq core's traced load by the tick: its events' sums, the GPU's rest, figures that lapse. Pure.
#pragma once

#include <cstdint>

// What one tick read: the devfreq_monitor histogram's running sums (in the
// driver's unit, which simple_ondemand divides by 128 past 2^24) and the
// GPU's cumulative runtime_suspended_time in ms. A part not read leaves its
// last value standing as the base of the next difference.
struct TracedReading {
    bool sums_read;
    uint64_t busy_sum, total_sum;
    bool rest_read;
    uint64_t rested_ms;
};

struct TracedLoad {
    uint64_t read_ns;             // when the last reading was taken
    uint64_t busy_sum, total_sum; // the last sums read
    bool rest_known;
    uint64_t rested_ms; // the last rest read
    // The devfreq device's polling_interval; 0: it does not poll.
    uint64_t polling_ms;
    // The figures the last new events or rest gave, and when they came.
    bool have_figures;
    uint64_t figures_ns;
    uint32_t busy_time, idle_time;
};

// A polling interval past which an event counts as overdue: an event may
// come a whole interval late and still be on time.
inline constexpr uint64_t LateAfterIntervals = 3;
// Where the interval cannot be read: the common one of GPU drivers.
inline constexpr uint64_t UnknownPollingMs = 100;

// Starts counting from `base`, the reading taken at `now_ns` when the trace
// started: no figures until an event or a rest comes.
void start_traced_load(TracedLoad* load, const TracedReading& base, uint64_t polling_ms, uint64_t now_ns);

// Takes one tick's reading at `now_ns`; true when it gave new figures:
// events came, or the GPU rested, since the last reading.
bool take_traced_reading(TracedLoad* load, const TracedReading& reading, uint64_t now_ns);

// Whether the last figures still stand at `now_ns`, for a tick that gave
// none: the next event is not overdue yet.
bool traced_figures_stand(const TracedLoad& load, uint64_t now_ns);
