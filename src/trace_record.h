// One sample as a line of the trace file, CSV or JSON Lines. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "options.h"
#include "row.h"
#include "thermal_text.h"

inline constexpr char CsvHeader[] = "utc,mono_ns,busy_time,idle_time,util_pct,norm_util_pct,freq_mhz,cur_"
                                    "freq_hz,cores,max_cores,core_mask,temp_c,cooling_state\n";

struct TraceSample {
    int64_t utc_s;    // CLOCK_REALTIME, seconds since the epoch
    uint32_t utc_ns;  // and its nanoseconds, below 1e9
    uint64_t mono_ns; // CLOCK_MONOTONIC at the same instant
    Sample sample;    // the values as read
    Row row;          // the live row's figures for them
    // The slots the schedule skipped before this one, a tick having run late.
    uint32_t slots_skipped;
    // The zone's temperature and the cooling device's state as last read
    // (at most once a second): absent without them, or in a run without
    // records, summary or metrics.
    ThermalNow thermal = {};
};

// "2026-12-16T18:04:05.123Z": the UTC time, milliseconds truncated, as 24
// characters without a terminator. Returns the length.
inline constexpr size_t UtcTextSize = 24;
size_t format_utc(int64_t seconds, uint32_t nanoseconds, char* out);

// The date changes once a day and the time once a second: a run's records
// keep the last second's text and format only the milliseconds afresh.
struct UtcCache {
    int64_t second = INT64_MIN;
    int64_t day = INT64_MIN;
    char text[UtcTextSize - 5]; // "2026-12-16T18:04:05"
};
// format_utc's text, from the cache while the second stays.
size_t format_utc(int64_t seconds, uint32_t nanoseconds, UtcCache* cache, char* out);

// The longest record (JSON, every number at its widest, both percentages
// near FLT_MAX) is well under this; the formatters write up to 24 bytes of
// padding past a field.
inline constexpr size_t TraceRecordCapacity = 512;

// The record and its newline, without a terminator. Returns the length.
// A figure whose inputs were not all read this tick (Sample::read, and the
// row figures' *Inputs in row.h) is left empty in CSV and written as null
// in JSON: a record never repeats an old value under a new time stamp.
size_t format_trace_record(const TraceSample& sample, TraceFormat format, char* out);
// The same, the time stamp through a run's cache.
size_t format_trace_record(const TraceSample& sample, TraceFormat format, UtcCache* cache, char* out);
