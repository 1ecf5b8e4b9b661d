#include "guardian.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "devfreq_events.h"
#include "platform_nodes.h"
#include "profiling.h"
#include "repair.h"

namespace {

pid_t GuardianPid = -1;
// The write end: the monitor holds the only one, so the guardian reads
// end-of-file exactly when the monitor is gone, however it went.
int32_t fd_guardian = -1;

// One byte alone lets the guardian go; a read-back is one message of its
// own size, written whole (far below PIPE_BUF), so a read never splits it.
constexpr char ReleaseByte = 'r';
struct ReadBackMessage {
    char kind;
    unsigned char setting;
    char text[SavedTextSize];
};
constexpr char ReadBackKind = 'b';
// The profiling switch: setting 0 carries the saved text, 1 the written.
constexpr char ProfilingKind = 'p';

// How long a guardian keeps looking at a board it cannot read: 30 looks,
// 100 ms apart.
constexpr int UnreadableLooks = 30;
constexpr timespec UnreadablePause = {0, 100000000};

// Closes [low, high]. close_range needs Linux 5.9 (and an emulator that
// passes it on); below that, one close per descriptor up to the limit.
void close_fds(unsigned low, unsigned high)
{
    if (low > high || close_range(low, high, 0) == 0)
        return;
    rlimit limit = {};
    unsigned top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                       ? static_cast<unsigned>(limit.rlim_cur)
                       : 65536;
    for (unsigned fd = low; fd <= high && fd < top; ++fd)
        close(static_cast<int>(fd));
}

// Everything but the kept descriptors goes: the sampling nodes, standard
// input and output, any file the monitor had open, the pipe's write end.
void close_all_but(int a, int b, int c)
{
    int kept[3] = {a, b, c};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (kept[j] < kept[i]) {
                int t = kept[i];
                kept[i] = kept[j];
                kept[j] = t;
            }
    unsigned next = 0;
    for (int fd : kept) {
        if (fd < 0 || static_cast<unsigned>(fd) < next)
            continue;
        if (static_cast<unsigned>(fd) > next)
            close_fds(next, static_cast<unsigned>(fd) - 1);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_fds(next, ~0U);
}

// The settings a switching monitor left: put back when the board still
// shows only its writes, else left alone; the line that says which goes to
// `line`. Returns its length.
size_t repair_settings(const SettingsRecord& plan, int fd_state, char* line)
{
    int unset = 0;
    // A board that cannot be read (an I/O error) is not a changed one: the
    // guardian looks again for a while, and then leaves the record to the
    // next start.
    bool readable = settings_readable(plan);
    for (int look = 1; look < UnreadableLooks && !readable; ++look) {
        nanosleep(&UnreadablePause, nullptr);
        readable = settings_readable(plan);
    }
    bool put_back = readable && put_back_if_untouched(plan, &unset);
    // The record and the lock go before the word: a standard error nobody
    // reads must not keep later monitors from the settings.
    if (fd_state >= 0) {
        if (readable) {
            int emptied = ftruncate(fd_state, 0);
            (void)emptied;
        }
        close(fd_state);
    }
    size_t len = readable ? format_guardian_notice(plan.pid, put_back, line)
                          : format_unreadable_notice(plan.pid, line);
    return len + format_unset_notice(plan, unset, line + len);
}

[[noreturn]] void guard(SettingsRecord plan, int fd_state, int fd_wait)
{
    // Ignored before they are let in (the fork held them): a Ctrl-C or a
    // Ctrl-\ to the group must not end the guardian with its monitor.
    const int ignored_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    for (int sig : ignored_signals)
        signal(sig, SIG_IGN);
    close_all_but(STDERR_FILENO, fd_state, fd_wait);
    // Out of the monitor's session and process group: a closed terminal's
    // SIGHUP or a Ctrl-C to the group is the monitor's to handle, and the
    // guardian must outlive whatever ends the monitor.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, GuardianName, 0, 0, 0);

    for (;;) {
        ReadBackMessage message;
        ssize_t n = read(fd_wait, &message, sizeof message);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (n == 1 && message.kind == ReleaseByte)
            _exit(0);
        if (n == sizeof message && message.kind == ReadBackKind && message.setting <= LowerAtBottom) {
            message.text[SavedTextSize - 1] = '\0';
            memcpy(message.setting == LowerAtBottom ? plan.read_bottom : plan.read_back[message.setting],
                   message.text, SavedTextSize);
        }
        if (n == sizeof message && message.kind == ProfilingKind && message.setting <= 1) {
            message.text[SavedTextSize - 1] = '\0';
            memcpy(message.setting == 0 ? plan.profiling_saved : plan.profiling_wrote, message.text, SavedTextSize);
            // A guardian of the trace alone knows its GPU from the monitor's
            // memory it was forked with.
            plan.platform = PF;
            if (PF == PlatformFound)
                memcpy(plan.device, Gpu.name, sizeof plan.device);
        }
    }

    // End-of-file without the byte: the monitor died before its restore.
    // What it made on the board goes at once: it is no setting, and
    // nothing about the settings keeps it.
    // The dead monitor's files are let go a moment after its end, which
    // woke the guardian: until then the instance is held, and looked at
    // again for a while.
    bool held = false;
    bool removed = remove_ended_instance(plan.pid, &held);
    for (int look = 1; look < UnreadableLooks && held; ++look) {
        nanosleep(&UnreadablePause, nullptr);
        removed = remove_ended_instance(plan.pid, &held);
    }
    char line[RemovedNoticeCapacity + 2 * GuardianNoticeCapacity + UnsetNoticeCapacity];
    size_t len = removed ? format_removed_notice(plan.pid, line) : 0;
    if (put_back_profiling(plan)) {
        len += format_profiling_notice(plan.pid, line + len);
        // A record of nothing else has nothing left to repair.
        if (!plan.switched && fd_state >= 0) {
            int emptied = ftruncate(fd_state, 0);
            (void)emptied;
        }
    }
    if (plan.switched) {
        len += repair_settings(plan, fd_state, line + len);
    } else if (fd_state >= 0) {
        close(fd_state);
    }
    if (len == 0)
        _exit(0);
    // Nor may it keep the guardian for ever: the line waits a second at most.
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    sigaction(SIGALRM, &wake, nullptr);
    alarm(1);
    ssize_t written = write(STDERR_FILENO, line, len);
    (void)written;
    _exit(0);
}

} // namespace

size_t format_guardian_notice(int32_t pid, bool put_back, char* out)
{
    int n = snprintf(out, GuardianNoticeCapacity,
                     "Settings of monitor %d, which ended without restoring them, %s\n", pid,
                     put_back ? "were put back." : "were left alone: the board has changed since.");
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t format_unreadable_notice(int32_t pid, char* out)
{
    int n =
        snprintf(out, GuardianNoticeCapacity,
                 "Settings of monitor %d, which ended without restoring them, could not be read: they stay "
                 "recorded for the next start.\n",
                 pid);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void start_guardian(const SettingsRecord& plan, int fd_state)
{
    if (GuardianPid > 0)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    // Ctrl-\ to the group between the fork and the guardian's ignoring it
    // would end both: held across the fork, like the shutdown signals.
    sigset_t quit, before;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    sigprocmask(SIG_BLOCK, &quit, &before);
    pid_t pid = fork();
    if (pid == 0)
        guard(plan, fd_state, fds[0]);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(fds[0]);
    if (pid < 0) {
        // No guardian: the next start's repair is what remains.
        close(fds[1]);
        return;
    }
    GuardianPid = pid;
    fd_guardian = fds[1];
}

void guard_run()
{
    // Nothing to put back: the plan names only the monitor.
    SettingsRecord plan = {};
    plan.pid = static_cast<int32_t>(getpid());
    start_guardian(plan, -1);
}

size_t format_profiling_notice(int32_t pid, char* out)
{
    int n = snprintf(out, GuardianNoticeCapacity,
                     "The GPU driver's profiling, turned on by monitor %d, which ended without restoring it, was "
                     "put back.\n",
                     pid);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void tell_guardian_profiling(const char* saved, const char* wrote)
{
    if (GuardianPid <= 0)
        return;
    for (unsigned char which = 0; which < 2; ++which) {
        ReadBackMessage message = {ProfilingKind, which, {}};
        snprintf(message.text, sizeof message.text, "%s", which == 0 ? saved : wrote);
        ssize_t written = write(fd_guardian, &message, sizeof message);
        (void)written;
    }
}

void tell_guardian_read_back(int setting, const char* text)
{
    if (GuardianPid <= 0)
        return;
    ReadBackMessage message = {ReadBackKind, static_cast<unsigned char>(setting), {}};
    snprintf(message.text, sizeof message.text, "%s", text);
    ssize_t written = write(fd_guardian, &message, sizeof message);
    (void)written;
}

void release_guardian()
{
    if (GuardianPid <= 0)
        return;
    // A guardian killed already makes this write fail with EPIPE, which
    // the monitor ignores; the wait then only reaps it.
    ssize_t written = write(fd_guardian, &ReleaseByte, 1);
    (void)written;
    close(fd_guardian);
    fd_guardian = -1;
    while (waitpid(GuardianPid, nullptr, 0) < 0 && errno == EINTR) {
    }
    GuardianPid = -1;
}
