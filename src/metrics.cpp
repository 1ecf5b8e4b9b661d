/*
 * Renders the run's figures in Prometheus text form and replaces a file with them about once a
 * second. The state lives in one static Figures: start_metrics sets its labels and ownership,
 * take_metrics copies the latest sample's core counts and absent inputs into it, and write_metrics
 * adds the account, heat and energy before format_metrics turns it into text. Client lines are
 * appended after the run's own. The labels must be set before the first write, and finish_metrics
 * writes once more whatever the pacing says.
 */
#include "metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account_feed.h"
#include "client_table.h"
#include "gpu_clients.h"
#include "metrics_file.h"
#include "node_text.h"
#include "ownership.h"
#include "platform_nodes.h"
#include "prom_label.h"
#include "schedule.h"
#include "text_buffer.h"
#include "thermal_nodes.h"

namespace {

// Goes once before the samples of a family, with the same name they carry: the text format ties
// help and type to samples by that name alone.
void put_family(TextBuffer* t, const char* name, const char* type, const char* help)
{
    put(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Counters in seconds keep microseconds: a 10 ms period's shares stay visible.
void put_seconds(TextBuffer* t, const char* name, const char* device, double seconds)
{
    put(t, "%s{device=\"%s\"} %.6f\n", name, device, seconds);
}

// `device` must already be escaped, as it goes between the quotes unchanged. The cast makes the
// argument fit %llu also where uint64_t is an unsigned long.
void put_count(TextBuffer* t, const char* name, const char* device, uint64_t value)
{
    put(t, "%s{device=\"%s\"} %llu\n", name, device, static_cast<unsigned long long>(value));
}

// Whether the GPU has a node for each of `inputs`.
bool has_figures(const MetricsFigures& f, uint32_t inputs)
{
    // One missing input is enough to fail: with inputs 0b011 and absent 0b010 the AND leaves
    // 0b010, and the caller leaves the family out.
    return (f.absent & inputs) == 0;
}

} // namespace

// Returns the text's length, or 0 when a label cannot be escaped into its buffer or the text does
// not fit. Figures without a source are left out rather than written as 0, so a reader can tell
// "not known" from "none".
size_t format_metrics(const MetricsFigures& f, char* out, size_t size)
{
    // A buffer of size 0 starts out full, so the result is 0 without a byte written.
    TextBuffer t = {out, size, 0, size == 0};
    char device[MaxLabelValueBytes + 1], version[MaxLabelValueBytes + 1];
    if (!escape_label_value(f.device, device, sizeof device) ||
        !escape_label_value(f.version, version, sizeof version))
        return 0;
    const char* d = device;
    // Without the load's inputs both busy counters go: a counter standing at 0 would read as an
    // idle GPU.
    if (has_figures(f, InstantUtilInputs)) {
        put_family(&t, "mali_gpu_busy_seconds_total", "counter",
                   "Seconds the GPU was busy: each sample's interval times its busy share.");
        put_seconds(&t, "mali_gpu_busy_seconds_total", d, f.busy_seconds);
        put_family(&t, "mali_gpu_normalised_busy_seconds_total", "counter",
                   "Busy seconds scaled by the cores in use times the frequency, against the available cores "
                   "times the reference upper limit (by the frequency alone on a GPU without a core mask).");
        put_seconds(&t, "mali_gpu_normalised_busy_seconds_total", d, f.normalised_busy_seconds);
    }
    put_family(&t, "mali_gpu_sampled_seconds_total", "counter",
               "Seconds covered by the samples that read the load (all of them without a source of it); busy over sampled is the utilisation.");
    put_seconds(&t, "mali_gpu_sampled_seconds_total", d, f.sampled_seconds);
    put_family(&t, "mali_gpu_frequency_hertz", "gauge", "The GPU's current frequency.");
    put_count(&t, "mali_gpu_frequency_hertz", d, f.cur_freq_hz);
    put_family(&t, "mali_gpu_frequency_seconds_total", "counter",
               "Seconds at each frequency since the monitor started.");
    // One header serves all the frequencies, told apart by the hz label. The second bound keeps
    // the reads inside the arrays whatever freq_states says.
    for (uint32_t i = 0; i < f.freq_states && i < MaxFreqStates; ++i)
        put(&t, "mali_gpu_frequency_seconds_total{device=\"%s\",hz=\"%llu\"} %.6f\n", d,
            static_cast<unsigned long long>(f.freq_hz[i]), f.freq_seconds[i]);
    put_family(&t, "mali_gpu_frequency_transitions_total", "counter",
               "Changes of frequency since the monitor started.");
    put_count(&t, "mali_gpu_frequency_transitions_total", d, f.transitions);
    if (has_figures(f, CoresInputs)) {
        put_family(&t, "mali_gpu_shader_cores_in_use", "gauge", "Shader cores in the in-use core mask.");
        put_count(&t, "mali_gpu_shader_cores_in_use", d, f.cores);
    }
    if (has_figures(f, MaxCoresInputs)) {
        put_family(&t, "mali_gpu_shader_cores_available", "gauge",
                   "Shader cores in the available core mask.");
        put_count(&t, "mali_gpu_shader_cores_available", d, f.max_cores);
    }
    if (f.limits_read) {
        put_family(&t, "mali_gpu_min_frequency_limit_hertz", "gauge", "devfreq's lower frequency limit.");
        put_count(&t, "mali_gpu_min_frequency_limit_hertz", d, f.min_limit_hz);
        put_family(&t, "mali_gpu_max_frequency_limit_hertz", "gauge", "devfreq's upper frequency limit.");
        put_count(&t, "mali_gpu_max_frequency_limit_hertz", d, f.max_limit_hz);
    }
    if (f.has_temp) {
        put_family(&t, "mali_gpu_temperature_celsius", "gauge",
                   "The GPU's thermal zone's temperature, as last read (once a second at most).");
        put(&t, "mali_gpu_temperature_celsius{device=\"%s\"} %.1f\n", d, f.temp_c);
    }
    if (f.has_cooling_state) {
        put_family(&t, "mali_gpu_cooling_state", "gauge",
                   "The GPU's cooling device's state: k caps the GPU at its k-th highest frequency, 0 none.");
        put_count(&t, "mali_gpu_cooling_state", d, f.cooling_state);
    }
    // Tested apart from the current state: either of the two can be there without the other.
    if (f.has_cooling_max_state) {
        put_family(&t, "mali_gpu_cooling_max_state", "gauge", "The GPU's cooling device's highest state.");
        put_count(&t, "mali_gpu_cooling_max_state", d, f.cooling_max_state);
    }
    if (f.has_energy_model) {
        put_family(&t, "mali_gpu_energy_estimate_joules_total", "counter",
                   "An estimate, not a measurement: the kernel's energy model's power at each sample's "
                   "frequency times its busy share times its interval.");
        put_seconds(&t, "mali_gpu_energy_estimate_joules_total", d, f.energy_joules);
    }
    put_family(&t, "mali_gpu_monitor_samples_total", "counter", "Samples taken.");
    put_count(&t, "mali_gpu_monitor_samples_total", d, f.samples);
    put_family(&t, "mali_gpu_monitor_skipped_slots_total", "counter",
               "Slots of the sampling schedule that passed without a sample.");
    put_count(&t, "mali_gpu_monitor_skipped_slots_total", d, f.skipped_slots);
    put_family(&t, "mali_gpu_monitor_owns_settings", "gauge",
               "1 when this monitor owns the devfreq settings and puts back any it switched, else 0.");
    put_count(&t, "mali_gpu_monitor_owns_settings", d, f.owns_settings ? 1 : 0);
    // The value is always 1; what is told is in the version label.
    put_family(&t, "mali_gpu_monitor_info", "gauge", "The monitor's version.");
    put(&t, "mali_gpu_monitor_info{device=\"%s\",version=\"%s\"} 1\n", d, version);
    // A cut file would be served as it is: none rather than half.
    return t.full ? 0 : t.len;
}

// Fills only what the account knows. Labels, ownership, core counts, absent inputs, heat and
// energy are left as they are, for the sink's other functions to set.
void fill_metrics_figures(const RunAccount& a, MetricsFigures* f)
{
    f->samples = a.samples;
    f->skipped_slots = a.slots_skipped;
    // Without a source of the load, the seconds the samples cover; with one,
    // those whose sample read it.
    f->sampled_seconds = static_cast<double>(a.util.util_absent ? sampled_ns(a) : a.load_sampled_ns) / 1e9;
    // The account sums percent times nanoseconds, so the divisor is 100 times 1e9. A 10 ms sample
    // at 50 % adds 50 * 10,000,000 = 5e8, which comes out as 0.005 s.
    f->busy_seconds = a.busy_pct_ns / 1e11;
    f->normalised_busy_seconds = a.normalised_busy_pct_ns / 1e11;
    f->cur_freq_hz = a.last_hz;
    f->limits_read = a.limits_read;
    f->min_limit_hz = a.min_limit_hz;
    f->max_limit_hz = a.max_limit_hz;
    f->transitions = a.counter_transitions;
    f->freq_states = a.states;
    for (uint32_t i = 0; i < a.states; ++i) {
        f->freq_hz[i] = a.state[i].hz;
        f->freq_seconds[i] = static_cast<double>(a.state[i].counter_ns) / 1e9;
    }
}

namespace {

constexpr uint64_t WriteEveryNs = 1000000000;
// Two lines for each live process, with the device's name at its widest.
constexpr size_t ClientMetricsCapacity = 1024 + 2 * MaxClientProcs * (256 + MaxLabelValueBytes);

// Zero makes the first tick due at once, so the file does not wait a second for its first figures.
uint64_t NextWriteNs = 0;
MetricsFigures Figures;

// A file that cannot be replaced now is said once and tried again at the
// next write.
void write_metrics()
{
    // The account comes first, then the heat and energy it does not hold.
    fill_metrics_figures(get_account(), &Figures);
    Figures.has_temp = Thermal.has_temp;
    Figures.temp_c = rounded_temp_c(Thermal.temp_mc);
    Figures.has_cooling_state = Thermal.has_state;
    Figures.cooling_state = Thermal.state;
    Figures.has_cooling_max_state = HasMaxState;
    Figures.cooling_max_state = MaxState;
    Figures.has_energy_model = GpuEnergyModel.states != 0;
    Figures.energy_joules = get_thermal_tally().energy_j;
    static char text[MetricsCapacity + ClientMetricsCapacity];
    // Held to the first part of the buffer, so the run's own figures can never use up the room
    // meant for the clients.
    size_t len = format_metrics(Figures, text, MetricsCapacity);
    // Nothing is appended to a text that failed: client lines alone would pass for a whole file.
    if (len && clients_enabled()) {
        char device[MaxLabelValueBytes + 1];
        size_t more = escape_label_value(Figures.device, device, sizeof device)
                          ? format_client_metrics(get_client_table(), device, text + len, sizeof text - len)
                          : 0;
        // The run's own figures go out even when the clients' do not fit.
        len += more;
    }
    replace_metrics_file(text, len);
}

// Waits for the start of the sinks because main opens them before it looks for the GPU and claims
// the settings: only now are the name and the owner known. Ownership is asked once and shown
// unchanged for the whole run.
bool start_metrics()
{
    remove_stale_temps();
    Figures.device = Gpu.name;
    Figures.version = PACKAGE_VERSION;
    Figures.owns_settings = owns_settings();
    return true;
}

bool take_metrics(const Tick& tick)
{
    // The gauges are the last sample's, and the metrics' alone.
    Figures.cores = tick.row.cores;
    Figures.max_cores = tick.row.max_cores;
    // The sample's own mask, so which families appear follows the last sample before a write.
    Figures.absent = tick.sample.absent;
    // The only system calls a tick adds: once a second, never in between.
    if (tick.mono_ns >= NextWriteNs) {
        // Counted from this tick and not from the time that was due, so a late tick brings no
        // burst to catch up: due at 5.0 s and taken at 5.3 s, the next write is due at 6.3 s.
        NextWriteNs = tick.mono_ns + WriteEveryNs;
        write_metrics();
    }
    return true;
}

// The account as it stopped, before the settings went back.
void finish_metrics()
{
    // Takes in the samples since the last paced write. A run that ended before its first sample
    // writes nothing, rather than a file of zeros.
    if (get_account().samples != 0)
        write_metrics();
}

constexpr Sink Metrics = {false, start_metrics, take_metrics, nullptr, finish_metrics};

} // namespace

// Null when the path cannot be prepared. Runs before the GPU is found, so nothing here may rely on
// its name.
const Sink* open_metrics(const char* path)
{
    return prepare_metrics_file(path) ? &Metrics : nullptr;
}
