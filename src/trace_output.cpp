#include "trace_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_trace.h"
#include "gpu_clients.h"
#include "protected_open.h"
#include "shutdown_signals.h"

namespace {

int32_t fd_trace = -1;
const char* TracePath = nullptr;
TraceFormat Format = FormatCsv;
bool TraceWriteFailed = false;
// Made by this run, rather than found: a run that ends before its first
// sample removes it again.
bool TraceCreated = false;
// Standard output is the shell's to empty or append to (> or >>).
bool ToStandardOutput = false;
UtcCache RecordSecond;

void say_error(const char* what, const char* path, const char* why)
{
    char text[512];
    int len = snprintf(text, sizeof text, "error: %s %s: %s\n", what, path, why);
    if (len > 0) {
        write_error_line(text, static_cast<size_t>(len) < sizeof text ? len : sizeof text - 1);
    }
}

// A record cut short is cut back off: the file ends with its last whole
// line, and the records that follow once room comes free start on a line of
// their own. `written` bytes of the record went in; the file position is
// just past them (O_APPEND, or a descriptor nobody else moves). The position
// goes back with the end: a standard output the shell opened without
// O_APPEND (-o - > trace.csv) would otherwise write the next record past a
// hole of NUL bytes. A pipe or a terminal cannot be cut: nothing happens
// there.
void cut_back(ssize_t written)
{
    off_t end = lseek(fd_trace, 0, SEEK_CUR);
    if (end >= written && ftruncate(fd_trace, end - written) == 0)
        lseek(fd_trace, end - written, SEEK_SET);
}

// Appends `text` whole or not at all, in one write when all goes well. A
// full disk or the file-size limit (EFBIG: SIGXFSZ is ignored) is said
// once, by its true cause, and the run goes on: records are appended again
// as soon as there is room. False only when the reader has gone away.
bool append_record(const char* text, size_t len)
{
    ssize_t n = write(fd_trace, text, len);
    if (n == static_cast<ssize_t>(len))
        return true;
    if (n < 0 && errno == EPIPE)
        return false;
    int cause = n < 0 ? errno : ENOSPC;
    // A signal cut a write to a pipe short: the shutdown follows, and a
    // second write could wait on the reader for good.
    if (n > 0 && !StopRequested) {
        // The rest, once: it either goes in (room came free meanwhile) or
        // fails with the true cause.
        ssize_t rest = write(fd_trace, text + n, len - static_cast<size_t>(n));
        if (rest == static_cast<ssize_t>(len) - n)
            return true;
        cause = rest < 0 ? errno : ENOSPC;
        n += rest > 0 ? rest : 0;
    }
    if (n > 0)
        cut_back(n);
    if (StopRequested || cause == EINTR)
        return true;
    if (!TraceWriteFailed) {
        TraceWriteFailed = true;
        say_error("cannot write", TracePath, strerror(cause));
    }
    return true;
}

// An earlier trace is emptied only now that sampling starts: a run that
// failed before this point has left it whole. Only a regular file has
// anything to empty (a FIFO or /dev/null is written as it is).
void empty_earlier_trace()
{
    struct stat st;
    if (TraceCreated || ToStandardOutput)
        return;
    if (fstat(fd_trace, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;
    if (ftruncate(fd_trace, 0) != 0)
        say_error("cannot empty", TracePath, strerror(errno));
}

bool start_trace()
{
    empty_earlier_trace();
    return Format != FormatCsv || append_record(CsvHeader, sizeof CsvHeader - 1);
}

bool take_trace(const Tick& tick)
{
    static char text[TraceRecordCapacity + ClientsJsonCapacity];
    size_t len = format_trace_record(tick, Format, &RecordSecond, text);
    if (Format == FormatJson && clients_enabled())
        len = add_clients_to_record(text, len, sizeof text);
    // One write per record: a killed run loses at most the one being written.
    return append_record(text, len);
}

void finish_trace() {}

constexpr Sink Trace = {true, start_trace, take_trace, nullptr, finish_trace};

} // namespace

const Sink* open_trace(const char* path, TraceFormat format)
{
    Format = format;
    TracePath = path;
    if (strcmp(path, "-") == 0) {
        fd_trace = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_trace < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            say_error("cannot open", "standard output", strerror(errno));
            return nullptr;
        }
        TracePath = "standard output";
        ToStandardOutput = true;
        return &Trace;
    }
    // O_APPEND: after a truncation by someone else (: > trace.csv) the
    // next record lands at the new end, not past a hole of NUL bytes.
    const char* refusal = nullptr;
    fd_trace = open_protected(path, &refusal, &TraceCreated);
    if (fd_trace < 0) {
        say_error("cannot open", path, refusal ? refusal : strerror(errno));
        return nullptr;
    }
    return &Trace;
}

void abandon_trace()
{
    if (fd_trace < 0)
        return;
    // Only the file this run made, and only while the name still leads to it.
    struct stat held, named;
    if (TraceCreated && fstat(fd_trace, &held) == 0 && lstat(TracePath, &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && named.st_size == 0)
        unlink(TracePath);
    close(fd_trace);
    fd_trace = -1;
}
