// The text of the ownership record: what an owning monitor saved and what it
// is about to write, so that a later run can put the board back after it.
// Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "freq_policy.h"

// Settings in the restore's order: governor, upper limit, lower limit.
inline constexpr int SettingCount = 3;

struct SettingsRecord {
    int32_t pid;
    uint32_t platform;
    char saved[SettingCount][SavedTextSize];
    // What the owner writes to each setting; empty where it writes nothing.
    char wrote[SettingCount][SavedTextSize];
    // What each setting read right after the owner's write to it; empty
    // until then. A kernel may show a limit other than the text written
    // (the table's bound for a written 0), and only the read tells which.
    char read_back[SettingCount][SavedTextSize];
};

// Room for the longest record (476 bytes): every text at its 30-byte limit.
inline constexpr size_t RecordCapacity = 512;

// Returns the record's length; out needs RecordCapacity bytes.
size_t format_record(const SettingsRecord& record, char* out);
// True only for a text that format_record gives byte for byte, with a pid
// above 0 and a known platform; anything else is no record at all.
bool parse_record(const char* text, size_t len, SettingsRecord* record);
// True when the three settings together read as the owner's own writes can
// leave them on a real kernel, killed between any two writes of its switch
// or of its restore (or of a repair, which is the same restore), under
// either kernel rule: nobody else has touched the board since.
bool settings_untouched(const SettingsRecord& record, const char now[SettingCount][SavedTextSize]);
