// The devfreq core's own load figures, for a GPU without the vendor's utilisation node: a histogram of its
// `devfreq:devfreq_monitor` trace event in a tracefs instance of each monitor's own.
#pragma once

#include <cstddef>
#include <cstdint>

// The histogram, held open for the run; -1: not started.
extern int32_t fd_events;

// Whether this machine has a tracefs with instances.
bool tracefs_there();
// Start-up, before anything is claimed: removes the instances that monitors
// no longer running left (and the one an earlier version shared, once no
// other monitor runs that could hold it), one line each on standard output.
// Instances of live monitors and of other programs stay as they are.
void sweep_left_instances();
// Makes this monitor's instance, named after its pid, sets the histogram's
// trigger for device `name` and opens the histogram into fd_events; false
// when tracefs refused one of them. The event itself is never enabled: the
// trigger runs on it all the same, and nothing goes to a ring buffer.
bool start_devfreq_events(const char* name);
// Closes the histogram, removes the trigger for `name` and the instance.
void stop_devfreq_events(const char* name);
// The running sums of `name`'s entry under this monitor's own trigger, the
// histogram read whole; false when there is none yet.
bool read_hist_sums(const char* name, uint64_t* busy_time, uint64_t* total_time);

// Removes the instance monitor `pid` made, unless that monitor still runs;
// true when it was there and is gone. System calls only, as the next:
// a guardian calls them.
bool remove_left_instance(int32_t pid);
// The same for a monitor known to have ended: its guardian's, woken by its
// end before the monitor has quite gone. *held says whether a file of the
// instance still open kept it: a dead monitor's are let go a moment later.
bool remove_ended_instance(int32_t pid, bool* held);
// The line that says so; out needs RemovedNoticeCapacity bytes. Returns its
// length.
inline constexpr size_t RemovedNoticeCapacity = 128;
size_t format_removed_notice(int32_t pid, char* out);

// The trigger's text for device `name`, "!"-prefixed to remove it; returns
// its length, 0 when it does not fit.
size_t format_hist_trigger(const char* name, bool remove, char* out, size_t size);
