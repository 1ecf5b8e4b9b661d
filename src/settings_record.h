// The text of the ownership record: what an owning monitor saved and what it
// is about to write, so that a later run can put the board back after it.
// Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "freq_policy.h"
#include "gpu_match.h"

// Settings in the restore's order: governor, upper limit, lower limit.
inline constexpr int SettingCount = 3;

struct SettingsRecord {
    int32_t pid;
    // The node table's column of a compiled-in layout (0, 1), or 2: the
    // devfreq device named by `device`.
    uint32_t platform;
    char device[DeviceNameCapacity]; // empty for a compiled-in layout
    // False for an owner that found nothing to switch: it writes no
    // setting, so its record names only itself and its GPU, and the texts
    // below stay empty.
    bool switched;
    char saved[SettingCount][SavedTextSize];
    // What the owner writes to each setting; empty where it writes nothing.
    char wrote[SettingCount][SavedTextSize];
    // What each setting read right after the owner's write to it; empty
    // until then. A kernel may show a limit other than the text written
    // (the table's bound for a written 0), and only the read tells which.
    char read_back[SettingCount][SavedTextSize];
    // The table's bottom, written to the lower limit before the pin, and
    // what the lower limit read right after: any floor another request
    // holds. Empty where the switch makes no such write.
    char wrote_bottom[SavedTextSize];
    char read_bottom[SavedTextSize];
    // The GPU driver's profiling switch, where the owner turned it on for
    // its clients' busy time: its text before, and what was written. Both
    // empty where the owner left it alone. Apart from the devfreq settings,
    // and put back by the same rule: only while it still reads as written.
    char profiling_saved[SavedTextSize];
    char profiling_wrote[SavedTextSize];
    // A record of the format before the bottom's write (0.2.x): its owner
    // saved and wrote all three settings whether it switched or not, so it
    // is read, and formatted again byte for byte, as that format.
    bool earlier_format;
};

// Room for the longest record (776 bytes): every text at its 30-byte limit,
// the profiling switch's included, and the longest device name.
inline constexpr size_t RecordCapacity = 896;

// Returns the record's length; out needs RecordCapacity bytes.
size_t format_record(const SettingsRecord& record, char* out);
// True only for a text that format_record gives byte for byte, with a pid
// above 0 and a known platform (a found device with a plain name); anything
// else is no record at all.
bool parse_record(const char* text, size_t len, SettingsRecord* record);
// True when the three settings together read as the owner's own writes can
// leave them on a real kernel, killed between any two writes of its switch
// or of its restore (or of a repair, which is the same restore), under
// either kernel rule: nobody else has touched the board since.
bool settings_untouched(const SettingsRecord& record, const char now[SettingCount][SavedTextSize]);

// A lower limit reads as the highest of every request's floor: with the
// user's own at the table's bottom, one read higher shows another request's
// floor. Gives that floor in Hz, 0 when the record shows none.
uint64_t other_floor(const SettingsRecord& record);

// A limit reads as the combination of every PM QoS request on the device,
// the user's own and any other's (a cooling device's cap), and a write sets
// only the user's own. With the pin written, an upper limit that reads
// below the pinned top frequency shows another request's cap; a limit saved
// at start that equals that cap cannot be told from it, so the user's own
// request under it is unknown and is put back as no limit ("0"). A saved
// limit other than the cap was the user's own and is put back as saved.
// Gives the cap in Hz, 0 when the record shows none.
uint64_t other_cap(const SettingsRecord& record);
// Limits a restore puts back as no limit, as bits of the setting's index,
// and whether the lower one went for another request's floor rather than
// for its cap. The same floor rule: a saved lower limit equal to the floor
// seen, above the bottom, cannot be told from it and goes back as "0".
inline constexpr int UnsetUpper = 1 << 1;
inline constexpr int UnsetLower = 1 << 2;
inline constexpr int UnsetForFloor = 1 << 3;
// The texts a restore writes, in the restore's order; returns the Unset
// bits of the limits it puts back as no limit.
int plan_restore(const SettingsRecord& record, char texts[SettingCount][SavedTextSize]);
// A limit whose write the record shows but whose read-back it does not
// (its owner died between the two, or before the write) may hold, under a
// saved text that still reads the same, another request's cap or floor and
// the user's own request beneath it: writing the saved text would make the
// other's value the user's. Such a limit is left as it reads (its text
// emptied: no byte is written); one that reads otherwise was the user's own
// and goes back as planned.
void leave_unread_limits(const SettingsRecord& record, const char now[SettingCount][SavedTextSize],
                         char texts[SettingCount][SavedTextSize]);
// The lines that say which limits went back as no limit, and why: one for
// a cap, one for a floor; out needs UnsetNoticeCapacity bytes. Returns
// their length, 0 when `unset` is 0.
inline constexpr size_t UnsetNoticeCapacity = 256;
size_t format_unset_notice(const SettingsRecord& record, int unset, char* out);
