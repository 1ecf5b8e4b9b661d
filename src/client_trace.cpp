/*
 * Writes the per-process client figures beside the main trace, as an extra key in a JSON record or
 * as rows in a CSV file of their own. Both forms format whatever the shared client table and
 * record hold at the time of the call. For CSV, opening derives the path and hands back a table of
 * callbacks; the header goes out at start, then one block of rows per tick through the static
 * buffer.
 */
#include "client_trace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "client_table.h"
#include "gpu_clients.h"
#include "protected_open.h"
#include "shutdown_signals.h"

namespace {

int32_t fd_clients = -1;
char ClientsPath[PATH_MAX];
bool Created = false;
bool WriteFailed = false;
char Lines[ClientsJsonCapacity];

void say(const char* what, const char* why)
{
    char text[PATH_MAX + 256];
    int len = snprintf(text, sizeof text, "error: %s %s: %s\n", what, ClientsPath, why);
    if (len > 0) {
        write_error_line(text, static_cast<size_t>(len) < sizeof text ? len : sizeof text - 1);
    }
}

// As the trace: whole lines or none, a failure said once, the run goes on.
bool append(const char* text, size_t len)
{
    // Only a broken pipe returns false; after other failures the block is dropped and the caller
    // carries on.
    ssize_t n = write(fd_clients, text, len);
    if (n == static_cast<ssize_t>(len))
        return true;
    if (n < 0 && errno == EPIPE)
        return false;
    // A short write sets no errno, so it is reported as a full disk.
    int cause = n < 0 ? errno : ENOSPC;
    if (n > 0) {
        // With 30 of 80 bytes written and the offset now 1030, the file is cut back to 1000.
        // ftruncate leaves the offset alone, so without the seek the next write would leave a gap
        // of zero bytes. A pipe fails lseek and is left as it is.
        off_t end = lseek(fd_clients, 0, SEEK_CUR);
        if (end >= n && ftruncate(fd_clients, end - n) == 0)
            lseek(fd_clients, end - n, SEEK_SET);
    }
    if (!WriteFailed && cause != EINTR) {
        WriteFailed = true;
        say("cannot write", strerror(cause));
    }
    return true;
}

bool start_clients_csv()
{
    struct stat st;
    // An earlier file is emptied once sampling starts, as the trace is.
    if (!Created && fstat(fd_clients, &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0 &&
        ftruncate(fd_clients, 0) != 0)
        say("cannot empty", strerror(errno));
    return append(ClientsCsvHeader, sizeof ClientsCsvHeader - 1);
}

bool take_clients_csv(const Tick& tick)
{
    size_t len = format_clients_csv(get_client_table(), get_client_record(), tick.mono_ns, Lines, sizeof Lines);
    return len == 0 || append(Lines, len);
}

void finish_clients_csv() {}

constexpr Sink ClientsCsv = {false, start_clients_csv, take_clients_csv, nullptr, finish_clients_csv};

} // namespace

size_t add_clients_to_record(char* record, size_t len, size_t size)
{
    if (len < 2 || record[len - 2] != '}')
        return len;
    char* at = record + len - 2;
    *at = ',';
    size_t room = size - (len - 1);
    size_t n = format_clients_json(get_client_table(), get_client_record(), at + 1, room);
    if (n == 0 || n + 2 > room) {
        *at = '}';
        return len;
    }
    // With len 10, the comma replaces the brace at index 8, n bytes start at 9, and the new ending
    // brings the length to 11 + n.
    at[1 + n] = '}';
    at[2 + n] = '\n';
    return len + n + 1;
}

bool name_clients_csv(const char* path, char* out, size_t size)
{
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    // Searched in the last component only, so a dot in a directory's name cuts nothing: "a.b/run"
    // gives "a.b/run.clients.csv".
    const char* dot = strrchr(base, '.');
    // A name that is all extension (".csv") keeps it as its stem.
    size_t stem = dot && dot != base ? static_cast<size_t>(dot - path) : strlen(path);
    int n = snprintf(out, size, "%.*s.clients.csv", static_cast<int>(stem), path);
    return n > 0 && static_cast<size_t>(n) < size;
}

const Sink* open_clients_csv(const char* trace_path)
{
    if (!name_clients_csv(trace_path, ClientsPath, sizeof ClientsPath)) {
        // The message prints ClientsPath, so it borrows the trace's path here.
        snprintf(ClientsPath, sizeof ClientsPath, "%s", trace_path);
        say("cannot open the clients' file beside", strerror(ENAMETOOLONG));
        return nullptr;
    }
    const char* refusal = nullptr;
    fd_clients = open_protected(ClientsPath, &refusal, &Created);
    if (fd_clients < 0) {
        say("cannot open", refusal ? refusal : strerror(errno));
        return nullptr;
    }
    return &ClientsCsv;
}

void abandon_clients_csv()
{
    if (fd_clients < 0)
        return;
    // Removed only if this run created it, it is still empty and the name still leads to the open
    // file. The descriptor stays open until after the check, so the inode number cannot be reused
    // meanwhile.
    struct stat held, named;
    if (Created && fstat(fd_clients, &held) == 0 && lstat(ClientsPath, &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && named.st_size == 0)
        unlink(ClientsPath);
    close(fd_clients);
    fd_clients = -1;
}
