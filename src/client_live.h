// The clients' table below the live row on a terminal, redrawn in place once a second.
#pragma once

#include "sinks.h"

// Fed after the live row. On a terminal the table shows the busiest
// clients, as many as the terminal's height leaves room for (fitted again
// after a SIGWINCH); elsewhere it is left out, which one line on standard
// error says at the start.
const Sink* open_client_live();
