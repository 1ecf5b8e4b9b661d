// The GPU driver's profiling switch, which its clients' busy time needs: its forms, the write that turns it on, and its
// restore.
#pragma once

#include <cstddef>

#include "settings_record.h"

// panfrost's is 0 or 1; panthor's a mask: bit 0 cycles, bit 1 timestamps,
// and the busy time needs the timestamps.
enum ProfilingForm {
    ProfilingNone, // a driver without one (the vendor's), or a compiled-in layout
    ProfilingFlag,
    ProfilingMask,
};

// The form by the driver's name.
ProfilingForm profiling_form_of(const char* driver);
// Whether the switch as it reads (`now`) shows the clients' busy time.
bool profiling_shows_busy(ProfilingForm form, const char* now);
// The text that turns on the busy time and only that, leaving the other
// bits as they are; false (nothing to write) when it is on already or the
// text is none the driver gives.
bool plan_profiling(ProfilingForm form, const char* now, char* wrote, size_t size);
// Whether a restore puts the switch back: it still reads as the owner
// wrote it (nobody changed it since). Numbers compare as numbers.
bool profiling_untouched(const SettingsRecord& record, const char* now);

// The switch of the GPU this run found: its path and form. False where it
// has none.
bool find_profiling(char* path, size_t size, ProfilingForm* form);
// The switch of the device a record names, for a repair.
bool record_profiling_path(const SettingsRecord& record, char* path, size_t size);
// Reads the switch's text, its newline dropped; false when it cannot.
bool read_profiling(const char* path, char* text, size_t size);
// Puts the switch back to the record's saved text when it still reads as
// the owner wrote it. True when it wrote. System calls only: a guardian
// calls it too.
bool put_back_profiling(const SettingsRecord& record);
