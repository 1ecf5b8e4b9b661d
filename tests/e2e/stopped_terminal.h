// A pseudo-terminal whose output is stopped, as Ctrl-S stops a terminal: a
// write to it blocks until it is started again, which its end does.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

class StoppedTerminal {
public:
    StoppedTerminal()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        path_ = ptsname(master_);
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        stopped_ = slave_ >= 0 && tcflow(slave_, TCOOFF) == 0;
    }

    ~StoppedTerminal()
    {
        if (slave_ >= 0) {
            tcflow(slave_, TCOON);
            close(slave_);
        }
        if (master_ >= 0)
            close(master_);
    }

    StoppedTerminal(const StoppedTerminal&) = delete;
    StoppedTerminal& operator=(const StoppedTerminal&) = delete;

    // False when no such terminal could be made here.
    bool stopped() const
    {
        return stopped_;
    }
    // Ctrl-Q: what was held goes out.
    void start()
    {
        tcflow(slave_, TCOON);
    }
    // What the terminal has shown so far, without waiting for more.
    std::string shown()
    {
        std::string text;
        char buf[4096];
        pollfd ready = {master_, POLLIN, 0};
        while (poll(&ready, 1, 200) > 0) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    // The terminal's path, for a command's redirection.
    const std::string& path() const
    {
        return path_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    bool stopped_ = false;
};
