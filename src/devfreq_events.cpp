#include "devfreq_events.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "node_text.h"

int32_t fd_events = -1;

namespace {

// tracefs where it is mounted of its own, else where older systems reach it
// through debugfs. Only a tracefs with instances serves a private one.
constexpr const char* TracefsRoots[] = {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"};
// Each monitor's instance is this name, a dot and its pid; an earlier
// version shared the name alone among all its monitors.
constexpr char InstancePrefix[] = "gpu_utilization_clock_tracing";
constexpr char EventDir[] = "events/devfreq/devfreq_monitor";

// An instance's path fits the first, a file in it the second.
constexpr size_t InstanceCapacity = 128;
constexpr size_t PathCapacity = 192;
char InstancesDir[64];
char Instance[InstanceCapacity];

// The name the kernel gives a process of this program (15 bytes at most),
// as this monitor's own shows it, for telling monitors from other
// processes that took a dead one's pid. Read at start, before the
// guardian renames itself.
char OwnComm[16];
constexpr size_t CommCapacity = sizeof OwnComm;

// The histogram is read a piece at a time into this, however long other
// triggers' histograms make it; a line of the tool's own is far shorter.
char HistChunk[4096];

// The first root with instances; false when there is none.
bool find_instances_dir()
{
    for (const char* root : TracefsRoots) {
        char dir[sizeof InstancesDir];
        snprintf(dir, sizeof dir, "%s/instances", root);
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            memcpy(InstancesDir, dir, sizeof dir);
            return true;
        }
    }
    return false;
}

void put_instance_path(char* out, int32_t pid)
{
    if (pid > 0)
        snprintf(out, InstanceCapacity, "%s/%s.%d", InstancesDir, InstancePrefix, pid);
    else
        snprintf(out, InstanceCapacity, "%s/%s", InstancesDir, InstancePrefix);
}

void put_event_path(char* out, const char* node)
{
    snprintf(out, PathCapacity, "%s/%s/%s", Instance, EventDir, node);
}

// tracefs takes a trigger in one write; EEXIST: the same one is there.
bool write_trigger(const char* name, bool remove)
{
    char path[PathCapacity];
    char text[256];
    size_t len = format_hist_trigger(name, remove, text, sizeof text);
    put_event_path(path, "trigger");
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || len == 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    ssize_t n = write(fd, text, len);
    int error = errno;
    close(fd);
    return n == static_cast<ssize_t>(len) || (!remove && n < 0 && error == EEXIST);
}

// A process's name without its newline, into CommCapacity bytes; false
// when it cannot be read.
bool read_comm(const char* path, char* comm)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, comm, CommCapacity - 1);
    close(fd);
    if (n <= 0)
        return false;
    if (comm[n - 1] == '\n')
        --n;
    comm[n] = '\0';
    return true;
}

bool is_monitor_comm(const char* comm)
{
    // However this one was started, a monitor started under the program's
    // own name is one too.
    return (OwnComm[0] && strcmp(comm, OwnComm) == 0) || strncmp(comm, InstancePrefix, CommCapacity - 1) == 0;
}

// Whether `pid` is a running monitor of this program. A zombie has ended;
// a process that cannot be looked at is taken for one: its instance waits
// for a start that can tell.
bool monitor_runs(int32_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT;
    // "PID (COMM) STATE ...": the name may hold blanks and parentheses,
    // the state follows the last ')'.
    char stat_text[128];
    ssize_t n = read(fd, stat_text, sizeof stat_text - 1);
    close(fd);
    if (n <= 0)
        return true;
    stat_text[n] = '\0';
    char* open_paren = strchr(stat_text, '(');
    char* close_paren = strrchr(stat_text, ')');
    if (!open_paren || !close_paren || close_paren < open_paren || close_paren[1] != ' ')
        return true;
    char state = close_paren[2];
    if (state == 'Z' || state == 'X')
        return false;
    *close_paren = '\0';
    return is_monitor_comm(open_paren + 1);
}

// Some other process of this program runs that has no instance of its
// own: it may be a monitor of the earlier version, on the shared instance.
bool other_monitor_runs(const int32_t* own_instances, size_t count)
{
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char buf[4096];
    long got;
    bool found = false;
    const int32_t self = static_cast<int32_t>(getpid());
    while (!found && (got = getdents64(fd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < got && !found;) {
            auto* entry = reinterpret_cast<dirent64*>(buf + at);
            at += entry->d_reclen;
            // A process's entry is its pid alone: read as an instance's
            // name without the prefix.
            char dotted[sizeof entry->d_name + 1];
            snprintf(dotted, sizeof dotted, ".%s", entry->d_name);
            int32_t pid = match_instance_pid(dotted, "");
            if (pid <= 0 || pid == self)
                continue;
            bool known = false;
            for (size_t i = 0; i < count; ++i)
                known = known || own_instances[i] == pid;
            found = !known && monitor_runs(pid);
        }
    }
    close(fd);
    return found;
}

} // namespace

size_t format_hist_trigger(const char* name, bool remove, char* out, size_t size)
{
    int n = snprintf(out, size, "%shist:keys=dev_name:vals=busy_time,total_time if dev_name == \"%s\"",
                     remove ? "!" : "", name);
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

size_t format_removed_notice(int32_t pid, char* out)
{
    int n =
        snprintf(out, RemovedNoticeCapacity, "Removed the tracefs instance %s.%d left by monitor pid %d.\n",
                 InstancePrefix, pid, pid);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void sweep_left_instances()
{
    if (!read_comm("/proc/self/comm", OwnComm))
        OwnComm[0] = '\0';
    if (!find_instances_dir())
        return;
    int fd = open(InstancesDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Listed first, removed after: a directory changed while it is read
    // may skip an entry.
    constexpr size_t MaxListed = 64;
    int32_t left[MaxListed];
    int32_t running[MaxListed];
    size_t n_left = 0, n_running = 0;
    bool shared = false;
    char buf[4096];
    long got;
    const int32_t self = static_cast<int32_t>(getpid());
    while ((got = getdents64(fd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(buf + at);
            at += entry->d_reclen;
            int32_t pid = match_instance_pid(entry->d_name, InstancePrefix);
            if (pid == 0)
                shared = true;
            // This pid's instance can only be a dead monitor's that had it.
            else if (pid > 0 && (pid == self || !monitor_runs(pid))) {
                if (n_left < MaxListed)
                    left[n_left++] = pid;
            } else if (pid > 0 && n_running < MaxListed)
                running[n_running++] = pid;
        }
    }
    close(fd);
    char path[InstanceCapacity];
    for (size_t i = 0; i < n_left; ++i) {
        put_instance_path(path, left[i]);
        // A file of it held open elsewhere keeps it (EBUSY): left alone.
        if (rmdir(path) == 0) {
            char line[RemovedNoticeCapacity];
            if (format_removed_notice(left[i], line) > 0)
                fputs(line, stdout);
        }
    }
    // A monitor of the earlier version holds the shared instance as long
    // as it runs; while any other process of this program runs without an
    // instance of its own, it may be one.
    if (shared && !other_monitor_runs(running, n_running)) {
        put_instance_path(path, 0);
        if (rmdir(path) == 0)
            printf("Removed the tracefs instance %s left by an earlier version.\n", InstancePrefix);
    }
}

bool tracefs_there()
{
    return find_instances_dir();
}

bool start_devfreq_events(const char* name)
{
    if (!find_instances_dir())
        return false;
    put_instance_path(Instance, static_cast<int32_t>(getpid()));
    // The sweep took any instance of this pid that a dead monitor left.
    if (mkdir(Instance, 0700) != 0) {
        Instance[0] = '\0';
        return false;
    }
    char path[PathCapacity];
    put_event_path(path, "hist");
    if (!write_trigger(name, false) || (fd_events = open(path, O_RDONLY | O_CLOEXEC)) < 0) {
        stop_devfreq_events(name);
        return false;
    }
    return true;
}

void stop_devfreq_events(const char* name)
{
    // An open file of the instance keeps the kernel from removing it.
    if (fd_events >= 0)
        close(fd_events);
    fd_events = -1;
    if (!Instance[0])
        return;
    // The kernel drops an instance's triggers with it; the trigger goes
    // first all the same, so that nothing runs on the event meanwhile.
    write_trigger(name, true);
    rmdir(Instance);
    Instance[0] = '\0';
}

bool read_hist_sums(const char* name, uint64_t* busy_time, uint64_t* total_time)
{
    HistScan scan = {};
    size_t kept = 0;       // the start of a line the last piece cut
    bool skipping = false; // a line longer than the buffer: nobody's entry of ours
    off_t offset = 0;
    for (;;) {
        size_t wanted = sizeof HistChunk - kept;
        // Each read from where the last ended continues the text the
        // first one made: the sums of one moment, however many reads.
        ssize_t n = pread(fd_events, HistChunk + kept, wanted, offset);
        if (n < 0)
            return false;
        offset += n;
        size_t end = kept + static_cast<size_t>(n);
        size_t start = 0;
        for (size_t i = kept; i < end; ++i) {
            if (HistChunk[i] != '\n')
                continue;
            if (!skipping)
                scan_hist_line(&scan, HistChunk + start, i - start, name);
            skipping = false;
            start = i + 1;
        }
        // A short read is the end of the text.
        if (static_cast<size_t>(n) < wanted) {
            if (start < end && !skipping)
                scan_hist_line(&scan, HistChunk + start, end - start, name);
            break;
        }
        kept = end - start;
        memmove(HistChunk, HistChunk + start, kept);
        if (kept == sizeof HistChunk) {
            skipping = true;
            kept = 0;
        }
    }
    if (!scan.found)
        return false;
    *busy_time = scan.busy_time;
    *total_time = scan.total_time;
    return true;
}

bool remove_ended_instance(int32_t pid, bool* held)
{
    *held = false;
    if (pid <= 0 || !find_instances_dir())
        return false;
    char path[InstanceCapacity];
    put_instance_path(path, pid);
    if (rmdir(path) == 0)
        return true;
    *held = errno == EBUSY;
    return false;
}

bool remove_left_instance(int32_t pid)
{
    bool held = false;
    return pid > 0 && !monitor_runs(pid) && remove_ended_instance(pid, &held);
}
