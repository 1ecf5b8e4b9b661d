// The metrics: the run's figures in Prometheus' text format, in a file that node_exporter's textfile
// collector serves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu_match.h"
#include "prom_label.h"
#include "row.h"
#include "run_account.h"
#include "sinks.h"
#include "trans_stat.h"

// What one metrics file says. Seconds are sums over the samples' intervals:
// each sample after the first covers the time since the one before it (the
// driver's busy and idle counters count from one read to the next), and
// adds that interval to `sampled_seconds`, its busy share of it
// (busy_time / (busy_time + idle_time), 0 when busy_time is 0, as the live
// row's Instant Util) to `busy_seconds`, and that times the Norm Util's
// capacity ratio to `normalised_busy_seconds`.
struct MetricsFigures {
    const char* device;  // the devfreq device's name
    const char* version; // the monitor's
    double busy_seconds;
    double normalised_busy_seconds;
    double sampled_seconds;
    uint32_t cur_freq_hz; // as last read
    uint32_t cores;       // shader cores in use, as last read
    uint32_t max_cores;   // available
    bool limits_read;     // both limits below were read when the file was made
    uint32_t min_limit_hz;
    uint32_t max_limit_hz;
    uint64_t samples;
    uint64_t skipped_slots; // slots of the schedule that passed without a sample
    uint64_t transitions;
    uint32_t freq_states; // rows below: the time at each frequency
    uint64_t freq_hz[MaxFreqStates];
    double freq_seconds[MaxFreqStates];
    bool owns_settings;
    // SampleField bits of the figures the GPU has no node for: the families
    // made from them are left out rather than exported as zeros.
    uint32_t absent;
    // The GPU's heat and the model's estimate of its energy: each family
    // is left out where the GPU has no such node or model.
    bool has_temp;
    double temp_c; // as last read
    bool has_cooling_state, has_cooling_max_state;
    uint32_t cooling_state, cooling_max_state;
    bool has_energy_model;
    double energy_joules;
};

// The longest label value: the longest device name a run takes, each of
// its bytes at its widest escape.
inline constexpr size_t MaxLabelValueBytes = (DeviceNameCapacity - 1) * LabelBytesPerByte;
// The lines that carry the device's name: one per family, one per frequency.
inline constexpr size_t MetricsLabelledLines = 17 + MaxFreqStates;
// The longest file with an empty device name: every family, MaxFreqStates
// frequencies, every number at its widest (seconds up to 2^64 ms): about
// 6,700 bytes, and room for longer help texts and version.
inline constexpr size_t MetricsFixedCapacity = 7680;
// The longest file the monitor can make: 22,708 bytes.
inline constexpr size_t MetricsCapacity = MetricsFixedCapacity + MetricsLabelledLines * MaxLabelValueBytes;

// The exposition text for `figures`, without a terminator; returns its
// length, 0 when it does not fit. The device's name and the version go into
// label values escaped, whatever bytes they hold.
size_t format_metrics(const MetricsFigures& figures, char* out, size_t size);

// The account's figures as of now, beside the file's own (device, version,
// ownership, and the last sample's cores and absent figures). Every counter
// comes from a figure of the account that never goes back.
void fill_metrics_figures(const RunAccount& account, MetricsFigures* figures);

// Before anything is read or written: checks that `path` is a regular file
// or nothing and can be replaced (a temporary file is made and removed
// beside it). Null after saying on standard error why not. Needs nothing of
// the board yet; PF is read when the run starts.
const Sink* open_metrics(const char* path);
