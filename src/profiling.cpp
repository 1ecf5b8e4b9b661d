#include "profiling.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform_nodes.h"

namespace {

// A whole decimal number, as the kernel prints the mask.
bool parse_mask(const char* text, unsigned* value)
{
    unsigned v = 0;
    if (!*text)
        return false;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || v > 0xffffffu)
            return false;
        v = v * 10 + static_cast<unsigned>(*c - '0');
    }
    *value = v;
    return true;
}

constexpr unsigned TimestampsBit = 1u << 1;

} // namespace

ProfilingForm profiling_form_of(const char* driver)
{
    if (strcmp(driver, "panfrost") == 0)
        return ProfilingFlag;
    if (strcmp(driver, "panthor") == 0)
        return ProfilingMask;
    return ProfilingNone;
}

bool profiling_shows_busy(ProfilingForm form, const char* now)
{
    unsigned v = 0;
    if (form == ProfilingFlag)
        return strcmp(now, "1") == 0 || strcmp(now, "Y") == 0;
    return form == ProfilingMask && parse_mask(now, &v) && (v & TimestampsBit) != 0;
}

bool plan_profiling(ProfilingForm form, const char* now, char* wrote, size_t size)
{
    unsigned v = 0;
    if (form == ProfilingFlag && (strcmp(now, "0") == 0 || strcmp(now, "N") == 0))
        return snprintf(wrote, size, "1") == 1;
    if (form == ProfilingMask && parse_mask(now, &v) && (v & TimestampsBit) == 0) {
        int n = snprintf(wrote, size, "%u", v | TimestampsBit);
        return n > 0 && static_cast<size_t>(n) < size;
    }
    return false;
}

bool profiling_untouched(const SettingsRecord& record, const char* now)
{
    if (!record.profiling_wrote[0])
        return false;
    unsigned a = 0, b = 0;
    if (parse_mask(now, &a) && parse_mask(record.profiling_wrote, &b))
        return a == b;
    return strcmp(now, record.profiling_wrote) == 0;
}

bool find_profiling(char* path, size_t size, ProfilingForm* form)
{
    *form = ProfilingNone;
    // Only a GPU found among the devfreq devices has a mainline driver.
    if (PF != PlatformFound)
        return false;
    char link[NodePathCapacity + 32];
    snprintf(link, sizeof link, "/sys/class/devfreq/%s/device/driver", Gpu.name);
    char target[256];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    *form = profiling_form_of(slash ? slash + 1 : target);
    if (*form == ProfilingNone)
        return false;
    int len = snprintf(path, size, "/sys/class/devfreq/%s/device/profiling", Gpu.name);
    return len > 0 && static_cast<size_t>(len) < size;
}

bool record_profiling_path(const SettingsRecord& record, char* path, size_t size)
{
    if (record.platform != PlatformFound || !is_plain_device_name(record.device))
        return false;
    int len = snprintf(path, size, "/sys/class/devfreq/%s/device/profiling", record.device);
    return len > 0 && static_cast<size_t>(len) < size;
}

bool read_profiling(const char* path, char* text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    if (text[n - 1] == '\n')
        --n;
    text[n] = '\0';
    return true;
}

bool put_back_profiling(const SettingsRecord& record)
{
    char path[NodePathCapacity + 32];
    char now[SavedTextSize];
    if (!record.profiling_wrote[0] || !record_profiling_path(record, path, sizeof path) ||
        !read_profiling(path, now, sizeof now) || !profiling_untouched(record, now))
        return false;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t len = strlen(record.profiling_saved);
    bool wrote = write(fd, record.profiling_saved, len) == static_cast<ssize_t>(len);
    close(fd);
    return wrote;
}
