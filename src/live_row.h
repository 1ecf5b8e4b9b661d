// The live row: the header, the rule and one line rewritten in place on standard output.
#pragma once

#include <cstdint>

#include "sinks.h"

// The bounded newline at the shutdown waits no longer than a period, and at
// most 100 ms, for a stopped reader.
const Sink* open_live_row(uint64_t period_ns);
