// Runs the real tool as a child with its standard output captured.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The tool's command line: GPU_TOOL_COMMAND (words split on blanks, e.g. an
// emulator and a binary) when set, else the binary this build made.
std::vector<std::string> tool_command();

class ToolRun {
public:
    // Without capture the pipe's reading end is closed at once: every write
    // of the tool meets a pipe with no reader.
    // `wrapper` goes before the tool's command line (valgrind, say).
    // With a `read_limit` the reader goes away once it has that many bytes,
    // as `head -c` would; with 0 it never reads but keeps the pipe open, as
    // a reader that stopped reading does, and the pipe holds one page only.
    // `args` follow the tool's command line. With
    // `own_group` the tool leads a process group of its own, as a shell's
    // job does: signals for the whole group go to pid() negated.
    explicit ToolRun(bool capture = true, const std::vector<std::string>& wrapper = {},
                     size_t read_limit = SIZE_MAX, const std::vector<std::string>& args = {},
                     bool own_group = false);
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    std::string output();
    // Everything written to standard error so far, by the tool and by any
    // process it started that kept its standard error.
    std::string all_errors();
    // The same without the start-up line, which most runs begin with.
    std::string errors();
    // The start-up line without its newline; empty when there is none.
    std::string startup_line();
    // Waits until the output satisfies `ready`; false on time-out.
    bool wait_for(const std::function<bool(const std::string&)>& ready, double seconds = 10);
    // Rows are counted by their leading carriage returns.
    bool wait_for_rows(size_t rows, double seconds = 10);
    void send(int sig);
    // True while the tool has not exited.
    bool running();
    // The wait status; the tool is killed, and -1 returned, after `seconds`.
    int wait(double seconds = 10);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1; // a memory file: writes to it never block
    bool reaped_ = false;
    int status_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool eof_ = false;
    std::thread reader_;
};

size_t count_rows(const std::string& output);
// The text after the last carriage return: the row on screen.
std::string last_row(const std::string& output);
