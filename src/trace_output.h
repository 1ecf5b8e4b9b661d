// The trace: one record a sample, CSV or JSON Lines, into a file or standard output.
#pragma once

#include "options.h"
#include "sinks.h"

// Opens the trace before any node is read or written; "-" takes the place
// of standard output, which from then on carries the start-up messages to
// standard error, as the records alone belong on it. Null after saying on
// standard error why the trace cannot be opened.
const Sink* open_trace(const char* path, TraceFormat format);
