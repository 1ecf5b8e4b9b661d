// The run's account fed from the loop: the one place that reads the limits and the kernel's table.
#pragma once

#include "run_account.h"
#include "sinks.h"

// The sink that feeds the account; it goes before every sink that formats
// it. Its start reads trans_stat and opens the limits; each tick counts,
// and once a second reads the upper limit (and the lower one with
// `lower_limit`, and trans_stat with `table_each_second`); its stop reads
// trans_stat a last time and closes the account, before the settings go
// back.
const Sink* open_account_feed(bool table_each_second, bool lower_limit);
// The account, as far as the run has come.
const RunAccount& get_account();
