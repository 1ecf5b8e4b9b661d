// The sample's source: the GPU's sampling nodes, held open for the run and read every tick.
#pragma once

#include <cstdint>

#include "row.h"
#include "startup_line.h"

extern int32_t fd_util;
extern int32_t fd_clk;
extern int32_t fd_core;

// Opens the utilisation, current-frequency and core-mask nodes read-only,
// those the GPU has. On a failure prints "Failed to open PATH", closes
// those already open and returns false. Needs Gpu.
bool open_sampling_nodes();
// For a GPU without the vendor's utilisation node: the devfreq core's own
// figures, traced in an instance of this monitor's own, by an owner under a
// polling governor and by any monitor that does not own the settings;
// otherwise one line says why there are none. Call after the claim.
void start_load_source();
// Where this run's load figures come from, once start_load_source has run.
LoadFrom load_source();
// Closes every node, and ends the trace of the devfreq core's figures.
void close_sampling_nodes();
// Reads each node from offset 0 and matches its text; a value that a read
// does not give keeps what the last tick read, and its bit in `read` is clear.
// `now_ns` (CLOCK_MONOTONIC) tells a traced load that stopped coming.
Sample read_sample(uint64_t now_ns);
