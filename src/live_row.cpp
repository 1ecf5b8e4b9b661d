#include "live_row.h"

#include <cstdio>
#include <unistd.h>

#include "row.h"
#include "schedule.h"
#include "shutdown_signals.h"

namespace {

uint64_t LastWriteBound = 0;

// The header goes out with the start-up notices held in the buffer, now
// that a signal can cut the write short.
bool start_live_row()
{
    printf("%s\n%s\n", HeaderLine, RuleLine);
    fflush(stdout);
    return true;
}

bool take_live_row(const Tick& tick)
{
    char line[RowCapacity];
    return write_out(STDOUT_FILENO, line, format_row(tick.row, line));
}

// Ends the row's line; it goes out with _exit, so stdio never flushes into
// a blocked reader.
void finish_live_row()
{
    write_bounded(STDOUT_FILENO, "\n", 1, LastWriteBound);
}

constexpr Sink LiveRow = {false, start_live_row, take_live_row, finish_live_row};

} // namespace

const Sink* open_live_row(uint64_t period_ns)
{
    LastWriteBound = period_ns < 100 * NsPerMs ? period_ns : 100 * NsPerMs;
    return &LiveRow;
}
