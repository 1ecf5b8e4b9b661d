#include "devfreq_events.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t fd_events = -1;

namespace {

// tracefs where it is mounted of its own, else where older systems reach it
// through debugfs. Only a tracefs with instances serves a private one.
constexpr const char* TracefsRoots[] = {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"};
constexpr char InstanceName[] = "gpu_utilization_clock_tracing";
constexpr char EventDir[] = "events/devfreq/devfreq_monitor";

constexpr size_t InstanceCapacity = 128;
constexpr size_t PathCapacity = 192;
char Instance[InstanceCapacity];

// The first root with instances; false when there is none.
bool find_instance_path()
{
    for (const char* root : TracefsRoots) {
        char dir[64];
        snprintf(dir, sizeof dir, "%s/instances", root);
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            snprintf(Instance, sizeof Instance, "%s/%s", dir, InstanceName);
            return true;
        }
    }
    return false;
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

void remove_instance(const char* name)
{
    // The kernel drops an instance's triggers with it; the trigger goes
    // first all the same, so that nothing runs on the event meanwhile.
    write_trigger(name, true);
    rmdir(Instance);
}

} // namespace

size_t format_hist_trigger(const char* name, bool remove, char* out, size_t size)
{
    int n = snprintf(out, size, "%shist:keys=dev_name:vals=busy_time,total_time if dev_name == \"%s\"",
                     remove ? "!" : "", name);
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

EventsStart start_devfreq_events(const char* name)
{
    if (!find_instance_path())
        return EventsNoTracefs;
    bool taken_over = false;
    if (mkdir(Instance, 0700) != 0) {
        if (errno != EEXIST)
            return EventsFailed;
        // Left by a run that ended without removing it: removed, or, when
        // something still holds it, taken over as it is.
        remove_instance(name);
        if (mkdir(Instance, 0700) != 0) {
            if (errno != EEXIST)
                return EventsFailed;
            taken_over = true;
        }
    }
    char path[PathCapacity];
    put_event_path(path, "hist");
    if (!write_trigger(name, false) || (fd_events = open(path, O_RDONLY | O_CLOEXEC)) < 0) {
        stop_devfreq_events(name);
        return EventsFailed;
    }
    return taken_over ? EventsTakenOver : EventsStarted;
}

void stop_devfreq_events(const char* name)
{
    // An open file of the instance keeps the kernel from removing it.
    if (fd_events >= 0)
        close(fd_events);
    fd_events = -1;
    if (Instance[0] || find_instance_path())
        remove_instance(name);
}
