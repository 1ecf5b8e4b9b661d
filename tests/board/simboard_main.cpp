// simboard: runs a command with the simulated board mounted over /sys (and a
// /run of its own) in a private mount namespace, then tells what the command
// and everything it started wrote to the board and whether the board ended
// as it began.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"

namespace {

volatile pid_t Child = -1;

void forward(int sig)
{
    if (Child > 0)
        kill(Child, sig);
}

[[noreturn]] void usage(const char* why)
{
    fprintf(stderr,
            "simboard: %s\n"
            "usage: simboard [--platform dt|acpi|both|neither] [--rule modern|legacy]\n"
            "                [--load lively|fixed] [--busy N --idle N] [--governor NAME]\n"
            "                [--run-readonly] [--quiet] -- COMMAND [ARG...]\n"
            "COMMAND may start several monitors (sh -c '...'): the board stays up until\n"
            "the last process it started has ended.\n",
            why);
    exit(2);
}

std::string show(const std::string& bytes)
{
    std::string out;
    for (char c : bytes)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "\"" + out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    simboard::Config config;
    config.load = simboard::Load::Lively;
    bool quiet = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--platform") {
            std::string v = value();
            if (v == "dt")
                config.platform = simboard::Platform::DeviceTree;
            else if (v == "acpi")
                config.platform = simboard::Platform::Acpi;
            else if (v == "both")
                config.platform = simboard::Platform::Both;
            else if (v == "neither")
                config.platform = simboard::Platform::Neither;
            else
                usage("unknown platform");
        } else if (arg == "--rule") {
            std::string v = value();
            if (v != "modern" && v != "legacy")
                usage("unknown rule");
            config.rule = v == "legacy" ? simboard::LimitRule::Legacy : simboard::LimitRule::Modern;
        } else if (arg == "--load") {
            std::string v = value();
            if (v != "lively" && v != "fixed")
                usage("unknown load");
            config.load = v == "fixed" ? simboard::Load::Fixed : simboard::Load::Lively;
        } else if (arg == "--busy") {
            config.busy_time = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 10));
        } else if (arg == "--idle") {
            config.idle_time = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 10));
        } else if (arg == "--governor") {
            config.governor = value();
        } else if (arg == "--run-readonly") {
            config.run = simboard::RunDir::ReadOnly;
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    if (i >= argc)
        usage("no command given");

    // 77 tells a test runner to skip; where the board is required, a board
    // that cannot run is a failure.
    const int cannot_run = getenv("SIMBOARD_REQUIRED") ? 1 : 77;
    std::string why = simboard::enter_private_namespace();
    if (!why.empty()) {
        fprintf(stderr, "simboard: cannot run here: %s\n", why.c_str());
        return cannot_run;
    }
    simboard::Board board(config);
    why = board.mount("/sys");
    if (!why.empty() || !board.proven_mounted("/sys")) {
        fprintf(stderr, "simboard: cannot mount the board: %s\n",
                why.empty() ? "not the board on /sys" : why.c_str());
        return cannot_run;
    }
    auto before = board.policy_state();

    struct sigaction action = {};
    action.sa_handler = forward;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    // Monitors that a script leaves running in the background come back to
    // this process when the script ends: the board stays up until the last.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execvp(argv[i], argv + i);
        fprintf(stderr, "simboard: cannot run %s: %s\n", argv[i], strerror(errno));
        _exit(127);
    }
    Child = pid;
    int status = 0;
    struct rusage usage = {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    Child = -1;
    for (;;) {
        pid_t orphan = wait(nullptr);
        if (orphan < 0 && errno == ECHILD)
            break;
    }
    auto state = board.state_text();
    auto after = board.policy_state();
    auto journal = board.journal();
    board.unmount();

    if (!quiet) {
        fprintf(stderr, "\nsimboard: %zu write(s) to the board, in order:\n", journal.size());
        for (const auto& w : journal)
            fprintf(stderr, "  %-78s %-20s %s\n", w.path.c_str(), show(w.bytes).c_str(),
                    w.result >= 0 ? "ok" : strerror(static_cast<int>(-w.result)));
        bool same = true;
        for (const auto& [path, text] : before)
            if (after[path] != text) {
                same = false;
                fprintf(stderr, "  changed: %s %s -> %s\n", path.c_str(), show(text).c_str(),
                        show(after[path]).c_str());
            }
        if (state && !state->empty())
            fprintf(stderr, "simboard: %s/%s holds:\n%s", "/run", simboard::StateFileName, state->c_str());
        fprintf(stderr, "simboard: peak resident memory of the command: %ld KiB\n", usage.ru_maxrss);
        fprintf(stderr, "simboard: board at the end %s\n",
                same ? "is exactly as it began: every setting was put back" : "differs from the start");
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
