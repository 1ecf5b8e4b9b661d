// The live row: the header, the rule and one line rewritten in place on standard output.
#pragma once

#include <cstdint>

#include "sinks.h"

// The bounded newline at the shutdown waits no longer than a period, and at
// most 100 ms, for a stopped reader. `beside_records`: a trace is recorded
// too, and a reader of the live line that stops (Ctrl-S, a full pipe) must
// not hold its schedule: standard output then never waits, and a row the
// reader has no room for is dropped, never queued.
const Sink* open_live_row(uint64_t period_ns, bool beside_records);
