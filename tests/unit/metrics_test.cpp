#include <gtest/gtest.h>

#include "../common/case_name.h"
#include "../common/two_row_table.h"
#include "node_text.h"

#include <cfloat>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpu_match.h"
#include "metrics.h"
#include "row.h"

namespace {

PRINT_CASES_BY_NAME

MetricsFigures example()
{
    MetricsFigures f{};
    f.device = "15000000.gpu";
    f.version = "1.2.3";
    f.busy_seconds = 3.75;
    f.normalised_busy_seconds = 1.5;
    f.sampled_seconds = 10.0;
    f.cur_freq_hz = 800000000;
    f.cores = 4;
    f.max_cores = 10;
    f.limits_read = true;
    f.min_limit_hz = 200000000;
    f.max_limit_hz = 800000000;
    f.samples = 101;
    f.skipped_slots = 2;
    f.transitions = 7;
    f.freq_states = 2;
    f.freq_hz[0] = 200000000;
    f.freq_seconds[0] = 0.25;
    f.freq_hz[1] = 800000000;
    f.freq_seconds[1] = 9.75;
    f.owns_settings = true;
    return f;
}

std::string format(const MetricsFigures& f)
{
    char text[MetricsCapacity];
    size_t len = format_metrics(f, text, sizeof text);
    return std::string(text, len);
}

// Every line whole and of one of the three shapes; every sample after its
// family's TYPE line, each family once.
void expect_well_formed(const std::string& text)
{
    static const std::regex Help(R"(# HELP ([a-z_]+) [^\n]+)");
    static const std::regex Type(R"(# TYPE ([a-z_]+) (counter|gauge))");
    static const std::regex Sample(
        R"(([a-z_]+)\{device="[^"\\\n]+"(,[a-z]+="[^"\\\n]*")*\} -?[0-9]+(\.[0-9]+)?)");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    std::set<std::string> families;
    std::string family, type;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, Help)) {
            EXPECT_TRUE(families.insert(m[1]).second) << "family twice: " << m[1];
            family = m[1];
        } else if (std::regex_match(line, m, Type)) {
            EXPECT_EQ(m[1], family);
            type = m[2];
            // Prometheus' naming: a counter ends in _total, nothing else does.
            EXPECT_EQ(type == "counter", family.ends_with("_total")) << family;
        } else if (std::regex_match(line, m, Sample)) {
            EXPECT_EQ(m[1], family) << line;
        } else {
            ADD_FAILURE() << "not an exposition line: " << line;
        }
    }
}

TEST(Metrics, ExampleFileReadsAsExpected)
{
    std::string text = format(example());
    expect_well_formed(text);
    for (const char* line : {
             "mali_gpu_busy_seconds_total{device=\"15000000.gpu\"} 3.750000\n",
             "mali_gpu_normalised_busy_seconds_total{device=\"15000000.gpu\"} 1.500000\n",
             "mali_gpu_sampled_seconds_total{device=\"15000000.gpu\"} 10.000000\n",
             "mali_gpu_frequency_hertz{device=\"15000000.gpu\"} 800000000\n",
             "mali_gpu_frequency_seconds_total{device=\"15000000.gpu\",hz=\"200000000\"} 0.250000\n",
             "mali_gpu_frequency_seconds_total{device=\"15000000.gpu\",hz=\"800000000\"} 9.750000\n",
             "mali_gpu_frequency_transitions_total{device=\"15000000.gpu\"} 7\n",
             "mali_gpu_shader_cores_in_use{device=\"15000000.gpu\"} 4\n",
             "mali_gpu_shader_cores_available{device=\"15000000.gpu\"} 10\n",
             "mali_gpu_min_frequency_limit_hertz{device=\"15000000.gpu\"} 200000000\n",
             "mali_gpu_max_frequency_limit_hertz{device=\"15000000.gpu\"} 800000000\n",
             "mali_gpu_monitor_samples_total{device=\"15000000.gpu\"} 101\n",
             "mali_gpu_monitor_skipped_slots_total{device=\"15000000.gpu\"} 2\n",
             "mali_gpu_monitor_owns_settings{device=\"15000000.gpu\"} 1\n",
             "mali_gpu_monitor_info{device=\"15000000.gpu\",version=\"1.2.3\"} 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
}

// What the figures leave out shows as families without samples, or none.
struct ShapeCase {
    const char* name;
    void (*change)(MetricsFigures*);
    const char* present;
    const char* absent;
};

const ShapeCase kShapeCases[] = {
    {"limits_unread", [](MetricsFigures* f) { f->limits_read = false; }, "mali_gpu_shader_cores_available",
     "limit_hertz"},
    {"no_frequency_yet", [](MetricsFigures* f) { f->freq_states = 0; },
     "# TYPE mali_gpu_frequency_seconds_total counter\n# HELP", "hz=\""},
    {"watching_only", [](MetricsFigures* f) { f->owns_settings = false; },
     "mali_gpu_monitor_owns_settings{device=\"15000000.gpu\"} 0\n",
     "owns_settings{device=\"15000000.gpu\"} 1"},
    {"acpi_device", [](MetricsFigures* f) { f->device = "QTRV5000:00"; },
     "mali_gpu_busy_seconds_total{device=\"QTRV5000:00\"} 3.750000\n", "15000000.gpu"},
    // A GPU without a node for some figures: their families are left out
    // rather than exported as zeros; the rest stays.
    {"gpu_without_utilisation", [](MetricsFigures* f) { f->absent = ReadBusyTime | ReadIdleTime; },
     "mali_gpu_sampled_seconds_total{device=\"15000000.gpu\"} 10.000000\n", "busy_seconds"},
    {"gpu_without_core_mask", [](MetricsFigures* f) { f->absent = CoreFields; },
     "mali_gpu_normalised_busy_seconds_total{device=\"15000000.gpu\"} 1.500000\n", "shader_cores"},
};

class MetricsShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(MetricsShape, SaysWhatIsKnown)
{
    MetricsFigures f = example();
    GetParam().change(&f);
    std::string text = format(f);
    expect_well_formed(text);
    EXPECT_NE(text.find(GetParam().present), std::string::npos) << text;
    EXPECT_EQ(text.find(GetParam().absent), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Metrics, MetricsShape, testing::ValuesIn(kShapeCases), CaseName());

// Every number at its widest: seconds as the kernel's table can count them
// (2^64 ms), every count at 2^64 - 1.
MetricsFigures widest(const char* device)
{
    MetricsFigures f = example();
    const double most_seconds = 18446744073709551.615;
    f.device = device;
    f.busy_seconds = f.normalised_busy_seconds = f.sampled_seconds = most_seconds;
    f.cur_freq_hz = f.min_limit_hz = f.max_limit_hz = UINT32_MAX;
    f.cores = f.max_cores = 32;
    f.samples = f.skipped_slots = f.transitions = UINT64_MAX;
    f.freq_states = MaxFreqStates;
    for (uint32_t i = 0; i < MaxFreqStates; ++i) {
        f.freq_hz[i] = UINT64_MAX - i;
        f.freq_seconds[i] = most_seconds;
    }
    f.version = "100.100.100";
    f.has_temp = f.has_cooling_state = f.has_cooling_max_state = f.has_energy_model = true;
    f.temp_c = -2147483.648;
    f.cooling_state = f.cooling_max_state = UINT32_MAX;
    f.energy_joules = most_seconds * 1e6;
    return f;
}

TEST(Metrics, WidestFileFitsAndATooSmallBufferGivesNone)
{
    // The longest name a run takes, each byte one that is not UTF-8.
    const std::string device(DeviceNameCapacity - 1, '\xff');
    MetricsFigures f = widest(device.c_str());
    std::string text = format(f);
    expect_well_formed(text);
    EXPECT_LT(text.size(), MetricsCapacity);
    // The bound's terms: every line that names the device counted, and the
    // rest of the file within its share.
    size_t labels = 0;
    for (size_t at = text.find("device=\""); at != std::string::npos; at = text.find("device=\"", at + 1))
        ++labels;
    EXPECT_EQ(labels, MetricsLabelledLines);
    size_t fixed = format(widest("")).size();
    EXPECT_GT(fixed, 0u);
    EXPECT_LE(fixed, MetricsFixedCapacity);
    RecordProperty("fixed_bytes", static_cast<int>(fixed));

    // Half a file would be served as a whole one: nothing instead.
    char small[1024];
    EXPECT_EQ(format_metrics(f, small, sizeof small), 0u);
    EXPECT_EQ(format_metrics(f, small, 0), 0u);
}

// ---- Counting the samples ----

constexpr uint32_t Mhz = 1000000;
constexpr uint32_t RefMaxHz = 800 * Mhz;
constexpr uint32_t UtilFields = ReadBusyTime | ReadIdleTime;

// A sample as the source gives it: what the GPU has no node for is 0 and
// never read. Four of eight cores in use where there is a core mask.
Sample sample(uint32_t busy, uint32_t idle, uint32_t mhz, uint32_t absent)
{
    Sample s = {busy, idle, mhz * Mhz, 0xf, 0xff, ReadAll & ~absent, absent};
    if (absent & UtilFields)
        s.busy_time = s.idle_time = 0;
    if (absent & CoreFields)
        s.in_use_mask = s.available_mask = 0;
    return s;
}

struct CountSampleCase {
    const char* name;
    uint32_t absent;
    double busy, normalised; // after the run below; a family left out when negative
    bool cores;
};

// Three samples 0.5 s apart, each 1 busy to 3 idle (25 %) at 400 MHz:
// 0.25 busy seconds of 1 sampled.
const CountSampleCase kCountSampleCases[] = {
    // 4 of 8 cores at half the reference frequency: a quarter of the GPU.
    {"every_node", 0, 0.25, 0.0625, true},
    // The GPU as a whole at half the reference frequency.
    {"without_core_mask", CoreFields, 0.25, 0.125, false},
    {"without_utilisation", UtilFields, -1, -1, true},
    {"without_either", UtilFields | CoreFields, -1, -1, false},
};

class MetricsCounting : public testing::TestWithParam<CountSampleCase> {};

TEST_P(MetricsCounting, LeavesOutWhatTheGpuHasNoNodeFor)
{
    const CountSampleCase& c = GetParam();
    auto account = std::make_unique<RunAccount>();
    uint64_t list[] = {400000000};
    start_account(account.get(), list, 1);
    account->busy_counted = true;
    note_trans_stat(account.get(), TransStatAbsent, {}, 0);
    Sample s = sample(1, 3, 400, c.absent);
    Row row = compute_row(s, RefMaxHz);
    for (int i = 0; i < 3; ++i)
        count_tick(account.get(), {0, 0, 500000000ull * i, s, row, 0});
    // The gauges, as the sink takes them from the last tick.
    MetricsFigures f{};
    f.device = "fb000000.gpu";
    f.version = "1.2.3";
    f.cores = row.cores;
    f.max_cores = row.max_cores;
    f.absent = s.absent;
    fill_metrics_figures(*account, &f);
    std::string text = format(f);
    expect_well_formed(text);
    auto value_of = [&text](const std::string& family) -> double {
        std::string key = family + "{device=\"fb000000.gpu\"} ";
        size_t at = text.find(key);
        return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
    };
    EXPECT_EQ(value_of("mali_gpu_monitor_samples_total"), 3);
    EXPECT_DOUBLE_EQ(value_of("mali_gpu_sampled_seconds_total"), 1.0);
    EXPECT_EQ(value_of("mali_gpu_frequency_hertz"), 400e6);
    EXPECT_DOUBLE_EQ(value_of("mali_gpu_busy_seconds_total"), c.busy);
    EXPECT_DOUBLE_EQ(value_of("mali_gpu_normalised_busy_seconds_total"), c.normalised);
    EXPECT_EQ(value_of("mali_gpu_shader_cores_in_use"), c.cores ? 4 : -1);
    EXPECT_EQ(value_of("mali_gpu_shader_cores_available"), c.cores ? 8 : -1);
    // Not even a family without samples: nothing claims a figure the GPU lacks.
    EXPECT_EQ(text.find("busy_seconds") != std::string::npos, c.busy >= 0) << text;
    EXPECT_EQ(text.find("shader_cores") != std::string::npos, c.cores) << text;
}

INSTANTIATE_TEST_SUITE_P(Metrics, MetricsCounting, testing::ValuesIn(kCountSampleCases), CaseName());

// Two resets of the kernel's table a second apart: the seconds at each
// frequency go on from where they were, the time each reset hid counted at
// the frequency last sampled.
TEST(MetricsFromTheAccount, SecondsAtEachFrequencyAcrossResets)
{
    struct Step {
        TransStat reading;
        const char* seconds_at_400;
    };
    const Step steps[] = {
        {two_rows(0, 1000), "1.000000"},
        {two_rows(0, 400), "2.000000"}, // reset 0.6 s after the reading before
        {two_rows(0, 300), "3.000000"}, // and again
        {two_rows(0, 1300), "4.000000"},
    };
    auto account = std::make_unique<RunAccount>();
    uint64_t list[] = {200000000, 400000000};
    start_account(account.get(), list, 2);
    note_trans_stat(account.get(), TransStatUsed, two_rows(0, 0), 0);
    uint64_t now = 0;
    for (const Step& step : steps) {
        for (int i = 0; i < 10; ++i, now += 100000000) {
            Sample s = sample(1, 3, 400, 0);
            count_tick(account.get(), {0, 0, now, s, compute_row(s, RefMaxHz), 0});
        }
        note_trans_stat(account.get(), TransStatUsed, step.reading, now);
        MetricsFigures f{};
        f.device = "d";
        f.version = "1";
        fill_metrics_figures(*account, &f);
        std::string text = format(f);
        EXPECT_NE(text.find(std::string("mali_gpu_frequency_seconds_total{device=\"d\",hz=\"400000000\"} ") +
                            step.seconds_at_400 + "\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("mali_gpu_frequency_seconds_total{device=\"d\",hz=\"200000000\"} 0.000000\n"),
                  std::string::npos);
    }
}

} // namespace
