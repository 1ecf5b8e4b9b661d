// The run's summary sink: the run's account, printed on standard error once the run ends.
#pragma once

#include "options.h"
#include "sinks.h"

// The sink for `-s` (text) or `--summary=json`, after the account's feed:
// its finish prints the stopped account.
const Sink* open_summary(SummaryFormat format);
