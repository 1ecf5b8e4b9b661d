/*
 * Finds a GPU driver's profiling switch, decides what text turns on busy time, and puts the saved
 * text back later. find_profiling reads the form from the driver link of the device in Gpu, so Gpu
 * and PF must be set before it is called. The text from read_profiling then goes to
 * profiling_shows_busy and plan_profiling, which only judge it and write nothing to the switch.
 * put_back_profiling instead works from a SettingsRecord and finds the path again by the recorded
 * device name.
 */
#include "profiling.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "drm_nodes.h"
#include "platform_nodes.h"

namespace {

// A whole decimal number, as the kernel prints the mask.
bool parse_mask(const char* text, unsigned* value)
{
    unsigned v = 0;
    // Without this an empty text would skip the loop and pass as a valid 0.
    if (!*text)
        return false;
    for (const char* c = text; *c; ++c) {
        // Checked before the multiplication, so v cannot wrap: from 16777215 the largest result is
        // 167772159, and one more digit after that is refused.
        if (*c < '0' || *c > '9' || v > 0xffffffu)
            return false;
        v = v * 10 + static_cast<unsigned>(*c - '0');
    }
    *value = v;
    return true;
}

constexpr unsigned TimestampsBit = 1u << 1;

// Where the switch of the devfreq device `name`'s GPU is: its platform
// device's `profiling` (panfrost from 6.10, panthor), or before 6.10
// panfrost's debugfs `profile` in the directory of the GPU's primary DRM
// node, named by its minor.
bool locate_profiling(const char* name, char* path, size_t size)
{
    int len = snprintf(path, size, "/sys/class/devfreq/%s/device/profiling", name);
    // snprintf returns the length it needed, so a path cut short is refused here rather than
    // looked up as some other file.
    if (len <= 0 || static_cast<size_t>(len) >= size)
        return false;
    if (access(path, F_OK) == 0)
        return true;
    char link[NodePathCapacity + 32], gpu[PATH_MAX];
    snprintf(link, sizeof link, "/sys/class/devfreq/%s/device", name);
    if (!realpath(link, gpu))
        return false;
    DrmNode nodes[8];
    uint32_t count = find_drm_nodes_of(gpu, nodes, 8);
    for (uint32_t i = 0; i < count; ++i) {
        if (!nodes[i].primary)
            continue;
        len = snprintf(path, size, "/sys/kernel/debug/dri/%u/profile", nodes[i].minor_no);
        // On failure the loop goes on to the next primary node, so after a false return `path` may
        // hold a name that was tried and not found.
        if (len > 0 && static_cast<size_t>(len) < size && access(path, F_OK) == 0)
            return true;
    }
    return false;
}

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
    // debugfs's `profile` is a number: any but 0 is on.
    if (form == ProfilingFlag)
        return strcmp(now, "Y") == 0 || (parse_mask(now, &v) && v != 0);
    // For a mask, "3" has the timestamps bit and shows busy time, while "1" does not.
    return form == ProfilingMask && parse_mask(now, &v) && (v & TimestampsBit) != 0;
}

bool plan_profiling(ProfilingForm form, const char* now, char* wrote, size_t size)
{
    unsigned v = 0;
    if (form == ProfilingFlag && (strcmp(now, "0") == 0 || strcmp(now, "N") == 0))
        return snprintf(wrote, size, "1") == 1;
    if (form == ProfilingMask && parse_mask(now, &v) && (v & TimestampsBit) == 0) {
        // The bit is added to what is set already: "1" becomes "3" and "0" becomes "2".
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
    // Text is compared only when either side is not a plain number.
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
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    // A target ending in "/drivers/panthor" leaves "panthor".
    const char* slash = strrchr(target, '/');
    *form = profiling_form_of(slash ? slash + 1 : target);
    return *form != ProfilingNone && locate_profiling(Gpu.name, path, size);
}

bool record_profiling_path(const SettingsRecord& record, char* path, size_t size)
{
    // The recorded name becomes part of a path, so it is checked before locate_profiling uses it.
    return record.platform == PlatformFound && is_plain_device_name(record.device) &&
           locate_profiling(record.device, path, size);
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
    // "1\n" is read as two bytes and kept as "1", which the exact comparisons with "0", "N" and
    // "Y" rely on.
    if (text[n - 1] == '\n')
        --n;
    text[n] = '\0';
    return true;
}

bool put_back_profiling(const SettingsRecord& record)
{
    char path[NodePathCapacity + 32];
    char now[SavedTextSize];
    // The order matters: the path is needed for the read, and the text read for the comparison,
    // all before the switch is opened for writing.
    if (!record.profiling_wrote[0] || !record_profiling_path(record, path, sizeof path) ||
        !read_profiling(path, now, sizeof now) || !profiling_untouched(record, now))
        return false;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t len = strlen(record.profiling_saved);
    // A short write counts as a failure.
    bool wrote = write(fd, record.profiling_saved, len) == static_cast<ssize_t>(len);
    close(fd);
    return wrote;
}
