// The GPU's devfreq policy: snapshot and restore of the governor and both
// frequency limits, and the switch away from the "performance" governor.
#pragma once

#include <cstdint>

inline constexpr int SavedTextSize = 32;

// Node texts without their final newline, as found at start; empty when the
// node could not be read. Final once store_status has run.
extern char Governor[SavedTextSize];
extern char MaxFreq[SavedTextSize];
extern char MinFreq[SavedTextSize];

// Needs PF set to a known platform. Reports nothing.
void store_status();
// Reads the three settings as the snapshot does, into caller's buffers of
// SavedTextSize bytes: governor, upper limit, lower limit. Returns a bit
// (1, 2, 4 in that order) for each node that could not be opened or read.
int read_settings(char* governor, char* max_freq, char* min_freq);
// The same reads for a monitor that only watches: every node opened
// read-only, as a watcher needs no right to change a setting.
int peek_settings(char* governor, char* max_freq, char* min_freq);
// Writes the saved texts back: governor, upper limit, lower limit, and the
// upper limit once more if the kernel refused it the first time. Uses only
// open, write and close. Reports nothing; false when a saved text could not
// be written because its node, still there, could not be opened.
bool restore_status();
// The same writes, in the same order, of any three saved texts.
bool restore_settings(const char* governor, const char* max_freq, const char* min_freq);

inline constexpr char SwitchGovernor[] = "simple_ondemand";
// Told once the switch is decided, before anything is written: the pinned
// limit text when the switch is due, null when nothing will be written, and
// the bottom text the lower limit takes first (empty: no such write).
using SwitchNote = void (*)(const char* limit, const char* bottom);
// Told, right after each write of the switch, what that setting reads back
// on the same descriptor: the governor (0), the upper (1) or lower (2)
// limit, or the lower limit at the bottom (LowerAtBottom).
using ReadBackNote = void (*)(int setting, const char* text);
inline constexpr int LowerAtBottom = 3;
// If the governor is "performance", switches to "simple_ondemand" and pins
// both limits to the top listed frequency, each one whose text the snapshot
// saved. The lower limit first goes to the list's bottom, so that its read
// shows any floor another request holds. Reports nothing.
void enable_dvfs(SwitchNote note = nullptr, ReadBackNote read_back = nullptr);
// The top of the first 255 bytes of the frequency list, in Hz; 0 when none.
int32_t get_max_freq();
