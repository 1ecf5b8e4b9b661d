// Shows the GPU's utilisation, frequency and shader cores on one console line,
// rewritten every period, optionally records every sample to a trace, and puts
// the devfreq policy back on SIGINT, SIGTERM or SIGHUP.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "node_text.h"
#include "options.h"
#include "ownership.h"
#include "platform_nodes.h"
#include "row.h"
#include "schedule.h"
#include "trace_record.h"

int32_t fd_util = -1;
int32_t fd_clk = -1;
int32_t fd_core = -1;

namespace {

char ReadBuf[256];
uint32_t BusyTime = 0;
uint32_t IdleTime = 0;
uint32_t CurFreq = 0;
uint32_t CoreMasks[4] = {}; // debug, desired, in use, available
uint32_t RefMaxFreq = 0;

Options Opts;
uint64_t PeriodNs = 0;
bool LiveLine = true;  // the header, rule and live row on standard output
int32_t fd_trace = -1; // where records go, when they go anywhere
bool TraceWriteFailed = false;

// How a shutdown signal reaches a monitor whatever it is doing.
//
// The shutdown signals are open for the whole loop and their handler is
// installed without SA_RESTART: a row write blocked on a reader that stopped
// reading returns early (EINTR or a short count), so no reader can hold a
// signal off. The handler notes the signal and writes a byte to a
// non-blocking self-pipe; the sleep is ppoll on the pipe's read end until the
// next deadline, so a signal that lands anywhere, even just before the sleep
// starts, ends the sleep at once. Start-up still holds the signals while
// settings are saved or changed, so that a restore always follows. The
// shutdown holds them again so that a second signal cannot cut the restore
// short; its last newline is bounded by a timer, and it ends with _exit so
// that stdio never flushes into a blocked reader.
volatile sig_atomic_t StopRequested = 0;
int WakeFds[2] = {-1, -1};
sigset_t ShutdownSignals;
sigset_t LoopMask;     // the caller's mask with the shutdown signals open
sigset_t ShutdownMask; // the caller's, the shutdown signals held, SIGALRM open

void note_signal(int)
{
    int saved = errno;
    StopRequested = 1;
    ssize_t ignored = write(WakeFds[1], "!", 1);
    (void)ignored;
    errno = saved;
}

void ignore_signal(int) {}

// pread at offset 0 is the rewind and the read in one call; sysfs and
// debugfs hand out fresh text for every read from the start.
const char* read_node(int fd)
{
    ssize_t n = pread(fd, ReadBuf, sizeof ReadBuf - 1, 0);
    if (n < 0)
        n = 0;
    ReadBuf[n] = '\0';
    return ReadBuf;
}

// False only when the reader has gone away. Any other failure (a full
// disk, a hung-up terminal, which sends SIGHUP anyway) is not the tool's
// concern; a shutdown signal ends the write where it stands.
bool write_out(int fd, const char* text, size_t len)
{
    while (len > 0 && !StopRequested) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EPIPE)
            return false;
        if (n <= 0)
            return true;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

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

// Before any node is read or written. "-" takes the place of standard
// output, which from then on carries the start-up messages to standard
// error, as the records alone belong on it.
bool open_trace(const char* path)
{
    if (strcmp(path, "-") == 0) {
        fd_trace = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_trace < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            say_error("cannot open", "standard output", errno);
            return false;
        }
        LiveLine = false;
        return true;
    }
    fd_trace = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_trace < 0) {
        say_error("cannot open", path, errno);
        return false;
    }
    return true;
}

int open_sampling_node(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        printf("Failed to open %s\n", path);
    return fd;
}

void close_sampling_nodes()
{
    if (fd_util >= 0)
        close(fd_util);
    if (fd_clk >= 0)
        close(fd_clk);
    if (fd_core >= 0)
        close(fd_core);
}

void install_handlers()
{
    struct sigaction action = {};
    action.sa_handler = note_signal;
    action.sa_mask = ShutdownSignals;
    // No SA_RESTART: a write blocked on the reader, and the sleep, must
    // return as soon as a signal lands.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// Puts the settings back, unless another monitor owns them, and lets go.
void release_settings()
{
    give_back_settings();
    close_sampling_nodes();
}

// The reader went away: end as SIGPIPE would have ended the tool, once the
// settings are back.
[[noreturn]] void end_with_sigpipe()
{
    sigprocmask(SIG_SETMASK, &ShutdownMask, nullptr);
    release_settings();
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

void write_record(const TraceSample& sample)
{
    char text[TraceRecordCapacity];
    size_t len = format_trace_record(sample, Opts.format, text);
    // One write per record: a killed run loses at most the one being written.
    ssize_t n = write(fd_trace, text, len);
    if (n == static_cast<ssize_t>(len) || StopRequested)
        return;
    if (n < 0 && errno == EPIPE)
        end_with_sigpipe();
    if (!TraceWriteFailed) {
        TraceWriteFailed = true;
        // A short count means the device had room for no more.
        say_error("cannot write", strcmp(Opts.output, "-") == 0 ? "standard output" : Opts.output,
                  n < 0 ? errno : ENOSPC);
    }
}

uint64_t to_ns(const timespec& t)
{
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return to_ns(now);
}

void sample_once(uint64_t mono_ns)
{
    TraceSample record;
    if (fd_trace >= 0) {
        timespec utc;
        clock_gettime(CLOCK_REALTIME, &utc);
        record.utc_s = utc.tv_sec;
        record.utc_ns = static_cast<uint32_t>(utc.tv_nsec);
        record.mono_ns = mono_ns;
    }
    match_util(read_node(fd_util), &BusyTime, &IdleTime);
    match_freq(read_node(fd_clk), &CurFreq);
    match_core_masks(read_node(fd_core), CoreMasks);
    // A signal that cut a read short leaves old values: no row for them.
    if (StopRequested)
        return;
    Sample sample = {BusyTime, IdleTime, CurFreq, CoreMasks[2], CoreMasks[3]};
    Row row = compute_row(sample, RefMaxFreq);
    if (LiveLine) {
        char line[RowCapacity];
        if (!write_out(STDOUT_FILENO, line, format_row(row, line)))
            end_with_sigpipe();
    }
    if (fd_trace >= 0) {
        record.sample = sample;
        record.row = row;
        write_record(record);
    }
}

// Ends the live line, but waits for a stopped reader no longer than this.
void end_line()
{
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigaction(SIGALRM, &action, nullptr);
    uint64_t bound = PeriodNs < 100 * NsPerMs ? PeriodNs : 100 * NsPerMs;
    itimerval timer = {};
    timer.it_value.tv_usec = static_cast<suseconds_t>(bound / 1000);
    setitimer(ITIMER_REAL, &timer, nullptr);
    ssize_t ignored = write(STDOUT_FILENO, "\n", 1);
    (void)ignored;
}

// The one shutdown, for a signal and for the count's end alike.
[[noreturn]] void cleanup_and_exit()
{
    sigprocmask(SIG_SETMASK, &ShutdownMask, nullptr);
    release_settings();
    if (LiveLine)
        end_line();
    _exit(0);
}

void sleep_until(uint64_t deadline, uint64_t now)
{
    uint64_t left = deadline > now ? deadline - now : 0;
    timespec timeout = {static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
    pollfd wake = {WakeFds[0], POLLIN, 0};
    // A byte without a stop request would wake every later sleep at once.
    if (ppoll(&wake, 1, &timeout, nullptr) > 0 && !StopRequested) {
        char bytes[16];
        ssize_t ignored = read(WakeFds[0], bytes, sizeof bytes);
        (void)ignored;
    }
}

[[noreturn]] void run_schedule()
{
    uint64_t start = monotonic_now();
    uint64_t slot = 0;
    uint64_t now = start;
    for (uint32_t taken = 1;; ++taken) {
        sample_once(now);
        if (StopRequested || (Opts.count != 0 && taken == Opts.count))
            cleanup_and_exit();
        now = monotonic_now();
        slot = next_slot(start, PeriodNs, slot, now);
        sleep_until(slot_deadline(start, PeriodNs, slot), now);
        if (StopRequested)
            cleanup_and_exit();
        now = monotonic_now();
    }
}

// Standard input, output and error closed by whoever started the tool would
// hand their numbers to the next files opened: a row, or the guardian's line,
// would then land in a trace or a node.
void hold_standard_fds()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            return;
}

// Start-up messages (a viewer's notice, a repair's) are written while the
// shutdown signals are held: on a terminal stopped with Ctrl-S a
// line-buffered write would hold them off for good. Kept back, they go out
// with the header, once a signal can cut the write short.
char StdoutBuffer[1024];

} // namespace

int main(int argc, char** argv)
{
    hold_standard_fds();
    setvbuf(stdout, StdoutBuffer, _IOFBF, sizeof StdoutBuffer);
    // A reader that goes away must not kill the tool before it restores:
    // the failed write says so instead, and the tool ends after restoring.
    signal(SIGPIPE, SIG_IGN);
    // A shell starts a background job with SIGINT ignored, nohup with
    // SIGHUP ignored: a shutdown signal must end the run however it was
    // started. Until the handlers are in, the default action ends a run
    // that has changed nothing yet.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);

    char error[256];
    if (!parse_options(argc, argv, &Opts, error, sizeof error)) {
        fprintf(stderr, "%s: %s\n%s", ProgramName, error, TryHelpLine);
        return 2;
    }
    if (Opts.help) {
        fputs(UsageText, stdout);
        return 0;
    }
    if (Opts.version) {
        printf("%s %s\n", ProgramName, PACKAGE_VERSION);
        return 0;
    }
    PeriodNs = uint64_t{Opts.interval_ms} * NsPerMs;
    if (Opts.quiet)
        LiveLine = false;
    if (Opts.output && !open_trace(Opts.output))
        return 1;

    PF = static_cast<uint32_t>(get_platform());
    if (PF == PlatformUnknown) {
        printf("error: unknown platform\n");
        return 1;
    }

    fd_util = open_sampling_node(UtilNode);
    if (fd_util < 0)
        return 1;
    fd_clk = open_sampling_node(ClkNode[PF]);
    if (fd_clk < 0) {
        close_sampling_nodes();
        return 1;
    }
    fd_core = open_sampling_node(CoreNode);
    if (fd_core < 0) {
        close_sampling_nodes();
        return 1;
    }
    // From the claim on, a shutdown signal must end in a restore and must
    // not cut a repair or a record short: hold the signals until the
    // handlers can take them.
    sigemptyset(&ShutdownSignals);
    sigaddset(&ShutdownSignals, SIGINT);
    sigaddset(&ShutdownSignals, SIGTERM);
    sigaddset(&ShutdownSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &ShutdownSignals, &LoopMask);
    sigdelset(&LoopMask, SIGINT);
    sigdelset(&LoopMask, SIGTERM);
    sigdelset(&LoopMask, SIGHUP);
    ShutdownMask = LoopMask;
    sigaddset(&ShutdownMask, SIGINT);
    sigaddset(&ShutdownMask, SIGTERM);
    sigaddset(&ShutdownMask, SIGHUP);
    sigdelset(&ShutdownMask, SIGALRM);

    if (Opts.watch_only)
        watch_settings(&RefMaxFreq);
    else
        take_settings(&RefMaxFreq);
    // After the claim, so that nothing it started shares the pipe. Without
    // one (no descriptor left) ppoll skips it and the sleep only times out.
    if (pipe2(WakeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        WakeFds[0] = WakeFds[1] = -1;
    install_handlers();

    // Take any signal held since the snapshot now; from here on the
    // signals stay open.
    sigprocmask(SIG_SETMASK, &LoopMask, nullptr);
    if (StopRequested)
        cleanup_and_exit();

    if (LiveLine)
        printf("%s\n%s\n", HeaderLine, RuleLine);
    fflush(stdout);
    if (fd_trace >= 0 && Opts.format == FormatCsv && !write_out(fd_trace, CsvHeader, sizeof CsvHeader - 1))
        end_with_sigpipe();
    if (StopRequested)
        cleanup_and_exit();

    run_schedule();
}
