/*
 * Turns thermal and energy-model nodes into the values in Thermal and the totals in Tally.
 * find_thermal needs Gpu filled in: it works out the GPU's two possible names, picks the cooling
 * device by them, then the zone by that device, and keeps a descriptor for each. After that
 * check_thermal refreshes one value at a time, while count_temp_time and count_energy add up the
 * time between ticks. The state is file-level and has no locking, so the calls belong on one
 * thread.
 */
#include "thermal_nodes.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "node_text.h"
#include "platform_nodes.h"
#include "schedule.h"

ThermalNow Thermal = {};
char ZoneName[ThermalNameCapacity] = "";
char CoolingName[ThermalNameCapacity] = "";
bool HasPassiveTrip = false;
int32_t PassiveTripMc = 0;
bool HasMaxState = false;
uint32_t MaxState = 0;
EnergyModel GpuEnergyModel = {};
bool ThermalSelfTimed = false;

namespace {

constexpr char ThermalClass[] = "/sys/class/thermal";
constexpr char EnergyModelDir[] = "/sys/kernel/debug/energy_model";
constexpr uint64_t CheckEveryNs = 1000 * NsPerMs;

int32_t fd_temp = -1;
int32_t fd_state = -1;
uint64_t NextCheckNs = 0;
ThermalTally Tally = {};
// What choose_thermal_read needs of the reads before.
bool StateRead = false;
// Whether the latest check read the state; a check that read the temperature or nothing clears it,
// which is what makes the two nodes take turns.
bool StateLast = false;
uint32_t StateLimitHz = 0;
bool EnergyStarted = false;
uint64_t LastTickNs = 0;
uint64_t LastTempNs = 0;

// DIR/NODE into `out`: false, with an empty path, when it does not fit.
bool join_path(char* out, size_t size, const char* dir, const char* node)
{
    size_t a = strlen(dir), b = strlen(node);
    // The slash and the terminator need room too: parts of 3 and 4 characters take 9 bytes.
    // Callers ignore the result, because an empty path fails to open and so looks like an absent
    // node.
    if (a + 1 + b >= size) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, dir, a);
    out[a] = '/';
    memcpy(out + a + 1, node, b + 1);
    return true;
}

void copy_name(char* out, size_t size, const char* text)
{
    // A longer name is cut, not refused. `size` must be at least 1, or size - 1 wraps round.
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// A node's text in one read, terminated; empty when the read fails.
void read_text(const char* path, char* text, size_t size)
{
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
}

void read_in(const char* dir, const char* node, char* text, size_t size)
{
    char path[PATH_MAX];
    join_path(path, sizeof path, dir, node);
    read_text(path, text, size);
}

// The name without its newline, as the start-up line shows it.
void keep_name(char* out, const char* text)
{
    size_t n = strcspn(text, "\n");
    if (n >= ThermalNameCapacity)
        n = ThermalNameCapacity - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The GPU's platform device: the devfreq device's parent, which names its
// cooling device and its energy model. The devfreq device's own name where
// it has no `device` link.
void find_platform_name(char* out, size_t size)
{
    char link[PATH_MAX];
    char dir[PATH_MAX];
    join_path(dir, sizeof dir, "/sys/class/devfreq", Gpu.name);
    join_path(link, sizeof link, dir, "device");
    char target[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it. The target can stay relative,
    // as its last part is all that counts: "../../fb000000.gpu" gives "fb000000.gpu".
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        copy_name(out, size, base_name(target));
    } else {
        copy_name(out, size, Gpu.name);
    }
}

bool names_gpu(const char* name, const char* platform)
{
    return strcmp(name, Gpu.name) == 0 || strcmp(name, platform) == 0;
}

// Its `device` link leads to the GPU, by either of its names.
bool cools_gpu_by_link(const char* dir, const char* platform)
{
    char link[PATH_MAX];
    join_path(link, sizeof link, dir, "device");
    char target[PATH_MAX];
    if (!realpath(link, target))
        return false;
    return names_gpu(base_name(target), platform);
}

bool has_prefix(const char* name, const char* prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

// The cooling device's directory, into `found`; false when there is none.
bool find_cooling_device(const char* platform, char* found, size_t size)
{
    DIR* dir = opendir(ThermalClass);
    if (!dir)
        return false;
    bool matched = false;
    while (dirent* entry = readdir(dir)) {
        if (!has_prefix(entry->d_name, "cooling_device"))
            continue;
        char path[PATH_MAX];
        join_path(path, sizeof path, ThermalClass, entry->d_name);
        char type[128];
        read_in(path, "type", type, sizeof type);
        bool named = names_devfreq_cooling(type, Gpu.name) || names_devfreq_cooling(type, platform);
        // A numbered type such as "thermal-devfreq-0" does not say which device it cools, so the
        // link has to confirm it.
        if (named || (is_numbered_devfreq_cooling(type) && cools_gpu_by_link(path, platform))) {
            copy_name(found, size, path);
            keep_name(CoolingName, type);
            matched = true;
            break;
        }
    }
    closedir(dir);
    return matched;
}

// A zone bound to the cooling device has a cdevN link to it.
bool zone_binds(const char* zone, const char* cooling_real)
{
    DIR* dir = opendir(zone);
    if (!dir)
        return false;
    bool bound = false;
    while (dirent* entry = readdir(dir)) {
        // Looked at only once the prefix has matched, since an entry such as "." has nothing at
        // offset 4. The digit and underscore tests keep cdev0 and drop attributes such as
        // cdev0_weight.
        const char* rest = entry->d_name + 4;
        if (!has_prefix(entry->d_name, "cdev") || *rest < '0' || *rest > '9' || strchr(rest, '_'))
            continue;
        char link[PATH_MAX], target[PATH_MAX];
        join_path(link, sizeof link, zone, entry->d_name);
        if (realpath(link, target) && strcmp(target, cooling_real) == 0) {
            bound = true;
            break;
        }
    }
    closedir(dir);
    return bound;
}

// The zone bound to the cooling device; else the hottest zone of the GPU's
// own type. Its directory into `found`.
bool find_zone(const char* cooling, char* found, size_t size)
{
    char cooling_real[PATH_MAX];
    bool have_cooling = cooling[0] && realpath(cooling, cooling_real);
    DIR* dir = opendir(ThermalClass);
    if (!dir)
        return false;
    bool bound = false, typed = false;
    int32_t hottest = INT32_MIN;
    char type[128];
    while (dirent* entry = readdir(dir)) {
        if (!has_prefix(entry->d_name, "thermal_zone"))
            continue;
        char path[PATH_MAX];
        join_path(path, sizeof path, ThermalClass, entry->d_name);
        // A bound zone ends the search and overwrites a zone picked by type earlier in the
        // listing, so directory order does not decide between the two kinds.
        if (have_cooling && zone_binds(path, cooling_real)) {
            copy_name(found, size, path);
            read_in(path, "type", type, sizeof type);
            keep_name(ZoneName, type);
            bound = true;
            break;
        }
        read_in(path, "type", type, sizeof type);
        if (!is_gpu_zone_type(type))
            continue;
        char text[32];
        read_in(path, "temp", text, sizeof text);
        // An unreadable temperature stays at INT32_MIN, below anything match_millidegrees gives.
        // Such a zone is taken when it is the first of its type, and yields to one with a reading:
        // unreadable, 41000, 39000 ends on the 41000 zone.
        int32_t mc = INT32_MIN;
        match_millidegrees(text, &mc);
        if (!typed || mc > hottest) {
            copy_name(found, size, path);
            keep_name(ZoneName, type);
            hottest = mc;
            typed = true;
        }
    }
    closedir(dir);
    return bound || typed;
}

// The zone's first passive trip, by its number.
void find_passive_trip(const char* zone)
{
    for (int n = 0; n < 64; ++n) {
        char node[48], text[32];
        snprintf(node, sizeof node, "trip_point_%d_type", n);
        char path[PATH_MAX];
        join_path(path, sizeof path, zone, node);
        // Trips are taken to be numbered from 0 without gaps, so the first missing number ends the
        // search.
        if (access(path, F_OK) != 0)
            return;
        read_text(path, text, sizeof text);
        if (!is_passive_trip(text))
            continue;
        snprintf(node, sizeof node, "trip_point_%d_temp", n);
        read_in(zone, node, text, sizeof text);
        HasPassiveTrip = match_millidegrees(text, &PassiveTripMc);
        return;
    }
}

// debugfs lists the model's performance states as ps:<kHz> directories.
void find_energy_model(const char* platform)
{
    char dir_path[PATH_MAX];
    join_path(dir_path, sizeof dir_path, EnergyModelDir, platform);
    DIR* dir = opendir(dir_path);
    if (!dir) {
        join_path(dir_path, sizeof dir_path, EnergyModelDir, Gpu.name);
        dir = opendir(dir_path);
    }
    if (!dir)
        return;
    // The listing order does not matter, as add_power_state sorts the states as they come. A state
    // without a readable frequency and power is left out.
    while (dirent* entry = readdir(dir)) {
        if (!has_prefix(entry->d_name, "ps:"))
            continue;
        char state[PATH_MAX];
        join_path(state, sizeof state, dir_path, entry->d_name);
        char text[32];
        uint64_t khz = 0, uw = 0;
        read_in(state, "frequency", text, sizeof text);
        if (!match_count(text, &khz))
            continue;
        read_in(state, "power", text, sizeof text);
        if (match_count(text, &uw))
            add_power_state(&GpuEnergyModel, khz, uw);
    }
    closedir(dir);
}

int32_t open_in(const char* dir, const char* node)
{
    char path[PATH_MAX];
    join_path(path, sizeof path, dir, node);
    return open(path, O_RDONLY | O_CLOEXEC);
}

bool pread_text(int32_t fd, char* text, size_t size)
{
    // Reading at offset 0 makes sysfs produce the value anew on a descriptor that stays open, with
    // no seek or reopening.
    ssize_t n = pread(fd, text, size - 1, 0);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

void read_temp()
{
    char text[32];
    // A failed read or an odd text clears has_temp but may leave the old temp_mc, so the number
    // counts only while the flag is set.
    Thermal.has_temp = pread_text(fd_temp, text, sizeof text) && match_millidegrees(text, &Thermal.temp_mc);
    if (Thermal.has_temp)
        tally_temp(&Tally, Thermal.temp_mc);
}

void read_state(uint32_t limit_hz)
{
    char text[32];
    Thermal.has_state = pread_text(fd_state, text, sizeof text) && match_state(text, &Thermal.state);
    // Set even when the read failed; otherwise an unreadable state node would take the zone's turn
    // at check after check.
    StateRead = true;
    StateLimitHz = limit_hz;
}

} // namespace

// The order matters: the names come first, and the zone search needs the cooling device's path. A
// part that is absent does not stop the search for the others.
void find_thermal(bool self_timed)
{
    ThermalSelfTimed = self_timed;
    char platform[DeviceNameCapacity];
    find_platform_name(platform, sizeof platform);
    char cooling[PATH_MAX] = "";
    if (find_cooling_device(platform, cooling, sizeof cooling)) {
        fd_state = open_in(cooling, "cur_state");
        char text[32];
        read_in(cooling, "max_state", text, sizeof text);
        HasMaxState = match_state(text, &MaxState);
    }
    char zone[PATH_MAX];
    if (find_zone(cooling, zone, sizeof zone)) {
        fd_temp = open_in(zone, "temp");
        find_passive_trip(zone);
    }
    find_energy_model(platform);
    // The first values at once: the first records have them.
    if (fd_temp >= 0)
        read_temp();
    if (fd_state >= 0)
        read_state(0);
    // The 0 just stored was no real limit. Clearing the flag makes the first check that cannot
    // infer the state read it again, with the limit then in effect.
    StateRead = false;
}

bool thermal_found()
{
    return ZoneName[0] || CoolingName[0] || GpuEnergyModel.states;
}

size_t describe_thermal(char* out, size_t size)
{
    return format_thermal_found(ZoneName, CoolingName, GpuEnergyModel.states, out, size);
}

void check_thermal(uint64_t now_ns, bool limit_known, uint32_t limit_hz, uint64_t top_hz)
{
    (void)now_ns;
    ThermalPlan plan = {fd_temp >= 0, fd_state >= 0, limit_known, limit_hz,
                        top_hz,       StateRead,     StateLast,   StateLimitHz};
    ThermalRead read = choose_thermal_read(plan);
    if (state_is_idle(plan)) {
        Thermal.has_state = true;
        Thermal.state = 0;
    }
    // Idle checks clear this too. When a cap then returns at its old limit, StateLimitHz shows no
    // change, but the state is still read next because the last check did not read it.
    StateLast = read == ThermalReadState;
    if (read == ThermalReadTemp)
        read_temp();
    else if (read == ThermalReadState)
        read_state(limit_hz);
}

void poll_thermal(uint64_t now_ns)
{
    if (now_ns < NextCheckNs)
        return;
    NextCheckNs = now_ns + CheckEveryNs;
    // With the limit unknown the state cannot be inferred, so two open nodes alternate and each is
    // read every other check.
    check_thermal(now_ns, false, 0, 0);
}

void count_temp_time(uint64_t mono_ns)
{
    // The whole interval goes to the temperature held at this moment, so a call made after a new
    // read would charge the past time to the new value.
    if (Thermal.has_temp && LastTempNs && mono_ns > LastTempNs)
        tally_temp_time(&Tally, Thermal.temp_mc, mono_ns - LastTempNs);
    // Moved even without a temperature, so that a gap is left out rather than charged to the next
    // reading.
    LastTempNs = mono_ns;
}

void count_energy(uint64_t mono_ns, uint32_t cur_freq_hz, bool fresh, float busy_pct)
{
    if (GpuEnergyModel.states == 0)
        return;
    // Each sample covers the time since the one before it.
    if (EnergyStarted && fresh && mono_ns > LastTickNs) {
        uint64_t interval = mono_ns - LastTickNs;
        tally_energy(&Tally, interval,
                     interval_joules(interval, power_at(GpuEnergyModel, cur_freq_hz), busy_pct));
    }
    EnergyStarted = true;
    // Moved on stale ticks too: with ticks at 0, 1 and 2 s and the middle one stale, only the
    // second from 1 to 2 s is counted, and energy_ns grows by that one second.
    LastTickNs = mono_ns;
}

const ThermalTally& get_thermal_tally()
{
    return Tally;
}

void close_thermal()
{
    if (fd_temp >= 0)
        close(fd_temp);
    if (fd_state >= 0)
        close(fd_state);
    // Later checks see both nodes as absent, and a second call cannot close a descriptor number
    // that has been reused.
    fd_temp = fd_state = -1;
}
