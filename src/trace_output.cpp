#include "trace_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "shutdown_signals.h"

namespace {

int32_t fd_trace = -1;
const char* TracePath = nullptr;
TraceFormat Format = FormatCsv;
bool TraceWriteFailed = false;
UtcCache RecordSecond;

void say_error(const char* what, const char* path, int error)
{
    char text[512];
    int len = snprintf(text, sizeof text, "error: %s %s: %s\n", what, path, strerror(error));
    if (len > 0) {
        ssize_t ignored =
            write(STDERR_FILENO, text, static_cast<size_t>(len) < sizeof text ? len : sizeof text - 1);
        (void)ignored;
    }
}

bool start_trace()
{
    return Format != FormatCsv || write_out(fd_trace, CsvHeader, sizeof CsvHeader - 1);
}

bool take_trace(const Tick& tick)
{
    char text[TraceRecordCapacity];
    size_t len = format_trace_record(tick, Format, &RecordSecond, text);
    // One write per record: a killed run loses at most the one being written.
    ssize_t n = write(fd_trace, text, len);
    if (n == static_cast<ssize_t>(len) || StopRequested)
        return true;
    if (n < 0 && errno == EPIPE)
        return false;
    if (!TraceWriteFailed) {
        TraceWriteFailed = true;
        // A short count means the device had room for no more.
        say_error("cannot write", TracePath, n < 0 ? errno : ENOSPC);
    }
    return true;
}

void finish_trace() {}

constexpr Sink Trace = {true, start_trace, take_trace, finish_trace};

} // namespace

const Sink* open_trace(const char* path, TraceFormat format)
{
    Format = format;
    TracePath = path;
    if (strcmp(path, "-") == 0) {
        fd_trace = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_trace < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            say_error("cannot open", "standard output", errno);
            return nullptr;
        }
        TracePath = "standard output";
        return &Trace;
    }
    fd_trace = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_trace < 0) {
        say_error("cannot open", path, errno);
        return nullptr;
    }
    return &Trace;
}
