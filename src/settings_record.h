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
};

// Room for the longest record: every text at its 30-byte limit.
inline constexpr size_t RecordCapacity = 512;

// Returns the record's length; out needs RecordCapacity bytes.
size_t format_record(const SettingsRecord& record, char* out);
// True only for a text that format_record gives byte for byte, with a pid
// above 0 and a known platform; anything else is no record at all.
bool parse_record(const char* text, size_t len, SettingsRecord* record);
// True when each setting now reads as the record saved it or as its owner
// wrote it: nobody else has touched the board since.
bool settings_untouched(const SettingsRecord& record, const char now[SettingCount][SavedTextSize]);
