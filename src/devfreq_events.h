// The devfreq core's own load figures, for a GPU without the vendor's utilisation node: a histogram of its
// `devfreq:devfreq_monitor` trace event in a tracefs instance of the tool's own.
#pragma once

#include <cstddef>
#include <cstdint>

// The histogram, held open for the run; -1: not started.
extern int32_t fd_events;

enum EventsStart : uint32_t {
    EventsStarted,   // fd_events reads the running sums
    EventsTakenOver, // as started, in an instance an earlier run left
    EventsNoTracefs, // no tracefs with instances on this machine
    EventsFailed,    // tracefs refused the instance, the trigger or the open
};

// Makes the instance (one an earlier run left is removed first, or taken
// over when it cannot be), sets the histogram's trigger for device `name`
// and opens the histogram. The event itself is never enabled: the trigger
// runs on it all the same, and nothing goes to a ring buffer.
EventsStart start_devfreq_events(const char* name);
// Closes the histogram, removes the trigger for `name` and the instance.
// Harmless where there is none: the guardian calls it after any monitor.
void stop_devfreq_events(const char* name);

// The trigger's text for device `name`, "!"-prefixed to remove it; returns
// its length, 0 when it does not fit.
size_t format_hist_trigger(const char* name, bool remove, char* out, size_t size);
