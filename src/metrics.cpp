#include "metrics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metrics_file.h"
#include "node_text.h"
#include "ownership.h"
#include "platform_nodes.h"
#include "prom_label.h"
#include "schedule.h"

namespace {

// Appends to a fixed buffer; past its end the text is cut and `full` set.
struct Text {
    char* out;
    size_t size;
    size_t len;
    bool full;
};

[[gnu::format(printf, 2, 3)]] void put(Text* t, const char* format, ...)
{
    if (t->full)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(t->out + t->len, t->size - t->len, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= t->size - t->len) {
        t->full = true;
        return;
    }
    t->len += static_cast<size_t>(n);
}

void put_family(Text* t, const char* name, const char* type, const char* help)
{
    put(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Counters in seconds keep microseconds: a 10 ms period's shares stay visible.
void put_seconds(Text* t, const char* name, const char* device, double seconds)
{
    put(t, "%s{device=\"%s\"} %.6f\n", name, device, seconds);
}

void put_count(Text* t, const char* name, const char* device, uint64_t value)
{
    put(t, "%s{device=\"%s\"} %llu\n", name, device, static_cast<unsigned long long>(value));
}

// Whether the GPU has a node for each of `inputs`.
bool has_figures(const MetricsFigures& f, uint32_t inputs)
{
    return (f.absent & inputs) == 0;
}

} // namespace

size_t format_metrics(const MetricsFigures& f, char* out, size_t size)
{
    Text t = {out, size, 0, size == 0};
    char device[MaxLabelValueBytes + 1], version[MaxLabelValueBytes + 1];
    if (!escape_label_value(f.device, device, sizeof device) ||
        !escape_label_value(f.version, version, sizeof version))
        return 0;
    const char* d = device;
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
               "Seconds covered by the samples; busy over sampled is the utilisation.");
    put_seconds(&t, "mali_gpu_sampled_seconds_total", d, f.sampled_seconds);
    put_family(&t, "mali_gpu_frequency_hertz", "gauge", "The GPU's current frequency.");
    put_count(&t, "mali_gpu_frequency_hertz", d, f.cur_freq_hz);
    put_family(&t, "mali_gpu_frequency_seconds_total", "counter",
               "Seconds at each frequency since the monitor started.");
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
    put_family(&t, "mali_gpu_monitor_samples_total", "counter", "Samples taken.");
    put_count(&t, "mali_gpu_monitor_samples_total", d, f.samples);
    put_family(&t, "mali_gpu_monitor_skipped_slots_total", "counter",
               "Slots of the sampling schedule that passed without a sample.");
    put_count(&t, "mali_gpu_monitor_skipped_slots_total", d, f.skipped_slots);
    put_family(&t, "mali_gpu_monitor_owns_settings", "gauge",
               "1 when this monitor owns the devfreq settings and puts back any it switched, else 0.");
    put_count(&t, "mali_gpu_monitor_owns_settings", d, f.owns_settings ? 1 : 0);
    put_family(&t, "mali_gpu_monitor_info", "gauge", "The monitor's version.");
    put(&t, "mali_gpu_monitor_info{device=\"%s\",version=\"%s\"} 1\n", d, version);
    // A cut file would be served as it is: none rather than half.
    return t.full ? 0 : t.len;
}

namespace {

// The table's frequencies with every count at 0.
TransStat zeroed(const TransStat& table)
{
    TransStat zero = table;
    for (uint32_t i = 0; i < MaxFreqStates; ++i)
        zero.time_ms[i] = zero.transitions_to[i] = 0;
    zero.total_transitions = 0;
    return zero;
}

// total = carried + the difference from base to now.
bool count_from_base(FrequencyCount* count, const TransStat& now)
{
    TransStat delta;
    if (!subtract_trans_stat(count->base, now, &delta))
        return false;
    for (uint32_t i = 0; i < delta.states; ++i) {
        delta.time_ms[i] += count->carried.time_ms[i];
        delta.transitions_to[i] += count->carried.transitions_to[i];
    }
    delta.total_transitions += count->carried.total_transitions;
    count->total = delta;
    return true;
}

} // namespace

void start_frequency_count(FrequencyCount* count, const TransStat& start)
{
    count->base = start;
    count->carried = zeroed(start);
    count->total = count->carried;
}

bool advance_frequency_count(FrequencyCount* count, const TransStat& now)
{
    if (count_from_base(count, now))
        return true;
    bool same_list = now.states == count->base.states;
    for (uint32_t i = 0; same_list && i < now.states; ++i)
        same_list = now.freq_hz[i] == count->base.freq_hz[i];
    if (!same_list)
        return false;
    // Someone reset the kernel's counters, which then started again from 0:
    // what was counted before stays, and what they hold now is added.
    FrequencyCount restarted = {zeroed(now), count->total, count->total};
    if (!count_from_base(&restarted, now))
        return false;
    *count = restarted;
    return true;
}

void count_metrics_sample(MetricsFigures* f, const Sample& s, const Row& row, double interval_s)
{
    if (f->samples != 0) {
        double busy = 0.0;
        if (s.busy_time != 0)
            busy = s.busy_time / (static_cast<double>(s.busy_time) + s.idle_time);
        double capacity = row.instant_util != 0.0f ? row.norm_util / row.instant_util : 1.0;
        f->sampled_seconds += interval_s;
        f->busy_seconds += interval_s * busy;
        f->normalised_busy_seconds += interval_s * busy * capacity;
    }
    f->cur_freq_hz = s.cur_freq;
    f->cores = row.cores;
    f->max_cores = row.max_cores;
    f->absent = s.absent;
    ++f->samples;
}

uint64_t count_skipped_slots(uint64_t first_mono_ns, uint64_t last_mono_ns, uint64_t period_ns,
                             uint64_t samples)
{
    if (samples == 0 || period_ns == 0 || last_mono_ns < first_mono_ns)
        return 0;
    // Each tick wakes a little after its slot's deadline: rounded to the
    // nearest slot, the two wake-ups' delays cancel.
    uint64_t slots = (last_mono_ns - first_mono_ns + period_ns / 2) / period_ns + 1;
    return slots > samples ? slots - samples : 0;
}

namespace {

constexpr uint64_t WriteEveryNs = 1000000000;

uint64_t PeriodNs = 0;
uint64_t NextWriteNs = 0;

MetricsFigures Figures;
uint64_t FirstMonoNs = 0;
uint64_t LastMonoNs = 0;
uint32_t LastFreqHz = 0;
uint64_t SampleTransitions = 0;
// The time at each frequency as the samples saw it: the source when the
// kernel's table could not be read at the start.
uint32_t SampledStates = 0;
uint64_t SampledHz[MaxFreqStates];
double SampledSeconds[MaxFreqStates];
// The kernel's table, when it could be read at the start.
FrequencyCount KernelCount;
bool HaveStartTable = false;

// One read of a node held for a moment; an empty text when it fails.
void read_node(const char* path, char* text, size_t size)
{
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
}

// The kernel's table fits one page; a read that fails (EFBIG past a page)
// or fills the page means the samples count instead.
bool read_trans_stat(TransStat* table)
{
    static char text[4097];
    read_node(Gpu.trans_stat, text, sizeof text);
    if (strlen(text) >= sizeof text - 1)
        return false;
    return parse_trans_stat(text, table) == TransStatTable;
}

// One source for the whole run, so that no series goes back: the kernel's
// table when it could be read at the start (a later reading that fails
// leaves the figures as they were), else the samples.
void fill_frequencies()
{
    if (HaveStartTable) {
        TransStat now;
        if (read_trans_stat(&now))
            advance_frequency_count(&KernelCount, now);
        const TransStat& total = KernelCount.total;
        Figures.freq_states = total.states;
        Figures.transitions = total.total_transitions;
        for (uint32_t i = 0; i < total.states; ++i) {
            Figures.freq_hz[i] = total.freq_hz[i];
            Figures.freq_seconds[i] = static_cast<double>(total.time_ms[i]) / 1000.0;
        }
        return;
    }
    Figures.freq_states = SampledStates;
    Figures.transitions = SampleTransitions;
    for (uint32_t i = 0; i < SampledStates; ++i) {
        Figures.freq_hz[i] = SampledHz[i];
        Figures.freq_seconds[i] = SampledSeconds[i];
    }
}

void fill_limits()
{
    char min_text[64], max_text[64];
    read_node(Gpu.min_freq, min_text, sizeof min_text);
    read_node(Gpu.max_freq, max_text, sizeof max_text);
    Figures.limits_read =
        match_freq(min_text, &Figures.min_limit_hz) == 1 && match_freq(max_text, &Figures.max_limit_hz) == 1;
}

// A file that cannot be replaced now is said once and tried again at the
// next write.
void write_metrics()
{
    fill_frequencies();
    fill_limits();
    Figures.skipped_slots = count_skipped_slots(FirstMonoNs, LastMonoNs, PeriodNs, Figures.samples);
    static char text[MetricsCapacity];
    replace_metrics_file(text, format_metrics(Figures, text, sizeof text));
}

bool start_metrics()
{
    remove_stale_temps();
    Figures.device = Gpu.name;
    Figures.version = PACKAGE_VERSION;
    Figures.owns_settings = owns_settings();
    TransStat start;
    HaveStartTable = read_trans_stat(&start);
    if (HaveStartTable) {
        start_frequency_count(&KernelCount, start);
    } else {
        static char text[1024];
        read_node(Gpu.avail_freq, text, sizeof text);
        SampledStates = parse_frequency_list(text, SampledHz, MaxFreqStates);
    }
    return true;
}

void note_frequency(uint32_t hz, double seconds)
{
    for (uint32_t i = 0; i < SampledStates; ++i)
        if (SampledHz[i] == hz) {
            SampledSeconds[i] += seconds;
            return;
        }
    if (SampledStates < MaxFreqStates) {
        SampledHz[SampledStates] = hz;
        SampledSeconds[SampledStates++] = seconds;
    }
}

bool take_metrics(const Tick& tick)
{
    const Sample& s = tick.sample;
    double interval = 0.0;
    if (Figures.samples == 0) {
        FirstMonoNs = tick.mono_ns;
    } else {
        interval = static_cast<double>(tick.mono_ns - LastMonoNs) / 1e9;
        note_frequency(s.cur_freq, interval);
        if (s.cur_freq != LastFreqHz)
            ++SampleTransitions;
    }
    LastMonoNs = tick.mono_ns;
    LastFreqHz = s.cur_freq;
    count_metrics_sample(&Figures, s, tick.row, interval);
    // The only system calls a tick adds: once a second, never in between.
    if (tick.mono_ns >= NextWriteNs) {
        NextWriteNs = tick.mono_ns + WriteEveryNs;
        write_metrics();
    }
    return true;
}

void finish_metrics()
{
    if (Figures.samples != 0)
        write_metrics();
}

constexpr Sink Metrics = {false, start_metrics, take_metrics, nullptr, finish_metrics};

} // namespace

const Sink* open_metrics(const char* path, uint64_t period_ns)
{
    PeriodNs = period_ns;
    return prepare_metrics_file(path) ? &Metrics : nullptr;
}
