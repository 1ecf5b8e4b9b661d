// Who owns the GPU's devfreq settings: the one monitor holding the lock on
// the state file under /run. It records what it saved and what it writes,
// so that a run after it can put the board back if it died without doing so.
#pragma once

#include <cstdint>

inline constexpr char StatePath[] = "/run/gpu_utilization_clock_tracing.state";

enum SettingsRole : int32_t {
    RoleAlone,  // no usable state file: snapshot, switch and restore as ever
    RoleOwner,  // holds the lock: snapshot, switch, restore, and the record
    RoleViewer, // another live monitor holds the lock: only watches
};

extern int32_t fd_state;

// Opens the state file and tries its lock without waiting.
SettingsRole claim_settings();
// Owner, before its snapshot: puts back what an earlier owner left behind
// if nobody has changed the board since, says which in one line, and drops
// its record. Needs PF.
void repair_earlier_run();
// Owner: records the snapshot and the writes about to follow (limit is the
// pinned limit text, or null when no switch is due), before any of them.
void record_settings(const char* limit);
// Owner, after its restore: the board is as the record would put it.
void drop_record();
// Viewer: waits briefly for the owner's record, says who owns the settings
// in one line, and gives the owner's saved upper limit as the reference
// (0 when no record came).
void watch_owner(uint32_t* ref_max_freq);
