// The GPU's thermal zone, cooling device and energy model: found at start, held open, read once a second at
// most.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thermal_text.h"

// What the thermal reads last gave, repeated between reads.
extern ThermalNow Thermal;

// Found at start: each may be absent (an empty name, no states).
inline constexpr size_t ThermalNameCapacity = 64;
extern char ZoneName[ThermalNameCapacity];
extern char CoolingName[ThermalNameCapacity];
extern bool HasPassiveTrip;
extern int32_t PassiveTripMc;
extern bool HasMaxState;
extern uint32_t MaxState;
extern EnergyModel GpuEnergyModel;

// Finds the cooling device, the zone and the energy model of the GPU in
// Gpu, holds the zone's temp and the cooling device's cur_state open, and
// reads the rest once. `self_timed`: no account reads the upper limit, and
// the thermal nodes keep their own second.
void find_thermal(bool self_timed);
// Whether any of the three was found.
bool thermal_found();
// The one line that says what was found; terminated when it fits.
size_t describe_thermal(char* out, size_t size);
// A check from the account, with the upper limit it has just read: at most
// one thermal read (see choose_thermal_read).
void check_thermal(uint64_t now_ns, bool limit_known, uint32_t limit_hz, uint64_t top_hz);
// Each tick of a run without an account: a check once a second.
void poll_thermal(uint64_t now_ns);
extern bool ThermalSelfTimed;
// A tick's energy, for a GPU with an energy model: the interval since the
// last tick at the power of the frequency read, times the busy share read.
// The temperature as last read, held over the time since the tick before.
void count_temp_time(uint64_t mono_ns);
void count_energy(uint64_t mono_ns, uint32_t cur_freq_hz, bool fresh, float busy_pct);
const ThermalTally& get_thermal_tally();
void close_thermal();
