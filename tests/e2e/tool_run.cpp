#include "tool_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> tool_command()
{
    std::vector<std::string> words;
    const char* env = getenv("GPU_TOOL_COMMAND");
    std::istringstream in(env && *env ? env : TOOL_PATH);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

ToolRun::ToolRun(bool capture, const std::vector<std::string>& wrapper, size_t read_limit,
                 const std::vector<std::string>& args, bool own_group)
{
    std::vector<std::string> words = wrapper;
    for (auto& w : tool_command())
        words.push_back(w);
    for (auto& w : args)
        words.push_back(w);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        abort();
    // A reader that stops reading: the pipe at its smallest, one page, so
    // that the tool's writes soon fill it and block.
    if (capture && read_limit == 0)
        fcntl(fds[0], F_SETPIPE_SZ, 4096);
    err_fd_ = memfd_create("tool-stderr", MFD_CLOEXEC);
    if (err_fd_ < 0)
        abort();
    // Every signal held across the fork until the child's dispositions are
    // the defaults: one the test sends meanwhile waits for them instead of
    // meeting the suite's own (SIGHUP, SIGINT and SIGQUIT ignored, when
    // nohup or a background job started it), which would discard it.
    sigset_t all, held;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &held);
    pid_ = fork();
    if (pid_ == 0) {
        if (own_group)
            setpgid(0, 0);
        dup2(fds[1], STDOUT_FILENO);
        dup2(err_fd_, STDERR_FILENO);
        // Only the three standard descriptors, whatever the test process
        // was handed (a CI runner's pipes, say): how many a run may open
        // is part of what the tests check.
        close_range(3, ~0u, 0);
        // Every signal open and at its default action, as a shell would
        // start the tool in the foreground, however the suite was started:
        // nohup and a background job hand on SIGHUP, SIGINT and SIGQUIT
        // ignored, and a signal that comes before the tool's first line
        // would then be lost where the tests expect it to end the run.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &held, nullptr);
    // Both sides, so that the group exists whichever runs first.
    if (own_group)
        setpgid(pid_, pid_);
    close(fds[1]);
    if (!capture) {
        close(fds[0]);
        eof_ = true;
        return;
    }
    if (read_limit == 0) {
        out_fd_ = fds[0]; // open, and never read
        eof_ = true;
        return;
    }
    out_fd_ = fds[0];
    int fd = out_fd_;
    // Room for all the pipe can hold: a read then takes everything written
    // so far and ends where a write ended, never inside a row, however long
    // the reader was kept from running.
    int capacity = fcntl(fd, F_GETPIPE_SZ);
    size_t room = capacity > 4096 ? static_cast<size_t>(capacity) : 4096;
    reader_ = std::thread([this, fd, read_limit, room] {
        std::vector<char> buf(room);
        for (;;) {
            ssize_t n = read(fd, buf.data(), std::min(room, read_limit - output_.size()));
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(mutex_);
            if (n > 0)
                output_.append(buf.data(), static_cast<size_t>(n));
            if (n <= 0 || output_.size() >= read_limit) {
                if (n > 0) {
                    // The reader goes away: the tool's next write fails.
                    close(out_fd_);
                    out_fd_ = -1;
                }
                eof_ = true;
                changed_.notify_all();
                return;
            }
            changed_.notify_all();
        }
    });
}

ToolRun::~ToolRun()
{
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
        reader_.join();
    if (out_fd_ >= 0)
        close(out_fd_);
    // A sanitizer's report must still reach the test's log.
    std::string err = errors();
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos)
        fprintf(stderr, "%s", err.c_str());
    close(err_fd_);
}

namespace {

// The start-up line names the GPU first, then where its load comes from.
bool is_startup_line(const std::string& line)
{
    return line.find("; load from ") != std::string::npos ||
           line.find("; no load figures; ") != std::string::npos;
}

} // namespace

std::string ToolRun::errors()
{
    std::string text = all_errors();
    size_t end = text.find('\n');
    if (end != std::string::npos && is_startup_line(text.substr(0, end)))
        text.erase(0, end + 1);
    return text;
}

std::string ToolRun::startup_line()
{
    std::string text = all_errors();
    size_t end = text.find('\n');
    if (end == std::string::npos || !is_startup_line(text.substr(0, end)))
        return "";
    return text.substr(0, end);
}

std::string ToolRun::all_errors()
{
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(err_fd_, buf, sizeof buf, at);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

std::string ToolRun::output()
{
    std::lock_guard lock(mutex_);
    return output_;
}

bool ToolRun::wait_for(const std::function<bool(const std::string&)>& ready, double seconds)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return ready(output_) || eof_;
    }) && ready(output_);
}

bool ToolRun::wait_for_rows(size_t rows, double seconds)
{
    return wait_for([rows](const std::string& out) { return count_rows(out) >= rows; }, seconds);
}

void ToolRun::send(int sig)
{
    kill(pid_, sig);
}

bool ToolRun::running()
{
    if (reaped_)
        return false;
    // WNOWAIT: look without reaping, so wait() still gets the status.
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int ToolRun::wait(double seconds)
{
    if (reaped_)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            return -1;
        }
        usleep(2000);
    }
    reaped_ = true;
    // The tool is gone, but what it wrote last may still sit in the pipe:
    // let the reader drain it before anyone looks at the output.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return eof_; });
    return status_;
}

size_t count_rows(const std::string& output)
{
    size_t rows = 0;
    for (char c : output)
        rows += c == '\r';
    return rows;
}

std::string last_row(const std::string& output)
{
    size_t at = output.rfind('\r');
    return at == std::string::npos ? "" : output.substr(at);
}
