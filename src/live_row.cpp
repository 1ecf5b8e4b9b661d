#include "live_row.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "row.h"
#include "schedule.h"
#include "shutdown_signals.h"

namespace {

uint64_t LastWriteBound = 0;
// Standard output a socket (a service's log stream) beside a trace: it
// cannot be opened afresh, and its rows go out with a send that may not
// wait, a flag of the one call and not of the socket everyone shares.
bool RowsOnSocket = false;

// O_NONBLOCK on standard output itself would change the open file
// description that the shell and every other process on the terminal
// share; a fresh open of the same terminal or pipe is a description of its
// own, with flags of its own, and takes the place of standard output in
// this process alone. The header, the rows and the last newline then never
// wait for the reader, and each row is still one write: nothing is polled,
// nothing is timed. A regular file never makes a writer wait, and a fresh
// open of it would write from its start: it stays as it is, as does
// anything that cannot be opened afresh (a pipe already without its
// reader); a socket's rows are sent without waiting instead.
void stop_waiting_for_the_reader()
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return;
    RowsOnSocket = S_ISSOCK(st.st_mode);
    if (!(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
        return;
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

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
    // Without room for it (EAGAIN) the row is dropped, or the rest of it,
    // and the next row's carriage return starts the line again.
    size_t len = format_row(tick.row, line);
    if (!RowsOnSocket)
        return write_out(STDOUT_FILENO, line, len);
    ssize_t n = send(STDOUT_FILENO, line, len, MSG_DONTWAIT);
    return n >= 0 || errno != EPIPE;
}

// Ends the row's line; it goes out with _exit, so stdio never flushes into
// a blocked reader.
void finish_live_row()
{
    write_bounded(STDOUT_FILENO, "\n", 1, LastWriteBound);
}

constexpr Sink LiveRow = {false, start_live_row, take_live_row, nullptr, finish_live_row};

} // namespace

const Sink* open_live_row(uint64_t period_ns, bool beside_records)
{
    LastWriteBound = period_ns < 100 * NsPerMs ? period_ns : 100 * NsPerMs;
    if (beside_records)
        stop_waiting_for_the_reader();
    return &LiveRow;
}
