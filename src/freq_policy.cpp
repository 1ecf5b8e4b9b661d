#include "freq_policy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "node_text.h"
#include "platform_nodes.h"

char Governor[SavedTextSize] = {};
char MaxFreq[SavedTextSize] = {};
char MinFreq[SavedTextSize] = {};

namespace {

// False when the node could not be opened or read. `mode` is O_RDWR for a
// snapshot, O_RDONLY for a monitor that only watches.
bool save_node(const char* path, char* saved, int mode)
{
    int fd = open(path, mode);
    if (fd < 0) {
        saved[0] = '\0';
        return false;
    }
    ssize_t n = read(fd, saved, SavedTextSize - 1);
    end_saved_text(saved, n);
    close(fd);
    return n >= 0;
}

void tell_read_back(int setting, int fd, ReadBackNote read_back)
{
    if (!read_back)
        return;
    char text[SavedTextSize];
    end_saved_text(text, pread(fd, text, SavedTextSize - 1, 0));
    read_back(setting, text);
}

// A saved text that could not be written back because its node could not
// be opened (no descriptor left, access refused): the board keeps the switch.
bool RestoreLost = false;

// Returns false only when the node was opened and the kernel refused the value.
bool write_node(const char* path, const char* text)
{
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        // A node gone with its device has nothing left to put back.
        if (text[0] != '\0' && errno != ENOENT && errno != ENODEV)
            RestoreLost = true;
        return true;
    }
    // An empty text writes zero bytes; the node keeps whatever it holds.
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n >= 0;
}

// Writes the switch's text, then tells what the node reads back on the same
// descriptor: no extra open, so a kill at any open of the node finds both done.
void write_and_read_back(int setting, const char* path, const char* text, ReadBackNote read_back)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    tell_read_back(setting, fd, read_back);
    close(fd);
}

} // namespace

namespace {

int read_settings_opened(char* governor, char* max_freq, char* min_freq, int mode)
{
    return (save_node(Gpu.governor, governor, mode) ? 0 : 1) |
           (save_node(Gpu.max_freq, max_freq, mode) ? 0 : 2) |
           (save_node(Gpu.min_freq, min_freq, mode) ? 0 : 4);
}

} // namespace

int read_settings(char* governor, char* max_freq, char* min_freq)
{
    // Read-write, as the restore will open them: a node this user cannot
    // write keeps an empty saved text, and the restore then leaves it alone.
    return read_settings_opened(governor, max_freq, min_freq, O_RDWR);
}

int peek_settings(char* governor, char* max_freq, char* min_freq)
{
    return read_settings_opened(governor, max_freq, min_freq, O_RDONLY);
}

void store_status()
{
    read_settings(Governor, MaxFreq, MinFreq);
}

bool restore_settings(const char* governor, const char* max_freq, const char* min_freq)
{
    RestoreLost = false;
    write_node(Gpu.governor, governor);
    bool upper_taken = write_node(Gpu.max_freq, max_freq);
    write_node(Gpu.min_freq, min_freq);
    // Older kernels refuse an upper limit below the current lower one, and
    // the switch left the lower limit at the top frequency: once the lower
    // limit is back down, the saved cap fits again.
    if (!upper_taken)
        write_node(Gpu.max_freq, max_freq);
    return !RestoreLost;
}

bool restore_status()
{
    return restore_settings(Governor, MaxFreq, MinFreq);
}

namespace {

// The first 255 bytes of the frequency list; empty when it cannot be read.
void read_freq_list(char (&list)[256])
{
    ssize_t n = -1;
    int fd = open(Gpu.avail_freq, O_RDONLY);
    if (fd >= 0) {
        n = read(fd, list, sizeof list - 1);
        close(fd);
    }
    list[n > 0 ? n : 0] = '\0';
}

} // namespace

int32_t get_max_freq()
{
    char list[256];
    read_freq_list(list);
    return parse_top_freq(list);
}

void enable_dvfs(SwitchNote note, ReadBackNote read_back)
{
    static const char Performance[] = "performance\n";
    char text[256];
    int fd = open(Gpu.governor, O_RDWR);
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    // The raw text, newline and length included: "performance" without its
    // newline, or with anything after it, is not the governor we replace.
    if (n != static_cast<ssize_t>(sizeof Performance - 1) ||
        memcmp(text, Performance, sizeof Performance - 1) != 0) {
        if (fd >= 0)
            close(fd);
        if (note)
            note(nullptr, "");
        return;
    }
    // The limits are known before the first write, so that they can be noted.
    char list[256];
    read_freq_list(list);
    char limit[32];
    snprintf(limit, sizeof limit, "%d", parse_top_freq(list));
    // A lower limit reads as the highest floor of every request: the user's
    // own at the bottom leaves only another's above it. With no list there
    // is no bottom to tell it by.
    char bottom[32] = "";
    uint64_t lowest = parse_bottom_freq(list);
    if (lowest != 0 && MinFreq[0] != '\0')
        snprintf(bottom, sizeof bottom, "%llu", static_cast<unsigned long long>(lowest));
    if (note)
        note(limit, bottom);
    // sysfs ignores the file position on a store, so no rewind is needed.
    ssize_t ignored = write(fd, SwitchGovernor, sizeof SwitchGovernor - 1);
    (void)ignored;
    tell_read_back(0, fd, read_back);
    close(fd);
    // The bottom first: its read shows another request's floor before the
    // pin hides it. Then the upper limit: raising it before the lower one
    // keeps the pair valid on kernels that refuse crossing limits. A limit
    // the snapshot could not read stays as it is: nothing could put it back.
    if (bottom[0] != '\0')
        write_and_read_back(LowerAtBottom, Gpu.min_freq, bottom, read_back);
    if (MaxFreq[0] != '\0')
        write_and_read_back(1, Gpu.max_freq, limit, read_back);
    if (MinFreq[0] != '\0')
        write_and_read_back(2, Gpu.min_freq, limit, read_back);
}
