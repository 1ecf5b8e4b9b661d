// The clients in the trace: a JSON record's `clients`, and CSV's sibling file of them.
#pragma once

#include <cstddef>

#include "options.h"
#include "sinks.h"

// Room a JSON record needs for its clients: every process at its widest.
inline constexpr size_t ClientsJsonCapacity = 49152;

// A JSON record (`len` bytes ending "}\n") with the tick's clients as its
// last key; returns the new length. Without room the record stays as it is.
size_t add_clients_to_record(char* record, size_t len, size_t size);

// "<stem>.clients.csv" beside a CSV trace `path` (its last extension
// dropped). Pure; false when it does not fit.
bool name_clients_csv(const char* path, char* out, size_t size);

// The sibling of a CSV trace, a line per process and record; opened before
// anything is read or written. Null after saying why it cannot be.
const Sink* open_clients_csv(const char* trace_path);
void abandon_clients_csv();
