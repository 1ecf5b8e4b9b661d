// The trace: one record a sample, CSV or JSON Lines, into a file or standard output.
#pragma once

#include "options.h"
#include "sinks.h"

// Opens the trace before any node is read or written, without emptying an
// earlier one until the sampling starts; "-" takes the place
// of standard output, which from then on carries the start-up messages to
// standard error, as the records alone belong on it. Null after saying on
// standard error why the trace cannot be opened.
const Sink* open_trace(const char* path, TraceFormat format);
// The run ends before its first sample: a trace file it made goes again,
// and one it found stays as it was.
void abandon_trace();
