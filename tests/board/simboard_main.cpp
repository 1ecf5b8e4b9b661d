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
#include "simboard_options.h"

namespace {

volatile pid_t Child = -1;

void forward(int sig)
{
    if (Child > 0)
        kill(Child, sig);
}

[[noreturn]] void refuse(const std::string& why)
{
    fprintf(stderr, "simboard: %s\nTry 'simboard --help'.\n", why.c_str());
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
    const simboard::Options options = simboard::parse_options(argc, argv);
    if (options.help) {
        fputs(simboard::usage_text(), stdout);
        return 0;
    }
    if (!options.error.empty())
        refuse(options.error);
    const simboard::Config& config = options.config;
    const bool quiet = options.quiet;
    const int i = options.command;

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
    auto states = board.state_files();
    auto after = board.policy_state();
    auto journal = board.journal();
    auto instances = board.trace_instances();
    auto trace_root = board.trace_root();
    board.unmount();

    if (!quiet) {
        if (journal.empty())
            fprintf(stderr, "\nsimboard: no write to the board\n");
        else if (journal.size() == 1)
            fprintf(stderr, "\nsimboard: 1 write to the board:\n");
        else
            fprintf(stderr, "\nsimboard: %zu writes to the board, in order:\n", journal.size());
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
        for (const auto& name : instances)
            fprintf(stderr, "simboard: tracefs instance left: %s/instances/%s\n", trace_root.c_str(),
                    name.c_str());
        for (const auto& [name, text] : states)
            fprintf(stderr, "simboard: /run/%s holds:\n%s", name.c_str(), text.c_str());
        fprintf(stderr, "simboard: peak resident memory of the command: %ld KiB\n", usage.ru_maxrss);
        // A run that changed no setting (a watcher: its tracefs writes are
        // no setting; the driver's profiling switch is one) had nothing to
        // put back.
        bool setting_written = false;
        for (const auto& w : journal)
            for (const char* node : {"/governor", "/max_freq", "/min_freq", "/profiling", "/profile"})
                if (w.path.size() >= strlen(node) &&
                    w.path.compare(w.path.size() - strlen(node), strlen(node), node) == 0)
                    setting_written = true;
        const char* end = !same             ? "differs from the start"
                          : setting_written ? "is exactly as it began: every setting was put back"
                                            : "is exactly as it began: no setting was written";
        fprintf(stderr, "simboard: board at the end %s\n", end);
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
