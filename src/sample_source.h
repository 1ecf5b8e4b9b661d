// The sample's source: the GPU's three sampling nodes, held open for the run and read every tick.
#pragma once

#include <cstdint>

#include "row.h"

extern int32_t fd_util;
extern int32_t fd_clk;
extern int32_t fd_core;

// Opens the utilisation, current-frequency and core-mask nodes read-only.
// On a failure prints "Failed to open PATH", closes those already open and
// returns false. Needs PF.
bool open_sampling_nodes();
void close_sampling_nodes();
// Reads each node from offset 0 and matches its text; a value that a read
// does not give keeps what the last tick read, and its bit in `read` is clear.
Sample read_sample();
