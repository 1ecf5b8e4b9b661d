// A run's summary: the run's account as a report, and its text and JSON. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run_account.h"
#include "thermal_text.h"

// Where the time at each frequency came from.
enum FreqTimeSource : uint32_t {
    FromTransStat, // the kernel's own count: trans_stat's end reading less its start
    FromSamples,   // the time between samples, at the frequency each one read
};

struct UtilFigures {
    double mean, p50, p90, p99, max;
};

// Whether a utilisation figure is known, and if not, why.
enum UtilStatus : uint32_t {
    UtilKnown,  // from the samples that read it; all 0 in a run stopped before its first sample
    UtilAbsent, // the GPU has no source for its busy and idle times
    UtilUnread, // there is one, but no sample read it (a trace whose first event had not come)
};

struct FreqRow {
    uint64_t hz;
    uint64_t time_ms;
    uint64_t transitions; // into this frequency
};

struct SummaryReport {
    uint64_t length_ns; // the first sample to the end
    uint64_t samples;
    uint64_t slots_skipped; // the schedule skipped them: a tick ran late
    UtilFigures instant, norm;
    FreqTimeSource source;
    TransStatFallback fallback;
    uint32_t states; // rows, ascending by frequency
    FreqRow rows[MaxFreqStates];
    uint64_t transitions; // all of them
    uint64_t top_hz;      // the top of the frequency list: the pin
    bool limit_read;      // whether the upper limit could be read during the run
    uint64_t capped_ns;   // time the upper limit read below top_hz
    CapCause cap_cause;   // whose cap, where the run saw it
    uint64_t saturated;   // samples at top_hz with Instant Util at or above 90 %
    UtilStatus instant_status, norm_status;
    // Samples that read both Instant Util and the frequency: the whole
    // the saturated share is of.
    uint64_t saturation_samples;

    // The time the upper limit was below the top, by cause, and the lowest
    // cap the cooling device held (0: none).
    uint64_t capped_by_ns[CapCauses];
    uint32_t cooling_cap_hz;
    // The GPU's heat: its zone (empty: none found), its temperature over
    // the reads that gave one, and the zone's first passive trip.
    char zone[64];
    uint64_t temp_reads;
    double temp_mean_c, temp_max_c;
    bool has_passive_trip;
    double passive_trip_c;
    // The kernel's energy model's estimate: none without a model.
    bool has_energy_model;
    double energy_j;
    double mean_watts; // over the time the estimate covers
};

UtilFigures summarize_util(const UtilHistogram& histogram);

// The report's utilisation figures, their status and the saturated count.
void report_util(const UtilTally& tally, SummaryReport* report);

// The report of a stopped account: the time at each frequency from the
// kernel's table when its figures cover the run, else from the samples.
void report_run(const RunAccount& account, SummaryReport* report);
// The report's heat and energy figures: `zone` empty when none was found,
// `power_states` 0 without an energy model.
void report_thermal(const ThermalTally& tally, const char* zone, bool has_passive_trip,
                    int32_t passive_trip_mc, uint32_t power_states, SummaryReport* report);
// Sorts the report's rows by frequency, ascending.
void sort_freq_rows(SummaryReport* report);

// Large enough for 32 frequencies in either form, every figure at its
// widest, and the zone's name with each byte escaped.
inline constexpr size_t SummaryCapacity = 6144;

// The summary for a person, several lines. Returns the length, without a
// terminator (the text is terminated when it fits, and always does).
size_t format_summary_text(const SummaryReport& report, char* out, size_t size);
// The same figures as one JSON object on one line.
size_t format_summary_json(const SummaryReport& report, char* out, size_t size);
