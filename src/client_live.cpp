#include "client_live.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "client_table.h"
#include "gpu_clients.h"
#include "schedule.h"
#include "shutdown_signals.h"

namespace {

constexpr uint64_t RedrawEveryNs = 1000 * NsPerMs;
// The header and rule above the row stay on the screen, and the row itself.
constexpr uint32_t LinesAbove = 3;
constexpr uint32_t MaxTableLines = 64;
constexpr size_t TableLineCapacity = 160;
// An engine's column: its name as the driver gives it, cut to fit.
constexpr int EngineColumnWidth = 12;

bool OnTerminal = false;
uint32_t TermRows = 24;
uint32_t TermCols = 80;
uint32_t Drawn = 0; // lines the last drawing left below the row
uint64_t NextDrawNs = 0;
uint64_t LastDrawNs = 0;
uint64_t LastBusy[MaxClientProcs];
uint64_t LastEngine[MaxClientProcs][MaxFdInfoEngines];
// The process LastBusy was read from: the table gives a gone one's slot to
// a new one.
int32_t LastPid[MaxClientProcs];
char Screen[MaxTableLines * (TableLineCapacity + 8) + 64];

void read_size()
{
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
        TermRows = ws.ws_row;
        TermCols = ws.ws_col ? ws.ws_col : 80;
    }
}

// SIGWINCH stays blocked: a handler would cut the schedule's sleep short.
// Once a second a pending one says the terminal changed size.
void fit_after_resize()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || !sigismember(&pending, SIGWINCH))
        return;
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    timespec none = {0, 0};
    sigtimedwait(&winch, nullptr, &none);
    read_size();
}

// An engine's name as a column's heading: upper case, as the others, cut
// to the column and nothing unprintable.
void engine_heading(const char* engine, char out[EngineColumnWidth + 1])
{
    int k = 0;
    for (; engine[k] && k < EngineColumnWidth; ++k) {
        char c = engine[k];
        out[k] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c >= 0x20 && c < 0x7f ? c : '?';
    }
    out[k] = '\0';
}

size_t put_line(char* out, const char* text, size_t len)
{
    // Cut to the terminal's width: a wrapped line would scroll.
    size_t width = TermCols > 1 ? TermCols - 1 : 1;
    if (len > width)
        len = width;
    memcpy(out, "\n\033[K", 4);
    memcpy(out + 4, text, len);
    return len + 4;
}

void draw(uint64_t now)
{
    const ClientTable& table = get_client_table();
    uint64_t wall = now > LastDrawNs ? now - LastDrawNs : 0;
    LastDrawNs = now;
    // The busiest over the last second first.
    uint32_t order[MaxClientProcs];
    uint64_t busy[MaxClientProcs];
    static uint64_t engine_busy[MaxClientProcs][MaxFdInfoEngines];
    uint32_t n = 0;
    for (uint32_t i = 0; i < table.procs; ++i) {
        const ClientProc& p = table.proc[i];
        bool same = LastPid[i] == p.pid;
        uint64_t b = p.busy_ns;
        if (same && b >= LastBusy[i])
            b -= LastBusy[i];
        for (uint32_t e = 0; e < table.engines; ++e) {
            engine_busy[i][e] = p.engine_ns[e];
            if (same && p.engine_ns[e] >= LastEngine[i][e])
                engine_busy[i][e] -= LastEngine[i][e];
            LastEngine[i][e] = p.engine_ns[e];
        }
        LastBusy[i] = p.busy_ns;
        LastPid[i] = p.pid;
        if (!table.proc[i].live)
            continue;
        busy[i] = b;
        uint32_t at = n++;
        while (at > 0 && busy[order[at - 1]] < b) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }
    uint32_t room = TermRows > LinesAbove + 1 ? TermRows - LinesAbove - 1 : 0;
    if (room > MaxTableLines)
        room = MaxTableLines;
    uint32_t rows = n + 1 > room ? (room ? room - 1 : 0) : n;
    // A driver with several engines gets a column for each beside the sum.
    uint32_t engines = table.engines > 1 ? table.engines : 0;
    size_t len = 0;
    char line[TableLineCapacity];
    uint32_t lines = 0;
    if (room) {
        int m = snprintf(line, sizeof line, "%8s  %-16s %7s", "PID", "COMMAND", "GPU");
        for (uint32_t e = 0; e < engines; ++e) {
            char name[EngineColumnWidth + 1];
            engine_heading(table.engine_name[e], name);
            m += snprintf(line + m, sizeof line - static_cast<size_t>(m), " %*s", EngineColumnWidth, name);
        }
        m += snprintf(line + m, sizeof line - static_cast<size_t>(m), " %12s   (%u of %u)", "RESIDENT", rows, n);
        len += put_line(Screen + len, line, static_cast<size_t>(m));
        ++lines;
    }
    for (uint32_t r = 0; r < rows; ++r) {
        uint32_t i = order[r];
        const ClientProc& p = table.proc[i];
        char gpu[16] = "-";
        if (p.busy_known && wall)
            snprintf(gpu, sizeof gpu, "%6.2f%%", static_cast<double>(busy[i]) * 100 / static_cast<double>(wall));
        char resident[24] = "-";
        uint64_t bytes = 0;
        if (proc_resident(table, i, &bytes))
            format_memory(bytes, 12, resident, sizeof resident);
        char comm[ClientCommCapacity];
        clean_comm(p.comm, comm);
        int m = snprintf(line, sizeof line, "%8d  %-16s %7s", p.pid, comm, gpu);
        for (uint32_t e = 0; e < engines; ++e) {
            char share[16] = "-";
            if (p.busy_known && wall)
                snprintf(share, sizeof share, "%6.2f%%",
                         static_cast<double>(engine_busy[i][e]) * 100 / static_cast<double>(wall));
            m += snprintf(line + m, sizeof line - static_cast<size_t>(m), " %*s", EngineColumnWidth, share);
        }
        m += snprintf(line + m, sizeof line - static_cast<size_t>(m), " %12s", resident);
        len += put_line(Screen + len, line, static_cast<size_t>(m));
        ++lines;
    }
    // What the last drawing left below goes, and the cursor returns to the
    // row's line for the next row's carriage return.
    len += static_cast<size_t>(snprintf(Screen + len, sizeof Screen - len, "\033[J"));
    if (lines)
        len += static_cast<size_t>(snprintf(Screen + len, sizeof Screen - len, "\033[%uA\r", lines));
    Drawn = lines;
    write_out(STDOUT_FILENO, Screen, len);
}

bool start_client_live()
{
    OnTerminal = isatty(STDOUT_FILENO) == 1;
    if (!OnTerminal) {
        static const char line[] = "The live line is not on a terminal: the clients' table is left out.\n";
        // Before the first sample: a stopped terminal holds the run this long at most.
        write_bounded(STDERR_FILENO, line, sizeof line - 1, 200 * NsPerMs);
        return true;
    }
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    sigprocmask(SIG_BLOCK, &winch, nullptr);
    read_size();
    return true;
}

bool take_client_live(const Tick& tick)
{
    if (!OnTerminal || tick.mono_ns < NextDrawNs)
        return true;
    if (LastDrawNs == 0) {
        // The first second has nothing to show a share of yet.
        LastDrawNs = tick.mono_ns;
        NextDrawNs = tick.mono_ns + RedrawEveryNs;
        const ClientTable& table = get_client_table();
        for (uint32_t i = 0; i < table.procs; ++i) {
            LastBusy[i] = table.proc[i].busy_ns;
            LastPid[i] = table.proc[i].pid;
            memcpy(LastEngine[i], table.proc[i].engine_ns, sizeof LastEngine[i]);
        }
        return true;
    }
    NextDrawNs = tick.mono_ns + RedrawEveryNs;
    fit_after_resize();
    draw(tick.mono_ns);
    return true;
}

// The live row's line has ended: the table below it goes.
void finish_client_live()
{
    if (OnTerminal && Drawn)
        write_bounded(STDOUT_FILENO, "\033[J", 3, 100 * NsPerMs);
}

constexpr Sink ClientLive = {false, start_client_live, take_client_live, nullptr, finish_client_live};

} // namespace

const Sink* open_client_live()
{
    return &ClientLive;
}
