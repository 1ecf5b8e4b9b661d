// The GPU's heat and power as sysfs and debugfs tell them: matching thermal and energy-model texts, and their
// arithmetic. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

// What the thermal reads last gave: absent where the GPU has no such node
// or its read failed.
struct ThermalNow {
    bool has_temp;
    bool has_state;
    int32_t temp_mc;
    uint32_t state;
};

// A cooling device's `type` text names the devfreq device it cools:
// "devfreq-NAME" (a trailing newline allowed).
bool names_devfreq_cooling(const char* type, const char* name);
// Kernels before 5.13 number their devfreq cooling devices instead,
// "thermal-devfreq-N": which device is told by the `device` link.
bool is_numbered_devfreq_cooling(const char* type);
// A zone of the GPU's own by its type: "gpu-thermal", or "gpuN-thermal"
// for a GPU of several (N decimal). Never another device's zone.
bool is_gpu_zone_type(const char* type);
// A trip point's type "passive" (as trip_point_N_type shows it).
bool is_passive_trip(const char* type);
// A temperature in millidegrees Celsius, as `temp` and trip_point_N_temp
// print it ("45123\n", "-5000\n"): false for anything else.
bool match_millidegrees(const char* text, int32_t* millidegrees);
// A decimal count ("3\n", as cur_state prints it): false for anything else.
bool match_state(const char* text, uint32_t* state);

// "45.1": millidegrees to degrees with one decimal, rounded half away from
// zero; no terminator. Returns the length (at most 13).
inline constexpr size_t TempTextCapacity = 16;
size_t format_temp_c(int32_t millidegrees, char* out);
// The same figure as a number, for texts printed with "%.1f": a plain
// division would print 45050 as 45.0 where the records say 45.1.
double rounded_temp_c(int32_t millidegrees);

// The energy model: each performance state's frequency in kHz and power in
// µW, ascending by frequency.
inline constexpr uint32_t MaxPowerStates = 32;
struct EnergyModel {
    uint32_t states;
    uint64_t khz[MaxPowerStates];
    uint64_t microwatts[MaxPowerStates];
};
// Adds a state in its place; a full model or a repeated frequency is
// left as it is. False when it was not added.
bool add_power_state(EnergyModel* model, uint64_t khz, uint64_t microwatts);
// The power at `hz`: its own state's (the one of its whole kHz), else the
// lowest state above it (the operating point the kernel rounds a request up
// to), else the top one.
// 0 for a model without states.
uint64_t power_at(const EnergyModel& model, uint64_t hz);
// Joules of an interval at `microwatts` while the GPU was busy
// `busy_pct` percent of it: the kernel's own power model.
double interval_joules(uint64_t interval_ns, uint64_t microwatts, double busy_pct);

// What the run's thermal reads gave, tallied for the summary and metrics.
struct ThermalTally {
    uint64_t temp_reads;
    double temp_sum_c;
    int32_t temp_max_mc;
    // The temperature held between reads, times how long it held: reads
    // come half as often while the cap is below the top, so a plain mean
    // of them would lean to the cool part of a run.
    double temp_c_ns;
    uint64_t temp_ns;
    double energy_j;
    uint64_t energy_ns; // the time the estimate covers
};
void tally_temp(ThermalTally* tally, int32_t millidegrees);
void tally_energy(ThermalTally* tally, uint64_t interval_ns, double joules);
void tally_temp_time(ThermalTally* tally, int32_t millidegrees, uint64_t interval_ns);
// Over the time the temperature was known where any was tallied, else
// over the reads.
double mean_temp_c(const ThermalTally& tally);

// The one node a check reads. A thermal read costs a system call: a check
// reads one node at most, so that a second costs one call more, no matter
// how many nodes there are.
enum ThermalRead : uint32_t { ThermalReadNone, ThermalReadTemp, ThermalReadState };

struct ThermalPlan {
    bool has_zone, has_cooling;
    // The upper limit as the run's account read it at this check; unknown
    // without an account (a trace alone).
    bool limit_known;
    uint32_t limit_hz;
    uint64_t top_hz;
    // The state read before: whether it was the last check's read, and the
    // limit in effect then.
    bool state_read;
    bool state_last;
    uint32_t state_limit_hz;
};
// A limit at the top means state 0: a devfreq cooling device in state k
// caps the GPU at the k-th highest frequency, below the top for any k >= 1.
// So the state is read only while the limit is below the top: at once when
// the limit has moved since its last read, else in turn with the zone.
ThermalRead choose_thermal_read(const ThermalPlan& plan);
// Whether the state is known to be 0 without a read.
bool state_is_idle(const ThermalPlan& plan);

// "thermal: zone gpu-thermal, cooling device devfreq-fb000000.gpu, energy
// model 4 states"; "none" for each part absent. Returns the length,
// terminated when it fits.
size_t format_thermal_found(const char* zone, const char* cooling, uint32_t power_states, char* out,
                            size_t size);
