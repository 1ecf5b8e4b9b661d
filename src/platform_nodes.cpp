#include "platform_nodes.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

uint32_t PF = PlatformUnknown;
GpuNodes Gpu = {};

// Three routes reach the same devfreq device: the governor through the GPU
// driver's misc device, the limits and the frequency list through the
// platform device, the current frequency through the devfreq class.
const char* const GovernorNode[2] = {
    "/sys/class/misc/mali0/device/devfreq/15000000.gpu/governor",
    "/sys/class/misc/mali0/device/devfreq/QTRV5000:00/governor",
};
const char* const MaxFreqNode[2] = {
    "/sys/devices/platform/soc@0/15000000.gpu/devfreq/15000000.gpu/max_freq",
    "/sys/devices/platform/QTRV5000:00/devfreq/QTRV5000:00/max_freq",
};
const char* const MinFreqNode[2] = {
    "/sys/devices/platform/soc@0/15000000.gpu/devfreq/15000000.gpu/min_freq",
    "/sys/devices/platform/QTRV5000:00/devfreq/QTRV5000:00/min_freq",
};
const char* const AvailFreqNode[2] = {
    "/sys/devices/platform/soc@0/15000000.gpu/devfreq/15000000.gpu/available_frequencies",
    "/sys/devices/platform/QTRV5000:00/devfreq/QTRV5000:00/available_frequencies",
};
const char* const ClkNode[2] = {
    "/sys/class/devfreq/15000000.gpu/cur_freq",
    "/sys/class/devfreq/QTRV5000:00/cur_freq",
};
// The kernel's own count of the time at each frequency.
const char* const TransStatNode[2] = {
    "/sys/class/devfreq/15000000.gpu/trans_stat",
    "/sys/class/devfreq/QTRV5000:00/trans_stat",
};
const char* const DevfreqName[2] = {"15000000.gpu", "QTRV5000:00"};
const char* const UtilNode = "/sys/kernel/debug/mali0/dvfs_utilization";
const char* const CoreNode = "/sys/class/misc/mali0/device/core_mask";

int32_t get_platform()
{
    // F_OK only: a governor node the user may not open still names the
    // platform; whoever opens it later copes with the refusal.
    if (access(GovernorNode[PlatformDeviceTree], F_OK) == 0)
        return PlatformDeviceTree;
    if (access(GovernorNode[PlatformAcpi], F_OK) == 0)
        return PlatformAcpi;
    return PlatformUnknown;
}

namespace {

constexpr char DevfreqClass[] = "/sys/class/devfreq";
// The vendor driver's misc device links to the GPU it drives; its debugfs
// directory carries the same name.
constexpr char MiscMaliDevice[] = "/sys/class/misc/mali0/device";
constexpr char MiscMali[] = "/sys/class/misc/mali0";

// As much of `text` as fits, always terminated.
void copy_text(char* out, size_t size, const char* text)
{
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

char* append(char* p, const char* end, const char* text)
{
    size_t n = strnlen(text, static_cast<size_t>(end - p) - 1);
    memcpy(p, text, n);
    p[n] = '\0';
    return p + n;
}

// A plain name (under DeviceNameCapacity) and a short node name always fit.
void put_device_path(char* out, const char* name, const char* node)
{
    const char* end = out + NodePathCapacity;
    char* p = append(out, end, DevfreqClass);
    p = append(p, end, "/");
    p = append(p, end, name);
    p = append(p, end, "/");
    append(p, end, node);
}

bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Both links lead to the same directory once every link on the way is
// followed.
bool same_target(const char* a, const char* b)
{
    char real_a[PATH_MAX];
    char real_b[PATH_MAX];
    return realpath(a, real_a) && realpath(b, real_b) && strcmp(real_a, real_b) == 0;
}

// Text from sysfs, a device tree property or a link, printed for the user:
// bytes that are not printable ASCII are shown as '?'.
void print_clean(const char* text, size_t len)
{
    // A piece at a time: the whole text is shown, however long.
    char out[128];
    for (size_t at = 0; at < len;) {
        size_t n = len - at < sizeof out ? len - at : sizeof out;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(text[at + i]);
            out[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        }
        fwrite(out, 1, n, stdout);
        at += n;
    }
}

void print_clean(const char* text)
{
    print_clean(text, strlen(text));
}

// What a devfreq device is, as sysfs tells it.
struct Seen {
    char name[DeviceNameCapacity];
    char driver[64];       // the bound driver's name; empty: none
    char compatible[128];  // the device tree node's list, NUL-separated
    size_t compatible_len; // 0: no device tree node or no list
    bool misc_mali;        // the vendor driver's misc device is this one
};

// The last part of the driver link's target; empty when there is none.
void read_driver(const char* link, char* out, size_t size)
{
    char target[PATH_MAX];
    out[0] = '\0';
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        const char* base = strrchr(target, '/');
        copy_text(out, size, base ? base + 1 : target);
    }
}

void read_device(const char* name, Seen* seen)
{
    *seen = {};
    copy_text(seen->name, sizeof seen->name, name);
    char path[NodePathCapacity];
    put_device_path(path, name, "device/driver");
    read_driver(path, seen->driver, sizeof seen->driver);
    put_device_path(path, name, "device/of_node/compatible");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = read(fd, seen->compatible, sizeof seen->compatible);
        seen->compatible_len = got > 0 ? static_cast<size_t>(got) : 0;
        close(fd);
    }
    put_device_path(path, name, "device");
    seen->misc_mali = same_target(MiscMaliDevice, path);
}

bool is_mali_gpu(const Seen& seen)
{
    return is_mali_driver(seen.driver) || names_mali_gpu(seen.compatible, seen.compatible_len) ||
           seen.misc_mali;
}

// One devfreq device not taken, as the line of those seen lists it.
void print_not_taken(const Seen& seen)
{
    print_clean(seen.name);
    fputs(" (", stdout);
    if (seen.driver[0]) {
        fputs("driver ", stdout);
        print_clean(seen.driver);
    } else {
        fputs("no driver", stdout);
    }
    if (seen.compatible_len == 0) {
        fputs(", no compatible)", stdout);
        return;
    }
    fputs(", compatible", stdout);
    const char* end = seen.compatible + seen.compatible_len;
    for (const char* s = seen.compatible; s < end && *s;) {
        size_t n = strnlen(s, static_cast<size_t>(end - s));
        fputc(' ', stdout);
        print_clean(s, n);
        s += n + 1;
    }
    fputc(')', stdout);
}

// The devfreq class's entry whose name sorts next after `after` ("" for the
// first), put into `name` in its place; false when there is none. Each call
// reads the directory afresh: a board has a handful, and no count of them is
// too many to look at.
bool next_devfreq_device(char* name)
{
    char after[DeviceNameCapacity];
    copy_text(after, sizeof after, name);
    char* out = name;
    int fd = open(DevfreqClass, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = false;
    alignas(dirent64) char buf[4096];
    ssize_t got;
    while ((got = getdents64(fd, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buf + off);
            off += entry->d_reclen;
            if (!is_plain_device_name(entry->d_name) || strcmp(entry->d_name, after) <= 0 ||
                (found && strcmp(entry->d_name, out) >= 0))
                continue;
            copy_text(out, DeviceNameCapacity, entry->d_name);
            found = true;
        }
    }
    close(fd);
    return found;
}

bool discover_gpu()
{
    char name[DeviceNameCapacity] = "";
    char gpu[DeviceNameCapacity] = "";
    Seen seen;
    size_t count = 0;
    size_t gpus = 0;
    while (next_devfreq_device(name)) {
        ++count;
        read_device(name, &seen);
        if (is_mali_gpu(seen)) {
            ++gpus;
            copy_text(gpu, sizeof gpu, name);
        }
    }
    if (gpus == 1) {
        route_found_device(gpu);
        return true;
    }
    if (gpus > 1) {
        fputs("error: several Mali GPUs: ", stdout);
        const char* separator = "";
        for (name[0] = '\0'; next_devfreq_device(name);) {
            read_device(name, &seen);
            if (is_mali_gpu(seen)) {
                fputs(separator, stdout);
                print_clean(seen.name);
                separator = ", ";
            }
        }
        fputs("; pick one with -d NAME\n", stdout);
        return false;
    }
    fputs("error: unknown platform\n", stdout);
    if (count == 0) {
        fputs("no devfreq device under /sys/class/devfreq\n", stdout);
        return false;
    }
    fputs("devfreq devices seen, none a Mali GPU: ", stdout);
    const char* separator = "";
    for (name[0] = '\0'; next_devfreq_device(name);) {
        read_device(name, &seen);
        fputs(separator, stdout);
        print_not_taken(seen);
        separator = ", ";
    }
    fputc('\n', stdout);
    return false;
}

} // namespace

void route_compiled_layout(uint32_t platform)
{
    PF = platform;
    copy_text(Gpu.name, sizeof Gpu.name, DevfreqName[platform]);
    copy_text(Gpu.governor, NodePathCapacity, GovernorNode[platform]);
    copy_text(Gpu.max_freq, NodePathCapacity, MaxFreqNode[platform]);
    copy_text(Gpu.min_freq, NodePathCapacity, MinFreqNode[platform]);
    copy_text(Gpu.avail_freq, NodePathCapacity, AvailFreqNode[platform]);
    copy_text(Gpu.cur_freq, NodePathCapacity, ClkNode[platform]);
    copy_text(Gpu.trans_stat, NodePathCapacity, TransStatNode[platform]);
    copy_text(Gpu.util, NodePathCapacity, UtilNode);
    copy_text(Gpu.core, NodePathCapacity, CoreNode);
    // Their load is the vendor's node: nothing is traced.
    Gpu.polling_interval[0] = '\0';
    Gpu.rest_time[0] = '\0';
    read_driver("/sys/class/misc/mali0/device/driver", Gpu.driver, sizeof Gpu.driver);
    Gpu.found_by = FoundByLayout;
}

void route_found_device(const char* name)
{
    PF = PlatformFound;
    copy_text(Gpu.name, sizeof Gpu.name, name);
    // One route for every setting and figure: the devfreq class's own
    // directory of the device, whatever its parent is called.
    put_device_path(Gpu.governor, name, "governor");
    put_device_path(Gpu.max_freq, name, "max_freq");
    put_device_path(Gpu.min_freq, name, "min_freq");
    put_device_path(Gpu.avail_freq, name, "available_frequencies");
    put_device_path(Gpu.cur_freq, name, "cur_freq");
    put_device_path(Gpu.trans_stat, name, "trans_stat");
    put_device_path(Gpu.polling_interval, name, "polling_interval");
    put_device_path(Gpu.rest_time, name, "device/power/runtime_suspended_time");
    put_device_path(Gpu.core, name, "device/core_mask");
    if (!exists(Gpu.core))
        Gpu.core[0] = '\0';
    // The vendor driver's figures are this GPU's only when its misc
    // device is this GPU: on a board with two, mali0 may be the other.
    char device[NodePathCapacity];
    put_device_path(device, name, "device");
    Gpu.util[0] = '\0';
    if (exists(UtilNode) && (!exists(MiscMali) || same_target(MiscMaliDevice, device)))
        copy_text(Gpu.util, NodePathCapacity, UtilNode);
    put_device_path(device, name, "device/driver");
    read_driver(device, Gpu.driver, sizeof Gpu.driver);
    Gpu.found_by = FoundByDiscovery;
}

bool devfreq_device_exists(const char* name)
{
    if (!is_plain_device_name(name))
        return false;
    char entry[NodePathCapacity];
    put_device_path(entry, name, "");
    return exists(entry);
}

bool find_gpu(const char* requested)
{
    if (requested) {
        if (!devfreq_device_exists(requested)) {
            fputs("error: no devfreq device ", stdout);
            print_clean(requested);
            fputc('\n', stdout);
            return false;
        }
        route_found_device(requested);
        Gpu.found_by = FoundByName;
        return true;
    }
    int32_t platform = get_platform();
    if (platform != static_cast<int32_t>(PlatformUnknown) && platform >= 0) {
        route_compiled_layout(static_cast<uint32_t>(platform));
        return true;
    }
    return discover_gpu();
}
