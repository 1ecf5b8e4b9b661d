// The simulated board mounted over /sys, and the real tool run on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "platform_nodes.h"
#include "row.h"
#include "tool_run.h"

// Empty when this process runs in its own mount namespace; else why not.
extern std::string NamespaceError;

namespace simboard {
void PrintTo(const Write& w, std::ostream* os);
}

using simboard::Board;
using simboard::Config;
using simboard::Fault;
using simboard::Write;

inline const std::string Header = std::string(HeaderLine) + "\n" + RuleLine + "\n";
inline const std::string FixedRow = "\r      37.50% |    15.00% |    800 MHz |     4 |       10 | 0xf   ";

inline Config fixed_board()
{
    Config config;
    config.load = simboard::Load::Fixed;
    return config;
}

// What the switch writes for the default board: the governor, the bottom
// frequency to the lower limit (none without a list), then the top
// frequency to both limits.
inline std::vector<Write> switch_writes(int pf = 0, const std::string& top = "800000000",
                                        const std::string& bottom = "200000000")
{
    long n = static_cast<long>(top.size());
    std::vector<Write> writes = {{GovernorNode[pf], "simple_ondemand", 15}};
    if (!bottom.empty())
        writes.push_back({MinFreqNode[pf], bottom, static_cast<long>(bottom.size())});
    writes.push_back({MaxFreqNode[pf], top, n});
    writes.push_back({MinFreqNode[pf], top, n});
    return writes;
}

inline std::vector<Write> restore_writes(int pf = 0)
{
    return {{GovernorNode[pf], "performance", 11},
            {MaxFreqNode[pf], "800000000", 9},
            {MinFreqNode[pf], "200000000", 9}};
}

// What a guardian or a later start writes for a monitor killed after the
// first `writes_before` writes of its switch (each read back): a limit the
// switch never wrote and read back still reads as saved, and is left as it
// is, since it may hold another request's value over the user's own.
inline std::vector<Write> repair_writes(size_t writes_before, int pf = 0)
{
    std::vector<Write> writes = {{GovernorNode[pf], "performance", 11}};
    if (writes_before >= 3)
        writes.push_back({MaxFreqNode[pf], "800000000", 9});
    if (writes_before >= 2)
        writes.push_back({MinFreqNode[pf], "200000000", 9});
    return writes;
}

inline std::vector<Write> concat(std::vector<Write> a, const std::vector<Write>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A number from the environment (run counts, seeds), or the fallback.
inline int env_int(const char* name, int fallback)
{
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// A whole file's text by POSIX reads; empty when it cannot be opened or read.
// A /proc file of a process that exits under the read fails with ESRCH,
// where a stream would throw: a process gone, or a file another process
// removed, is an answer here, not an error.
inline std::string read_file(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            text.clear();
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The live processes whose parent is `pid`: a monitor's guardian, once it
// has started one.
inline std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = readdir(proc)) {
        pid_t child = atoi(entry->d_name);
        if (child <= 0)
            continue;
        std::string text = read_file(std::string("/proc/") + entry->d_name + "/stat");
        // The name in parentheses may hold blanks; the fields after it do not.
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid && state != 'Z')
            children.push_back(child);
    }
    closedir(proc);
    return children;
}

// True once no child of this process runs: every guardian it adopted has
// finished its repair and let go of the lock. Asked once the test's own
// monitors have been waited for, so that only adopted guardians are left.
inline bool adopted_guardians_ended()
{
    return children_of(getpid()).empty();
}

// The system call the process is blocked in, as this machine numbers them
// (an emulator makes the host's calls for the tool), or why none.
inline std::string blocked_in(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.substr(close + 2, 1) != "S")
        return "not asleep";
    std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return call.substr(0, call.find(' '));
}

// True while the process holds `path` open: a monitor that has come as far
// as its claim on the state file. A process gone holds nothing.
inline bool holds_open(pid_t pid, const std::string& path)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* fds = opendir(dir.c_str());
    if (!fds)
        return false;
    bool held = false;
    while (dirent* entry = readdir(fds)) {
        char target[PATH_MAX];
        ssize_t n = readlink((dir + entry->d_name).c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            held = true;
    }
    closedir(fds);
    return held;
}

// Gone, or a zombie waiting for whichever process adopted it: either way
// its files are closed.
inline bool ended(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// Kills a monitor and whatever it started together, as a crash of the whole
// machine's user space would: nothing is left to put the board back but the
// next start.
inline void kill_with_guardian(pid_t monitor)
{
    kill(monitor, SIGSTOP);
    std::vector<pid_t> children = children_of(monitor);
    for (pid_t child : children)
        kill(child, SIGKILL);
    kill(monitor, SIGKILL);
    // Killed is not yet gone: a guardian holds the state file's lock until
    // its exit has closed its files, and a start before that would take
    // the record for a live owner's. A busy machine can take a while.
    for (pid_t child : children)
        for (int waited_ms = 0; !ended(child) && waited_ms < 10000; waited_ms += 5)
            usleep(5000);
}

// A pid no process holds now: a child's that has been reaped.
inline pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// Waits for the processes this one adopted (e2e_main makes it their
// subreaper): guardians whose monitors have gone. Kills any still there
// after `seconds`.
inline void reap_adopted(double seconds = 5)
{
    for (int waited_ms = 0;;) {
        pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r > 0)
            continue;
        if (r < 0)
            return; // none left
        if (waited_ms >= seconds * 1000)
            for (pid_t child : children_of(getpid()))
                kill(child, SIGKILL);
        usleep(2000);
        waited_ms += 2;
    }
}

// What a test writes to the board itself, as an operator's shell would.
inline void write_setting(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
    close(fd);
}

// One setting changed by hand, as somebody other than a monitor would.
struct ChangedCase {
    const char* name;
    const char* path;
    const char* text;
};

inline const ChangedCase kSettingChanges[] = {
    {"governor", GovernorNode[0], "powersave"},
    {"upper_limit", MaxFreqNode[0], "600000000"},
    {"lower_limit", MinFreqNode[0], "400000000"},
};

inline bool exited_with(int status, int code)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class OnBoard : public testing::Test {
protected:
    // Before the board goes: a guardian that is putting the board back after
    // its monitor died must finish on this board, never on the /sys that the
    // unmount uncovers.
    ~OnBoard() override
    {
        tool.reset();
        reap_adopted();
    }

    void start_board(Config config = fixed_board())
    {
        std::string why = NamespaceError;
        if (why.empty()) {
            board = std::make_unique<Board>(config);
            why = board->mount("/sys");
        }
        if (!why.empty()) {
            if (getenv("SIMBOARD_REQUIRED"))
                FAIL() << "the simulated board cannot run here: " << why;
            GTEST_SKIP() << "the simulated board cannot run here: " << why;
        }
        before = board->policy_state();
    }

    void start_tool(bool capture = true, const std::vector<std::string>& wrapper = {})
    {
        // Never start the tool on anything but this test's board.
        ASSERT_TRUE(board->proven_mounted("/sys")) << "/sys is not the simulated board";
        tool = std::make_unique<ToolRun>(capture, wrapper);
        tool_pid = tool->pid();
    }

    // Stops the tool with `sig` after `rows` rows and expects a clean shutdown.
    void stop_after_rows(size_t rows, int sig = SIGINT)
    {
        ASSERT_TRUE(tool->wait_for_rows(rows)) << testing::PrintToString(tool->output());
        tool->send(sig);
        int status = tool->wait();
        ASSERT_TRUE(exited_with(status, 0)) << "status " << status;
        ASSERT_EQ(tool->output().back(), '\n');
    }

    // From inside the board, sends `sig` to the tool while it waits on the
    // nth open of `path`: an exact point of start-up. signalled_at_open
    // turns true once it is sent.
    void signal_on_open(const char* path, int nth, int sig)
    {
        std::atomic<pid_t>* pid = &tool_pid;
        std::atomic<bool>* sent = &signalled_at_open;
        board->on_open(path, [pid, sent, nth, sig](int count) {
            for (int i = 0; i < 2000 && pid->load() == 0; ++i)
                usleep(1000);
            if (count == nth) {
                kill(pid->load(), sig);
                *sent = true;
            }
        });
    }

    // Another PM QoS request on the GPU, as a cooling device holds one:
    // sets, moves or (0) lifts its cap while the tool runs.
    void set_other_cap(uint64_t hz)
    {
        board->set_other_max_freq(hz);
    }

    std::unique_ptr<Board> board;
    std::unique_ptr<ToolRun> tool;
    std::atomic<pid_t> tool_pid{0};
    std::atomic<bool> signalled_at_open{false};
    std::map<std::string, std::string> before;
};

// A board test whose tool writes files: a temporary directory of its own,
// removed after the test.
class OnBoardWithDir : public OnBoard {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/board-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }

    // The tool with `args`, on the proven board only.
    void start_with(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {},
                    size_t read_limit = SIZE_MAX)
    {
        ASSERT_TRUE(board->proven_mounted("/sys")) << "/sys is not the simulated board";
        tool = std::make_unique<ToolRun>(true, wrapper, read_limit, args);
        tool_pid = tool->pid();
    }

    void start_with(const std::vector<std::string>& args, size_t read_limit)
    {
        start_with(args, {}, read_limit);
    }

    std::string dir;
};

// Polls `done` until it holds; false after `seconds`.
inline bool eventually(double seconds, const std::function<bool()>& done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(5000);
    }
    return true;
}

#define START_BOARD(...)                                                                                     \
    do {                                                                                                     \
        start_board(__VA_ARGS__);                                                                            \
        if (IsSkipped() || HasFatalFailure())                                                                \
            return;                                                                                          \
    } while (0)
