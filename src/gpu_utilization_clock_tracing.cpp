// Shows the GPU's utilisation, frequency and shader cores on one console line,
// rewritten every 100 ms, and puts the devfreq policy back on SIGINT, SIGTERM
// or SIGHUP.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "node_text.h"
#include "ownership.h"
#include "platform_nodes.h"
#include "row.h"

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

constexpr timespec SamplingPeriod = {0, 100000000};

volatile sig_atomic_t StopRequested = 0;
sigset_t ShutdownSignals;
// The mask the sleep runs under: the caller's, with the shutdown signals open.
sigset_t SleepMask;

void note_signal(int)
{
    StopRequested = 1;
}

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
// concern.
bool write_out(const char* text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n < 0 && errno == EPIPE)
            return false;
        if (n <= 0)
            return true;
        text += n;
        len -= static_cast<size_t>(n);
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
    // No SA_RESTART: the sleep must return as soon as a signal lands.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool sample_once()
{
    match_util(read_node(fd_util), &BusyTime, &IdleTime);
    match_freq(read_node(fd_clk), &CurFreq);
    match_core_masks(read_node(fd_core), CoreMasks);
    Sample sample = {BusyTime, IdleTime, CurFreq, CoreMasks[2], CoreMasks[3]};
    char line[RowCapacity];
    return write_out(line, format_row(compute_row(sample, RefMaxFreq), line));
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
    release_settings();
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

} // namespace

[[noreturn]] void cleanup_and_exit(int)
{
    release_settings();
    putchar('\n');
    exit(0);
}

int main()
{
    // A reader that goes away must not kill the tool before it restores:
    // the failed write says so instead, and the tool ends after restoring.
    signal(SIGPIPE, SIG_IGN);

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
    sigprocmask(SIG_BLOCK, &ShutdownSignals, &SleepMask);
    sigdelset(&SleepMask, SIGINT);
    sigdelset(&SleepMask, SIGTERM);
    sigdelset(&SleepMask, SIGHUP);

    take_settings(&RefMaxFreq);
    install_handlers();

    // Take any signal held since the snapshot now, then keep the signals
    // held while a tick works: only the sleep lets them in, so a signal
    // cuts the sleep short and no tick runs half a shutdown.
    sigprocmask(SIG_SETMASK, &SleepMask, nullptr);
    sigprocmask(SIG_BLOCK, &ShutdownSignals, nullptr);
    if (StopRequested)
        cleanup_and_exit(0);

    printf("%s\n%s\n", HeaderLine, RuleLine);
    fflush(stdout);

    for (;;) {
        if (!sample_once())
            end_with_sigpipe();
        // ppoll opens the shutdown signals for the sleep alone, atomically,
        // so a signal that lands during the tick ends the sleep at once.
        ppoll(nullptr, 0, &SamplingPeriod, &SleepMask);
        if (StopRequested)
            cleanup_and_exit(0);
    }
}
