// Who owns a GPU's devfreq settings: the one monitor holding the lock on
// that devfreq device's state file under /run. It records what it saved and
// what it writes, so that a run after it can put the board back if it died
// without doing so.
#pragma once

#include <cstddef>
#include <cstdint>

// Each devfreq device has a state file of its own: two GPUs, two owners.
// Room for the prefix, the longest device name and the suffix.
inline constexpr size_t StatePathCapacity = 160;
// Returns the path's length; out needs StatePathCapacity bytes.
size_t format_state_path(const char* device, char* out);
// The one state file of the earlier releases, whatever the GPU: a record
// there is still read, and repaired by a start on the GPU it names.
inline constexpr char SharedStatePath[] = "/run/gpu_utilization_clock_tracing.state";

// Start-up, with the shutdown signals held. Claims the settings: as their
// owner, repairs what an earlier owner left, then saves, records and
// switches; where there is no usable state file, saves and switches as ever;
// where another live monitor owns them, only says so and learns the owner's
// reference. Gives the reference maximum frequency. Needs PF.
void take_settings(uint32_t* ref_max_freq);
// Shutdown: puts the settings back if this monitor switched them (a run
// that switched nothing writes nothing), empties the record, then lets the
// guardian go and waits for it to end.
// Uses only open, write, ftruncate, close and waitpid. False when a setting
// could not be put back: the record and the guardian then stay, and the
// guardian repairs once the monitor has gone.
bool give_back_settings();
// After it, once the live line has ended: one line on standard error when
// the restore put a limit back as no limit, bounded in time so that a
// stopped terminal cannot hold the shutdown. Nothing otherwise.
void tell_unset_limits();
// What the monitor says, last, when give_back_settings failed.
inline constexpr char RestoreFailedLine[] =
    "error: the GPU settings could not be put back: they stay recorded for a repair.\n";
// Start-up of a monitor that never writes a setting: no claim, snapshot,
// switch or restore, and no notice. The reference is the live owner's saved
// upper limit when a record says there is one, else the limit read now.
void watch_settings(uint32_t* ref_max_freq);
// With -p, once the settings are claimed and before the load's source
// starts: where the driver's profiling is off, an owner turns on the bits
// the clients' busy time needs, records it (its guardian and the next
// start put it back by the record's rule) and puts it back at its restore.
// A watcher (-w) or a second monitor never does, nor one that cannot.
void take_profiling(bool watch_only);
// After the start-up line: where take_profiling left the profiling off,
// one line on standard error says the clients show memory only, and why,
// bounded in time so that a stopped terminal cannot hold the run.
void tell_profiling_off();
// The profiling switch's text as found and as this run turned it on;
// false where this run did not turn it on.
bool profiling_turned_on(const char** before, const char** after);
// Whether this monitor owns the settings (and so puts back any it switched):
// false for one that only watches, or while another live monitor owns them.
bool owns_settings();
// Whether the switch read back an upper limit below the one it wrote:
// another request's cap, there from the start.
bool cap_seen_at_switch();
// The limit text this run pinned the GPU to, null when it switched nothing.
const char* pinned_limit();
