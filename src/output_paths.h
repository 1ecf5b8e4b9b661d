// Whether the trace and the metrics the command line names are one file, however each is spelled.
#pragma once

#include <cstddef>

#include "options.h"

// False, with the line that says so in `error` (after
// "gpu_utilization_clock_tracing: ", as parse_options writes it), when -o
// and -m name one file: the same file where it exists (through a link, a
// hard link, or standard output sent there for -o -), else the same path
// once the links on the way to it are followed. Each output would replace
// or cut the other. Reads no node; looks only at the two paths.
bool check_distinct_outputs(const Options* options, char* error, size_t error_size);
