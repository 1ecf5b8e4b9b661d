// Reading the kernel nodes' texts: pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char UtilPattern[] = "busy_time: %u idle_time: %u";
inline constexpr char FreqPattern[] = "%u";
inline constexpr char CorePattern[] = "Current debug core mask : 0x%x\n"
                                      "Current desired core mask : 0x%x\n"
                                      "Current in use core mask : 0x%x\n"
                                      "Available core mask : 0x%x\n";

// Each matches its node's text against its pattern exactly as sscanf with
// 32-bit unsigned targets would, and returns how many values it stored;
// values after the first mismatch keep what they held. Purpose-built because
// the C library's scanner costs several times a whole tick's budget.
int match_util(const char* text, uint32_t* busy_time, uint32_t* idle_time);
int match_freq(const char* text, uint32_t* freq);
// masks: debug, desired, in use, available.
int match_core_masks(const char* text, uint32_t masks[4]);

// The largest value of an available_frequencies text, each number taken as
// strtol takes it and cut to its low 32 bits; 0 when none is larger.
int32_t parse_top_freq(const char* text);

// Ends a snapshot read of n bytes (n < 0 for a failed read) in place: the last
// byte read, normally the node's newline, becomes the terminator.
void end_saved_text(char* buf, long n);

// The frequencies of an available_frequencies text ("200000000 400000000\n"),
// in its order, each once, at most `max`; a word that is not wholly a
// number, or one past 64 bits, ends the list. Returns how many.
uint32_t parse_frequency_list(const char* text, uint64_t* hz, uint32_t max);
// The lowest frequency of such a text, read as parse_frequency_list reads it
// (its first 64 values); 0 when it lists none.
uint64_t parse_bottom_freq(const char* text);

// The running sums of device `name`'s entry in a devfreq_monitor histogram
// (the line "{ dev_name: NAME } hitcount: N  busy_time: B  total_time: T");
// false when the text has no such entry yet, or one without both sums.
bool match_hist_sums(const char* text, const char* name, uint64_t* busy_time, uint64_t* total_time);

// A count's decimal text, as sysfs prints one ("4180\n": a time in ms, an
// interval); false when it does not start with a digit or passes 64 bits.
bool match_count(const char* text, uint64_t* value);
