// The run's summary sink: what the run saw, printed on standard error once it ends.
#pragma once

#include <cstdint>

#include "options.h"
#include "sinks.h"

// The sink for `-s` (text) or `--summary=json`. Its start reads trans_stat,
// the frequency list and opens the upper limit; every tick only counts, and
// reads the upper limit once a second; its stop reads trans_stat again
// before the settings go back; its finish prints.
const Sink* open_summary(SummaryFormat format);
