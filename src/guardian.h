// A guardian: a second process that puts the GPU settings back, and takes away what the run made, the moment
// its monitor dies without doing so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings_record.h"

// The guardian's process name, as ps and /proc/PID/comm show it.
inline constexpr char GuardianName[] = "gpu_guardian";

// Forks the guardian just before the monitor's first devfreq write. It keeps
// its own copy of `plan` (saved texts, texts about to be written, the
// monitor's pid) and shares `fd_state`, the locked state file (-1: none), so
// that no other monitor takes the settings while it works. When fork fails
// the monitor goes on without one.
void start_guardian(const SettingsRecord& plan, int fd_state);
// For a run that leaves something on the board besides settings (its
// tracefs instance): a guardian with no setting to put back, started just
// before that is made, unless the switch started one already.
void guard_run();
// What a setting read right after the switch wrote it, passed on as the
// record keeps it: a kernel may show a limit other than the text written,
// and the guardian's repair must accept it as the next start's does.
void tell_guardian_read_back(int setting, const char* text);
// The profiling switch the monitor is about to turn on: its text before and
// the one written, for the guardian to put back as the record's rule says.
void tell_guardian_profiling(const char* saved, const char* wrote);
// After the monitor's own restore, and once what the run made is gone:
// tells the guardian that nothing is left to do and waits for it to end.
// Nothing when no guardian was started.
void release_guardian();

// The guardian's one line after its monitor died without restoring; out
// needs GuardianNoticeCapacity bytes. Returns its length.
inline constexpr size_t GuardianNoticeCapacity = 160;
size_t format_guardian_notice(int32_t pid, bool put_back, char* out);
// Its line when the board could not be read, even after a few seconds.
size_t format_unreadable_notice(int32_t pid, char* out);
// Its line when it put the driver's profiling back.
size_t format_profiling_notice(int32_t pid, char* out);
