// The shutdown signals are open for the whole loop and their handler is
// installed without SA_RESTART: a row write blocked on a reader that stopped
// reading returns early (EINTR or a short count), so no reader can hold a
// signal off. The handler notes the signal and writes a byte to a
// non-blocking self-pipe; the sleep is ppoll on the pipe's read end until the
// next deadline, so a signal that lands anywhere, even just before the sleep
// starts, ends the sleep at once.
#include "shutdown_signals.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "schedule.h"

volatile sig_atomic_t StopRequested = 0;

namespace {

// From the claim on, when a wait on standard error could hold a restore or
// the records.
bool Claimed = false;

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

} // namespace

void reset_shutdown_signals()
{
    signal(SIGPIPE, SIG_IGN);
    // A trace past the file-size limit (ulimit -f) is a full disk by
    // another name: its write fails with EFBIG and the run goes on, where
    // SIGXFSZ would end it without a restore.
    signal(SIGXFSZ, SIG_IGN);
    // A shell starts a background job with SIGINT ignored, nohup with
    // SIGHUP ignored. Until the handlers are in, the default action ends a
    // run that has changed nothing yet.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

void hold_shutdown_signals()
{
    Claimed = true;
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
}

void install_shutdown_handlers()
{
    // After the claim, so that no guardian it started shares the pipe.
    // Without one (no descriptor left) ppoll skips it and the sleep only
    // times out.
    if (pipe2(WakeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        WakeFds[0] = WakeFds[1] = -1;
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

void open_shutdown_signals()
{
    sigprocmask(SIG_SETMASK, &LoopMask, nullptr);
}

void hold_for_shutdown()
{
    sigprocmask(SIG_SETMASK, &ShutdownMask, nullptr);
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

namespace {

// What arm_bound changed, for disarm_bound to put back.
struct sigaction AlarmBefore;
sigset_t MaskBefore;

// A SIGALRM `bound_ns` from now that cuts short the one blocking call made
// before disarm_bound.
void arm_bound(uint64_t bound_ns)
{
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigaction(SIGALRM, &action, &AlarmBefore);
    // Open for the write whatever mask the run was started with: held, the
    // alarm would neither cut the write short nor go away, and pending it
    // would end the run where a later mask opens it, at its default action.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &MaskBefore);
    itimerval timer = {};
    timer.it_value.tv_sec = static_cast<time_t>(bound_ns / 1000000000u);
    timer.it_value.tv_usec = static_cast<suseconds_t>(bound_ns % 1000000000u / 1000);
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarm_bound()
{
    // Disarmed once written: a later alarm would cut another write short.
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigprocmask(SIG_SETMASK, &MaskBefore, nullptr);
    sigaction(SIGALRM, &AlarmBefore, nullptr);
}

} // namespace

void write_bounded(int fd, const char* text, size_t len, uint64_t bound_ns)
{
    arm_bound(bound_ns);
    ssize_t ignored = write(fd, text, len);
    (void)ignored;
    disarm_bound();
}

void flush_bounded(FILE* stream, uint64_t bound_ns)
{
    arm_bound(bound_ns);
    fflush(stream);
    disarm_bound();
}

void write_error_line(const char* text, size_t len)
{
    if (Claimed) {
        write_bounded(STDERR_FILENO, text, len, 200 * NsPerMs);
        return;
    }
    ssize_t ignored = write(STDERR_FILENO, text, len);
    (void)ignored;
}
