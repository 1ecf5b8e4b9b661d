// The metrics file on disk: replaced whole through a temporary file of the monitor's own beside it.
#pragma once

#include <cstddef>
#include <cstdint>

// A temporary name keeps at most this much of the file's name, so that it
// stays within the 255 bytes a directory entry may have.
inline constexpr size_t TempBaseMax = 200;

// The temporary file of process `pid` for a file named `base` (the path's
// last component): ".BASE.PID.tmp", BASE cut to TempBaseMax bytes. Hidden,
// and not ending in ".prom": the textfile collector never reads it. False
// when it does not fit `size`.
bool format_temp_name(const char* base, int32_t pid, char* out, size_t size);
// The process whose temporary file for `base` the directory entry `entry`
// is; 0 when it is none.
int32_t match_temp_name(const char* entry, const char* base);
// Why an entry of type `mode` (lstat's st_mode) must not be replaced; null
// for a regular file. A rename would put a regular file in place of a
// device, a FIFO or a link (the link's target left as it was), for good.
const char* find_replace_refusal(uint32_t mode);

// Before anything is read or written: `path` is a regular file or nothing,
// and its directory takes a temporary file (one is made and removed). False
// after saying on standard error why not.
bool prepare_metrics_file(const char* path);
// Once the run starts: removes the temporary files for the same file that
// monitors no longer alive left behind (killed between making and renaming
// one).
void remove_stale_temps();
// Replaces the file with `len` bytes of `text` (0: none, the figures did
// not fit their buffer). A failure is said on standard error, once until a
// write goes through again; the caller tries again at its next write.
bool replace_metrics_file(const char* text, size_t len);
