// Where each sample goes: the live row and the trace record, behind the few calls the loop makes.
#pragma once

#include <cstdint>

#include "options.h"
#include "trace_record.h"

// A tick's sample with its times and its row, as every sink receives it.
// The wall-clock time is read only when a sink asks for it.
using Tick = TraceSample;

// One sink: what it does once start-up is done, with every tick, when the
// sampling stops (before the settings go back; null when it has nothing to
// do then), and at the shutdown once the settings are back. `start` and
// `take` return false when the sink's reader has gone away; `take` is null
// for a sink that waits for the end.
struct Sink {
    bool wants_wall_clock;
    bool (*start)();
    bool (*take)(const Tick& tick);
    void (*stop)();
    void (*finish)();
};

// Before anything is read or written: opens what the options ask for (a
// trace file that cannot be opened is said on standard error). False when
// the run cannot go on, with nothing left behind.
bool open_sinks(const Options& options);
// The run ends before its first sample: every output is left as it was
// found (a trace this run made goes again).
void abandon_sinks();
// Once the handlers are in: the header and rule, the CSV header.
bool start_sinks();
// The tick's times: CLOCK_MONOTONIC `mono_ns`, and the wall clock when a
// sink asks for it.
void stamp_tick(Tick* tick, uint64_t mono_ns);
bool feed_sinks(const Tick& tick);
// The last tick is taken; the settings are not back yet.
void stop_sinks();
void finish_sinks();
