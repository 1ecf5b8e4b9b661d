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

// A devfreq_monitor hist file lists the histogram of every hist trigger on
// the event, each under a header that names its trigger ("# trigger info:
// hist:keys=dev_name:vals=hitcount,busy_time,total_time:... if dev_name ==
// "NAME" [active]"). Only the entry of device NAME under the tool's own
// trigger for it counts: "{ dev_name: NAME } hitcount: N  busy_time: B
// total_time: T". The file is read a line at a time, as long as it is.
struct HistScan {
    bool in_own; // the lines since the last header are the own trigger's
    bool found;  // its entry has been read, with both sums
    uint64_t busy_time, total_time;
};
// Takes one line, without its newline.
void scan_hist_line(HistScan* scan, const char* line, size_t len, const char* name);
// The same over a whole text: false when it has no such entry yet, or one
// without both sums.
bool match_hist_sums(const char* text, const char* name, uint64_t* busy_time, uint64_t* total_time);

// The pid in a tracefs instance's name "PREFIX.PID" (decimal, no leading
// zero, below the kernel's largest pid_max, 2^22); 0 for PREFIX alone, -1
// for any other name.
int32_t match_instance_pid(const char* name, const char* prefix);
// A count's decimal text, as sysfs prints one ("4180\n": a time in ms, an
// interval); false when it does not start with a digit or passes 64 bits.
bool match_count(const char* text, uint64_t* value);
