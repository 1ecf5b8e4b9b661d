/*
 * Checks the end-of-run summary from the histogram behind its percentiles to the text and JSON a
 * user gets. The format tests start from sample_report, change the few fields under test and
 * search both forms for what must follow. The later tests go the longer way: samples pass through
 * compute_row into a tally or a run account, a report is drawn from that, and its text is read
 * back. An account needs its calls in order: start_account, then tables, limits and ticks by time,
 * then stop_account, and report_run last.
 */
#include <gtest/gtest.h>

#include "../common/case_name.h"
#include "../common/two_row_table.h"
#include "node_text.h"
#include "row.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "summary_format.h"
#include "util_histogram.h"

namespace {

PRINT_CASES_BY_NAME

// 40 KB each: kept off the stack.
std::unique_ptr<UtilHistogram> histogram_of(const std::vector<float>& values)
{
    // Each call gives a fresh, zeroed histogram, so no case sees the values of another.
    auto h = std::make_unique<UtilHistogram>();
    *h = {};
    for (float v : values)
        add_util(h.get(), v);
    return h;
}

std::vector<float> one_to_hundred()
{
    std::vector<float> v;
    for (int i = 1; i <= 100; ++i)
        v.push_back(static_cast<float>(i));
    return v;
}

// Input values and the figures expected from them. The percentiles come from bins a hundredth
// wide, while mean and max come from the values themselves, which is why they can differ slightly
// in one row.
struct PercentileCase {
    const char* name;
    std::vector<float> values;
    double mean, p50, p90, p99, max;
};

// The rank is the count times p / 100, rounded up. For two values p50 has rank 1, the 10, and p90
// has rank 2, the 20. In zero_and_full, p50 of four values is rank 2, already a 100. The value
// 37.499998 falls in the bin of 37.5, so its percentiles are a little above its max. NAN goes in
// as 0 and still counts, so with 40 the mean is 20 and the median 0.
const PercentileCase kPercentileCases[] = {
    {"none", {}, 0, 0, 0, 0, 0},
    {"one_value", {37.5f}, 37.5, 37.5, 37.5, 37.5, 37.5},
    {"one_to_hundred", one_to_hundred(), 50.5, 50, 90, 99, 100},
    // Nearest rank: of two values the median is the lower one.
    {"two_values", {10.0f, 20.0f}, 15, 10, 20, 20, 20},
    // The float a division gives just below a hundredth is that hundredth.
    {"float_just_below_a_hundredth", {37.499998f}, 37.499998, 37.5, 37.5, 37.5, 37.499998},
    {"hundredths_apart", {12.34f, 12.35f, 12.35f}, 12.346667, 12.35, 12.35, 12.35, 12.35},
    {"zero_and_full", {0.0f, 100.0f, 100.0f, 100.0f}, 75, 100, 100, 100, 100},
    // Norm Util above the reference frequency: past the last bin, the
    // percentile is the largest value seen.
    {"above_a_hundred", {50.0f, 150.0f}, 100, 50, 150, 150, 150},
    {"not_a_number_counts_as_zero", {NAN, 40.0f}, 20, 0, 40, 40, 40},
};

class Percentiles : public testing::TestWithParam<PercentileCase> {};

TEST_P(Percentiles, FromTheHistogram)
{
    const PercentileCase& c = GetParam();
    auto h = histogram_of(c.values);
    UtilFigures f = summarize_util(*h);
    // Mean and max carry the rounding of float input and need a tolerance. The percentiles are
    // whole hundredths, so they are compared as exact doubles.
    EXPECT_NEAR(f.mean, c.mean, 1e-4);
    EXPECT_DOUBLE_EQ(f.p50, c.p50);
    EXPECT_DOUBLE_EQ(f.p90, c.p90);
    EXPECT_DOUBLE_EQ(f.p99, c.p99);
    EXPECT_NEAR(f.max, c.max, 1e-5);
    // Every value counts, also the one that is not a number and the one past the last bin.
    EXPECT_EQ(h->count, c.values.size());
}

INSTANTIATE_TEST_SUITE_P(Summary, Percentiles, testing::ValuesIn(kPercentileCases), CaseName());

// Values on the 0.01 % grid, as the driver's counters give them: the
// histogram's percentile is the exact nearest-rank one, for any p.
TEST(Percentiles, ExactOnTheHundredthsGrid)
{
    // A fixed seed, so that a failing round comes back on the next run.
    std::mt19937 random(24);
    for (int round = 0; round < 20; ++round) {
        // Sizes start at 1: an empty grid would give rank 0, and grid[rank - 1] below would reach
        // outside it. The values 0 to 10000 stand for 0.00 to 100.00 %.
        std::uniform_int_distribution<int> size(1, 3000), hundredths(0, 10000);
        std::vector<int> grid(static_cast<size_t>(size(random)));
        for (int& g : grid)
            g = hundredths(random);
        std::vector<float> values;
        for (int g : grid)
            values.push_back(static_cast<float>(g / 100.0));
        auto h = histogram_of(values);
        // Sorting the integers gives the reference order. They were copied to floats before this,
        // so the histogram got them unsorted.
        std::sort(grid.begin(), grid.end());
        for (uint32_t p : {1u, 25u, 50u, 90u, 99u, 100u}) {
            // Adding 99 before the division rounds up: 7 values at p50 give (350 + 99) / 100 = 4,
            // the fourth smallest. One value at p1 gives 100 / 100 = 1, so the rank is never 0,
            // and p100 gives the size itself, the last value.
            size_t rank = (grid.size() * p + 99) / 100;
            EXPECT_DOUBLE_EQ(util_percentile(*h, p), grid[rank - 1] / 100.0)
                << "p" << p << " of " << grid.size();
        }
    }
}

// The shared starting point of the format tests, with figures that agree with each other: the
// rows' transitions 3 + 1 + 4 make the 8, and their times add up to 12.345 s of a 12.346 s run.
// Many expected strings below are worked out from these numbers, so a change here changes them
// too.
SummaryReport sample_report()
{
    SummaryReport r = {};
    r.length_ns = 12345678901;
    r.samples = 123;
    r.slots_skipped = 2;
    r.instant = {42.1234, 40.5, 88, 95.25, 97.5};
    r.norm = {21.06, 20.25, 44, 47.63, 48.75};
    r.source = FromTransStat;
    r.fallback = TransStatUsed;
    r.states = 3;
    // A row holds the frequency in Hz, the time in ms and the transitions into it. The 11000 ms
    // are 89.1 % of the run.
    r.rows[0] = {200000000, 1234, 3};
    r.rows[1] = {266500000, 111, 1};
    r.rows[2] = {800000000, 11000, 4};
    r.transitions = 8;
    r.top_hz = 800000000;
    r.limit_read = true;
    // 3 s of 12.346 s gives the 24.3 % in the text and the 24.30 in the JSON.
    r.capped_ns = 3000000000;
    r.cap_cause = CapAnotherRequest;
    // The time by cause is kept apart from capped_ns and cap_cause: this array feeds the "Capped
    // by" line, the other two the "Upper limit" line. A test that changes one does not change the
    // other.
    r.capped_by_ns[CapAnotherRequest] = 3000000000;
    // 5 of 123 is 4.065 %, shown as 4.1 in the text and as 4.07 in the JSON.
    r.saturated = 5;
    r.saturation_samples = 123;
    return r;
}

TEST(SummaryText, ShowsEveryFigure)
{
    char text[SummaryCapacity];
    size_t len = format_summary_text(sample_report(), text, sizeof text);
    // The whole text is compared, so an added, dropped or reordered line fails here.
    EXPECT_EQ(std::string(text, len),
              "Summary: 12.346 s, 123 samples, 2 slots skipped\n"
              "Instant Util  mean  42.12 %  p50  40.50 %  p90  88.00 %  p99  95.25 %  max  97.50 %\n"
              "Norm Util     mean  21.06 %  p50  20.25 %  p90  44.00 %  p99  47.63 %  max  48.75 %\n"
              "Time at each frequency (from trans_stat):\n"
              "     200 MHz       1.234 s   10.0 %  3 transitions in\n"
              "   266.5 MHz       0.111 s    0.9 %  1 transitions in\n"
              "     800 MHz      11.000 s   89.1 %  4 transitions in\n"
              "Transitions: 8\n"
              "Upper limit below the top: 3.000 s (24.3 %), another request's cap, seen at the switch\n"
              "Capped by: another request 3.000 s\n"
              "Saturated: 4.1 % of samples (Instant Util >= 90 % at 800 MHz)\n");
    // The returned length leaves out the terminator, which must stand right behind the text.
    EXPECT_EQ(text[len], '\0');
}

TEST(SummaryJson, ShowsEveryFigureOnOneLine)
{
    char text[SummaryCapacity];
    size_t len = format_summary_json(sample_report(), text, sizeof text);
    // Times are rounded to milliseconds as in the text, but frequencies stay in whole Hz and
    // shares get two decimals. What does not apply is null and its key stays: trans_stat_fallback
    // when the table was used, and the thermal figures when there is no zone.
    EXPECT_EQ(std::string(text, len),
              "{\"length_s\":12.346,\"samples\":123,\"slots_skipped\":2,"
              "\"instant_util_pct\":{\"mean\":42.12,\"p50\":40.50,\"p90\":88.00,\"p99\":95.25,\"max\":97.50},"
              "\"norm_util_pct\":{\"mean\":21.06,\"p50\":20.25,\"p90\":44.00,\"p99\":47.63,\"max\":48.75},"
              "\"freq_time_source\":\"trans_stat\",\"trans_stat_fallback\":null,\"frequencies\":["
              "{\"hz\":200000000,\"time_s\":1.234,\"share_pct\":10.00,\"transitions\":3},"
              "{\"hz\":266500000,\"time_s\":0.111,\"share_pct\":0.90,\"transitions\":1},"
              "{\"hz\":800000000,\"time_s\":11.000,\"share_pct\":89.10,\"transitions\":4}],"
              "\"transitions\":8,\"top_hz\":800000000,\"capped_s\":3.000,\"capped_pct\":24.30,"
              "\"cause\":\"another_request\",\"saturated_samples\":5,\"saturated_pct\":4.07,"
              "\"thermal\":{\"zone\":null,\"temp_mean_c\":null,\"temp_max_c\":null,\"passive_trip_c\":null,"
              "\"margin_c\":null},\"capped_by\":{\"cooling_device_s\":0.000,\"cooling_device_cap_hz\":null,"
              "\"another_request_s\":3.000,\"unknown_s\":0.000},\"energy_estimate\":null}\n");
}

// The GPU's heat and the energy estimate, in both forms, from what the
// run found and read.
struct ThermalCase {
    const char* name;
    const char* zone;
    // In thousandths of a degree, one for each read; an empty list is a zone that never gave a
    // value.
    std::vector<int32_t> temps_mc;
    bool has_trip;
    // With 0 there is no energy model, and no energy may be shown even though the test tallies
    // some in every case.
    uint32_t power_states;
    uint64_t cooling_ns, cooling_cap_hz;
    const char* text; // the summary's lines after "Saturated"
    const char* json; // its JSON after "saturated_pct"
};

// In the first case the mean is (45000 + 86500 + 52000) / 3 = 61166.7, shown as 61.2, and the
// margin is 85.0 - 86.5 = -1.5. A half goes up, so 45050 shows as 45.1, and the margin 39.9 is
// 85.0 less that shown figure. A zone that was never read keeps its trip in the JSON while its
// temperatures and margin are null.
const ThermalCase kThermalCases[] = {
    {"everything",
     "gpu-thermal",
     {45000, 86500, 52000},
     true,
     4,
     2500000000,
     400000000,
     "Capped by: cooling device 2.500 s (down to 400 MHz), another request 0.500 s\n"
     "Saturated: 4.1 % of samples (Instant Util >= 90 % at 800 MHz)\n"
     "Temperature (gpu-thermal): mean 61.2 C, max 86.5 C, passive trip at 85.0 C, margin -1.5 C\n"
     "Energy (estimate from the kernel's energy model): 6.000 J, mean 1.500 W\n",
     ",\"thermal\":{\"zone\":\"gpu-thermal\",\"temp_mean_c\":61.2,\"temp_max_c\":86.5,\"passive_trip_c\":85."
     "0,"
     "\"margin_c\":-1.5},\"capped_by\":{\"cooling_device_s\":2.500,\"cooling_device_cap_hz\":400000000,"
     "\"another_request_s\":0.500,\"unknown_s\":0.000},\"energy_estimate\":{\"joules\":6.000,\"mean_watts\":"
     "1.500}}\n"},
    {"zone_without_a_passive_trip",
     "gpu0-thermal",
     {40000},
     false,
     0,
     0,
     0,
     "Capped by: another request 0.500 s\n"
     "Saturated: 4.1 % of samples (Instant Util >= 90 % at 800 MHz)\n"
     "Temperature (gpu0-thermal): mean 40.0 C, max 40.0 C\n",
     ",\"thermal\":{\"zone\":\"gpu0-thermal\",\"temp_mean_c\":40.0,\"temp_max_c\":40.0,\"passive_trip_c\":"
     "null,"
     "\"margin_c\":null},\"capped_by\":{\"cooling_device_s\":0.000,\"cooling_device_cap_hz\":null,"
     "\"another_request_s\":0.500,\"unknown_s\":0.000},\"energy_estimate\":null}\n"},
    {"half_a_tenth_as_the_records_show_it",
     "gpu-thermal",
     {45050},
     true,
     0,
     0,
     0,
     "Capped by: another request 0.500 s\n"
     "Saturated: 4.1 % of samples (Instant Util >= 90 % at 800 MHz)\n"
     "Temperature (gpu-thermal): mean 45.1 C, max 45.1 C, passive trip at 85.0 C, margin 39.9 C\n",
     ",\"thermal\":{\"zone\":\"gpu-thermal\",\"temp_mean_c\":45.1,\"temp_max_c\":45.1,\"passive_trip_c\":85."
     "0,"
     "\"margin_c\":39.9},\"capped_by\":{\"cooling_device_s\":0.000,\"cooling_device_cap_hz\":null,"
     "\"another_request_s\":0.500,\"unknown_s\":0.000},\"energy_estimate\":null}\n"},
    {"zone_never_read",
     "gpu-thermal",
     {},
     true,
     0,
     0,
     0,
     "Capped by: another request 0.500 s\n"
     "Saturated: 4.1 % of samples (Instant Util >= 90 % at 800 MHz)\n"
     "Temperature (gpu-thermal): not known, it could not be read\n",
     ",\"thermal\":{\"zone\":\"gpu-thermal\",\"temp_mean_c\":null,\"temp_max_c\":null,\"passive_trip_c\":85."
     "0,"
     "\"margin_c\":null},\"capped_by\":{\"cooling_device_s\":0.000,\"cooling_device_cap_hz\":null,"
     "\"another_request_s\":0.500,\"unknown_s\":0.000},\"energy_estimate\":null}\n"},
    {"a_zone_name_needing_escapes",
     "gpu\"\\\x01",
     {},
     false,
     0,
     0,
     0,
     "Capped by: another request 0.500 s\n"
     "Saturated: 4.1 % of samples (Instant Util >= 90 % at 800 MHz)\n"
     // A terminal shows no control byte of it.
     "Temperature (gpu\"\\?): not known, it could not be read\n",
     ",\"thermal\":{\"zone\":\"gpu\\\"\\\\\\u0001\",\"temp_mean_c\":null,\"temp_max_c\":null,\"passive_trip_"
     "c\":null,"
     "\"margin_c\":null},\"capped_by\":{\"cooling_device_s\":0.000,\"cooling_device_cap_hz\":null,"
     "\"another_request_s\":0.500,\"unknown_s\":0.000},\"energy_estimate\":null}\n"},
};

class ThermalSummary : public testing::TestWithParam<ThermalCase> {};

TEST_P(ThermalSummary, BothForms)
{
    const ThermalCase& c = GetParam();
    SummaryReport r = sample_report();
    // Replaces the 3 s of sample_report. Together with the 2.5 s of the first case this makes 3 s
    // again; in the other cases it is the only cause with any time.
    r.capped_by_ns[CapAnotherRequest] = 500000000;
    r.capped_by_ns[CapCoolingDevice] = c.cooling_ns;
    r.cooling_cap_hz = static_cast<uint32_t>(c.cooling_cap_hz);
    ThermalTally tally = {};
    for (int32_t mc : c.temps_mc)
        tally_temp(&tally, mc);
    // 6 J over 4 s, in each case the same: the mean of 1.500 W comes from 6.0 / 4.
    tally_energy(&tally, 4000000000, 6.0);
    // The trip of 85 degrees is passed even when has_trip is false, and must then appear in
    // neither form.
    report_thermal(tally, c.zone, c.has_trip, 85000, c.power_states, &r);
    char text[SummaryCapacity];
    // The string copies the buffer once the call has filled it, so the same buffer can take the
    // JSON afterwards.
    std::string t(text, format_summary_text(r, text, sizeof text));
    // Compares from "Capped by:" to the very end, so an extra line at the bottom fails too.
    EXPECT_EQ(t.substr(t.find("Capped by:")), c.text);
    std::string j(text, format_summary_json(r, text, sizeof text));
    // The piece searched for is 20 characters long, and adding that leaves the part from the comma
    // behind 4.07. Another saturation figure in sample_report would need both the piece and the 20
    // looked at again.
    EXPECT_EQ(j.substr(j.find("\"saturated_pct\":4.07") + 20), c.json);
}

INSTANTIATE_TEST_SUITE_P(Summary, ThermalSummary, testing::ValuesIn(kThermalCases), CaseName());

// Where the samples stood in, both forms say so, and why.
struct FallbackCase {
    const char* name;
    TransStatFallback why;
    const char* text;
    const char* json;
};

// One row for each reason the table could not be used. The text explains it in words, while the
// JSON gives a fixed name that a script can compare.
const FallbackCase kFallbackCases[] = {
    {"absent", TransStatAbsent, "(from the samples: trans_stat cannot be opened)", "\"absent\""},
    {"not_supported", TransStatNoTable, "(from the samples: trans_stat says \"Not Supported.\")",
     "\"not_supported\""},
    {"read_failed", TransStatReadFailed, "(from the samples: trans_stat could not be read)",
     "\"read_failed\""},
    {"changed", TransStatTableChanged, "(from the samples: trans_stat was reset or changed during the run)",
     "\"changed\""},
    {"longer", TransStatLonger, "(from the samples: trans_stat counted more time than the run had)",
     "\"longer_than_the_run\""},
    {"shorter", TransStatShorter,
     "(from the samples: trans_stat counted less time than the run had, a reset it does not show)",
     "\"shorter_than_the_run\""},
};

class Fallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, NamedInBothForms)
{
    SummaryReport r = sample_report();
    // Source and reason go together: sample_report has the kernel's table as source, so changing
    // the reason alone would not make a report from the samples.
    r.source = FromSamples;
    r.fallback = GetParam().why;
    char text[SummaryCapacity];
    std::string shown(text, format_summary_text(r, text, sizeof text));
    // The colon and newline are part of the search, so nothing may follow the reason in the
    // heading.
    EXPECT_NE(shown.find(std::string("Time at each frequency ") + GetParam().text + ":\n"), std::string::npos)
        << shown;
    std::string json(text, format_summary_json(r, text, sizeof text));
    EXPECT_NE(json.find(std::string("\"freq_time_source\":\"samples\",\"trans_stat_fallback\":") +
                        GetParam().json + ","),
              std::string::npos)
        << json;
}

INSTANTIATE_TEST_SUITE_P(Summary, Fallback, testing::ValuesIn(kFallbackCases), CaseName());

TEST(SummaryForms, LimitNeverReadIsSaidNotGuessed)
{
    SummaryReport r = sample_report();
    // The capped time of 3 s and its cause stay in the report, so this shows that the flag decides
    // and the old figures do not leak out.
    r.limit_read = false;
    char text[SummaryCapacity];
    std::string shown(text, format_summary_text(r, text, sizeof text));
    EXPECT_NE(shown.find("Upper limit below the top: not known, it could not be read\n"), std::string::npos);
    std::string json(text, format_summary_json(r, text, sizeof text));
    EXPECT_NE(json.find("\"capped_s\":null,\"capped_pct\":null,\"cause\":null,"), std::string::npos);
}

// Whose cap it was is said only where the run saw it.
struct CauseCase {
    const char* name;
    CapCause cause;
    uint64_t capped_ns;
    const char* line;
    const char* json;
};

// 1.9 s of the 12.346 s run is 15.4 %. Each line ends in its newline, so the unknown case also
// proves that no cause is added behind the percentage. With no capped time the text leaves the
// cause out, but the JSON still gives the one in the report.
const CauseCase kCauseCases[] = {
    {"unknown", CapUnknown, 1900000000, "Upper limit below the top: 1.900 s (15.4 %)\n", "\"unknown\""},
    {"another_request", CapAnotherRequest, 1900000000,
     "Upper limit below the top: 1.900 s (15.4 %), another request's cap, seen at the switch\n",
     "\"another_request\""},
    {"cooling_device", CapCoolingDevice, 1900000000,
     "Upper limit below the top: 1.900 s (15.4 %), the GPU's cooling device\n", "\"cooling_device\""},
    // Never capped: no cause to name in the text.
    {"never_capped", CapAnotherRequest, 0, "Upper limit below the top: 0.000 s (0.0 %)\n",
     "\"another_request\""},
};

class CapCauseText : public testing::TestWithParam<CauseCase> {};

TEST_P(CapCauseText, SaidOnlyWhereKnown)
{
    SummaryReport r = sample_report();
    r.cap_cause = GetParam().cause;
    // The times by cause stay as sample_report has them; the pieces searched for here do not
    // depend on them.
    r.capped_ns = GetParam().capped_ns;
    char text[SummaryCapacity];
    std::string shown(text, format_summary_text(r, text, sizeof text));
    EXPECT_NE(shown.find(GetParam().line), std::string::npos) << shown;
    std::string json(text, format_summary_json(r, text, sizeof text));
    EXPECT_NE(json.find(std::string("\"cause\":") + GetParam().json + ","), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(Summary, CapCauseText, testing::ValuesIn(kCauseCases), CaseName());

// A run stopped before its first sample: no division by zero anywhere.
TEST(SummaryForms, EmptyRun)
{
    // All zero, so the run's length and the number of saturation samples, which the percentages
    // divide by, are both 0.
    SummaryReport r = {};
    char text[SummaryCapacity];
    std::string shown(text, format_summary_text(r, text, sizeof text));
    EXPECT_NE(shown.find("Summary: 0.000 s, 0 samples, 0 slots skipped\n"), std::string::npos);
    EXPECT_NE(shown.find("Saturated: 0.0 % of samples"), std::string::npos);
    // A division of 0 by 0 in floating point does not stop the program but prints as nan, so the
    // text is searched for it.
    EXPECT_EQ(shown.find("nan"), std::string::npos);
}

// 32 frequencies at their widest fit the buffer whole; a small buffer
// stops the text, terminated.
TEST(SummaryForms, LargestTableFitsAndSmallBuffersStop)
{
    // Starts from the sample so that the fields not set below still hold plausible figures.
    SummaryReport r = sample_report();
    r.states = MaxFreqStates;
    for (uint32_t i = 0; i < MaxFreqStates; ++i)
        r.rows[i] = {UINT64_MAX - i, UINT64_MAX / 2, UINT32_MAX};
    r.top_hz = UINT64_MAX;
    r.length_ns = UINT64_MAX;
    r.samples = UINT64_MAX;
    r.capped_ns = UINT64_MAX;
    // And the heat at its widest: a zone's name of bytes that each take an
    // escape, every cause of a cap, a trip and an energy model.
    for (size_t i = 0; i + 1 < sizeof r.zone; ++i)
        r.zone[i] = static_cast<char>(i % 2 ? 0x01 : 0xff);
    // The loop stops one byte short of the array's end to leave room for this terminator.
    r.zone[sizeof r.zone - 1] = '\0';
    r.cap_cause = CapCoolingDevice;
    for (uint64_t& ns : r.capped_by_ns)
        ns = UINT64_MAX;
    r.cooling_cap_hz = UINT32_MAX;
    r.temp_reads = UINT64_MAX;
    // A minus sign and three digits before the point make these wider than any ordinary
    // temperature.
    r.temp_mean_c = r.temp_max_c = r.passive_trip_c = -273.1;
    r.has_passive_trip = true;
    r.has_energy_model = true;
    r.energy_j = 1e18;
    r.mean_watts = 1e6;
    char text[SummaryCapacity];
    // Both functions have the same signature, so one loop can hold them to the same rules.
    for (auto format : {format_summary_text, format_summary_json}) {
        size_t len = format(r, text, sizeof text);
        // A cut text returns the size less 1, as the small buffer shows below. A length under that
        // means the whole summary fitted with room to spare.
        EXPECT_LT(len, sizeof text - 1);
        // The newline is the last thing written, so finding it shows that the end of the summary
        // was reached.
        EXPECT_EQ(text[len - 1], '\n');
        char small[40];
        len = format(r, small, sizeof small);
        // 39 bytes of text and the terminator. Unlike the startup line, a cut summary is not
        // required to end in a newline.
        EXPECT_EQ(len, sizeof small - 1);
        EXPECT_EQ(small[len], '\0');
    }
    // A name's bytes that are no UTF-8 go by their code: the line stays valid JSON.
    std::string json(text, format_summary_json(r, text, sizeof text));
    EXPECT_TRUE(std::all_of(json.begin(), json.end(), [](char c) {
        // The cast matters where char is signed: a byte 0xff would be -1 there, less than 0x80,
        // and would pass unnoticed.
        return static_cast<unsigned char>(c) < 0x80;
    })) << json;
}

// ---- Utilisation from the samples, as the sink counts them ----

constexpr uint32_t Mhz = 1000000;
// Serves both as the reference for Norm Util and as the frequency at which a sample can count as
// saturated.
constexpr uint32_t RefMaxHz = 800 * Mhz; // also the top of the list: the pin
constexpr uint32_t UtilFields = ReadBusyTime | ReadIdleTime;

// A sample as the source gives it: what the GPU has no node for is 0 and
// never read.
Sample sample(uint32_t busy, uint32_t idle, uint32_t mhz, uint32_t absent = 0)
{
    // The masks 0xf and 0xff are 4 cores in use of 8 available, so Norm Util is halved unless the
    // core fields are absent. What is absent is also taken out of the read bits, so no field is
    // marked as both.
    Sample s = {busy, idle, mhz * Mhz, 0xf, 0xff, ReadAll & ~absent, absent};
    if (absent & UtilFields)
        s.busy_time = s.idle_time = 0;
    if (absent & CoreFields)
        s.in_use_mask = s.available_mask = 0;
    return s;
}

// A sample whose reads did not give `bits`: the source repeats its last
// values (0 before the first).
Sample unread(Sample s, uint32_t bits)
{
    // Only the mark goes; the value stays in the sample, as a repeated one would. Code that
    // counted by value alone would take it for a new reading.
    s.read &= ~bits;
    return s;
}

// The samples of one run and the pieces both forms must contain. Each piece is searched for on its
// own, so the order of the list does not matter.
struct TallyCase {
    const char* name;
    std::vector<Sample> samples;
    std::vector<std::string> text_has;
    std::vector<std::string> json_has;
};

const TallyCase kTallyCases[] = {
    {"every_figure_read",
     {sample(1, 1, 800), sample(3, 1, 800), sample(19, 1, 800), sample(1, 1, 400)},
     // 4 of 8 cores at full speed: Norm Util is half of Instant Util.
     {"Instant Util  mean  67.50 %  p50  50.00 %  p90  95.00 %  p99  95.00 %  max  95.00 %\n",
      "Norm Util     mean  30.62 %  p50  25.00 %  p90  47.50 %  p99  47.50 %  max  47.50 %\n",
      "Saturated: 25.0 % of samples (Instant Util >= 90 % at 800 MHz)\n"},
     {"\"instant_util_pct\":{\"mean\":67.50,", "\"saturated_samples\":1,\"saturated_pct\":25.00,"}},
    // No utilisation source: no 0 % counted, no saturation guessed.
    {"gpu_without_utilisation",
     {sample(0, 0, 800, UtilFields), sample(0, 0, 400, UtilFields), sample(0, 0, 800, UtilFields)},
     {"Instant Util  not known, the GPU has no utilisation figures\n",
      "Norm Util     not known, the GPU has no utilisation figures\n",
      "Saturated: not known, the GPU has no utilisation figures\n"},
     {"\"instant_util_pct\":null,\"norm_util_pct\":null,",
      "\"saturated_samples\":null,\"saturated_pct\":null,"}},
    {"gpu_without_either_node",
     {sample(0, 0, 800, UtilFields | CoreFields), sample(0, 0, 800, UtilFields | CoreFields)},
     {"Instant Util  not known, the GPU has no utilisation figures\n",
      "Norm Util     not known, the GPU has no utilisation figures\n"},
     {"\"instant_util_pct\":null,\"norm_util_pct\":null,"}},
    // Without a core mask the GPU counts as a whole: Norm Util scales by
    // the frequency alone.
    {"gpu_without_core_mask",
     {sample(1, 1, 400, CoreFields), sample(1, 1, 800, CoreFields)},
     {"Instant Util  mean  50.00 %  p50  50.00 %", "Norm Util     mean  37.50 %  p50  25.00 %  p90  50.00 %"},
     {"\"norm_util_pct\":{\"mean\":37.50,\"p50\":25.00,"}},
    // The trace's first event had not come: those samples read nothing,
    // and their 0 % is nobody's.
    {"traced_load_before_its_first_event",
     {unread(sample(0, 0, 800), UtilFields), unread(sample(0, 0, 800), UtilFields), sample(19, 1, 800),
      sample(19, 1, 800)},
     {"Instant Util  mean  95.00 %  p50  95.00 %",
      "Saturated: 100.0 % of samples (Instant Util >= 90 % at 800 MHz)\n"},
     {"\"saturated_samples\":2,\"saturated_pct\":100.00,"}},
    {"traced_load_never_came",
     {unread(sample(0, 0, 800), UtilFields), unread(sample(0, 0, 800), UtilFields)},
     {"Instant Util  not known, no sample read it\n", "Norm Util     not known, no sample read it\n",
      "Saturated: not known, no sample read it\n"},
     {"\"instant_util_pct\":null,\"norm_util_pct\":null,", "\"saturated_samples\":null,"}},
    // A failed read repeats the figure before it: counted once, not twice.
    {"failed_read_not_counted_again",
     {sample(1, 4, 400), unread(sample(1, 4, 400), ReadIdleTime), sample(3, 2, 400)},
     {"Instant Util  mean  40.00 %  p50  20.00 %  p90  60.00 %"},
     {"\"instant_util_pct\":{\"mean\":40.00,\"p50\":20.00,"}},
    // A frequency not read this tick: Norm Util and saturation need it,
    // Instant Util does not.
    {"frequency_unread",
     {sample(19, 1, 800), unread(sample(19, 1, 800), ReadCurFreq)},
     {"Instant Util  mean  95.00 %  p50  95.00 %", "Norm Util     mean  47.50 %  p50  47.50 %",
      "Saturated: 100.0 % of samples"},
     {"\"saturated_samples\":1,\"saturated_pct\":100.00,"}},
};

class UtilFromSamples : public testing::TestWithParam<TallyCase> {};

TEST_P(UtilFromSamples, CountsOnlyWhatWasRead)
{
    const TallyCase& c = GetParam();
    auto tally = std::make_unique<UtilTally>();
    *tally = {};
    // RefMaxHz goes in twice: compute_row scales Norm Util by it, and tally_util compares the
    // sample's frequency with it for saturation.
    for (const Sample& s : c.samples)
        tally_util(tally.get(), s, compute_row(s, RefMaxHz), RefMaxHz);
    SummaryReport r = sample_report();
    // Replaces the utilisation and saturation figures of the sample report, and only those; the
    // checks at the end of this test hold it to that.
    report_util(*tally, &r);
    char text[SummaryCapacity];
    std::string shown(text, format_summary_text(r, text, sizeof text));
    for (const std::string& line : c.text_has)
        EXPECT_NE(shown.find(line), std::string::npos) << "missing: " << line << "in:\n" << shown;
    std::string json(text, format_summary_json(r, text, sizeof text));
    for (const std::string& piece : c.json_has)
        EXPECT_NE(json.find(piece), std::string::npos) << "missing: " << piece << "in:\n" << json;
    // What does not depend on the utilisation stays as it was.
    for (const char* kept :
         {"Time at each frequency (from trans_stat):\n",
          "     800 MHz      11.000 s   89.1 %  4 transitions in\n", "Transitions: 8\n",
          "Upper limit below the top: 3.000 s (24.3 %), another request's cap, seen at the switch\n"})
        EXPECT_NE(shown.find(kept), std::string::npos) << kept;
    // The JSON, too, must keep the transitions and the capped time when the utilisation is not
    // known.
    EXPECT_NE(json.find("\"transitions\":8,\"top_hz\":800000000,\"capped_s\":3.000,"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Summary, UtilFromSamples, testing::ValuesIn(kTallyCases), CaseName());

// ---- The report of an account: what the run saw, as the summary says it ----

struct AccountCase {
    const char* name;
    TransStat start;        // read at 0
    // The table's growth over the run is held against its length: 1000 ms fits, 600 ms is too
    // little and means falling back to the samples. The 18446744073709 ms in one case come to just
    // under 2^64 once turned into nanoseconds, so a sum or comparison near that edge must not wrap
    // round and look short.
    TransStat end;          // read at 1 s, when the run stops
    // The table's top is 400 MHz, so a limit of 200 counts as capped for the whole run and 400
    // does not.
    uint32_t max_limit_mhz; // read at 0
    CapCause cause;
    std::vector<std::string> text_has;
};

// Samples every 100 ms at 400 MHz from 0 to 0.9 s.
const AccountCase kAccountCases[] = {
    {"kernel_covers_the_run",
     two_rows(0, 0),
     two_rows(0, 1000),
     400,
     CapUnknown,
     {"Summary: 1.000 s, 10 samples, 0 slots skipped\n", "Time at each frequency (from trans_stat):\n",
      "     400 MHz       1.000 s  100.0 %  0 transitions in\n",
      "Upper limit below the top: 0.000 s (0.0 %)\n"}},
    {"reset_no_counter_shows",
     two_rows(0, 0),
     two_rows(0, 600),
     400,
     CapUnknown,
     {"(from the samples: trans_stat counted less time than the run had, a reset it does not show):\n",
      "     400 MHz       1.000 s  100.0 %  0 transitions in\n"}},
    {"times_past_the_run",
     two_rows(0, 0),
     two_rows(0, 18446744073709),
     400,
     CapUnknown,
     {"(from the samples: trans_stat counted more time than the run had):\n",
      "     400 MHz       1.000 s  100.0 %"}},
    {"reset_seen",
     two_rows(5000, 0, 1, 0),
     two_rows(0, 300, 0, 1),
     400,
     CapUnknown,
     {"(from the samples: trans_stat was reset or changed during the run):\n"}},
    {"capped_by_a_request_the_switch_saw",
     two_rows(0, 0),
     two_rows(0, 1000),
     200,
     CapAnotherRequest,
     {"Upper limit below the top: 1.000 s (100.0 %), another request's cap, seen at the switch\n"}},
    {"capped_by_whom_the_run_did_not_see",
     two_rows(0, 0),
     two_rows(0, 1000),
     200,
     CapUnknown,
     {"Upper limit below the top: 1.000 s (100.0 %)\n"}},
};

class AccountReport : public testing::TestWithParam<AccountCase> {};

TEST_P(AccountReport, SaysWhatTheRunSaw)
{
    const AccountCase& c = GetParam();
    auto account = std::make_unique<RunAccount>();
    uint64_t list[MaxFreqStates];
    uint32_t count = 0;
    // The account's frequencies come from the first table, and start_account needs them before
    // anything is noted.
    list_table_frequencies(c.start, list, &count);
    start_account(account.get(), list, count);
    // The first table is the baseline that the closing one is measured against. It is noted at
    // time 0, the moment of the first tick.
    note_trans_stat(account.get(), TransStatUsed, c.start, 0);
    for (uint64_t t = 0; t < 1000; t += 100) {
        Sample s = {1, 1, 400000000, 0xf, 0xff, ReadAll, 0};
        // The third field is the tick's time in nanoseconds, hence t in ms times 1000000. The last
        // of the ten ticks is at 900 ms, yet the samples must account for 1.000 s: the last
        // frequency is held until the stop.
        count_tick(account.get(), {0, 0, t * 1000000, s, compute_row(s, 400000000), 0});
        if (t == 0)
            note_limits(account.get(), 0, true, 200000000, true, c.max_limit_mhz * 1000000, c.cause);
    }
    // The closing table is noted at the same moment the account stops, so that both cover exactly
    // the one second.
    note_trans_stat(account.get(), TransStatUsed, c.end, 1000000000);
    stop_account(account.get(), 1000000000);
    SummaryReport r;
    // The report is declared without a starting value, so report_run has to set each field that
    // the text form reads.
    report_run(*account, &r);
    char text[SummaryCapacity];
    std::string shown(text, format_summary_text(r, text, sizeof text));
    for (const std::string& line : c.text_has)
        EXPECT_NE(shown.find(line), std::string::npos) << "missing: " << line << "in:\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(Summary, AccountReport, testing::ValuesIn(kAccountCases), CaseName());

// A table listed from the top down: the report's rows go up.
TEST(TransStatRows, AscendingWhateverTheTableOrder)
{
    TransStat start = {};
    start.states = 3;
    uint64_t hz[] = {800000000, 400000000, 200000000};
    for (int i = 0; i < 3; ++i)
        start.freq_hz[i] = hz[i];
    // A copy keeps the number of states and the frequencies the same, so only the counters differ
    // and the table does not look changed.
    TransStat end = start;
    // 30 + 20 + 10 ms make the 60 ms of the run. A sum that did not fit would send the report to
    // the samples, and the rows would no longer show the table.
    uint64_t ms[] = {30, 20, 10};
    uint64_t into[] = {3, 2, 1};
    for (int i = 0; i < 3; ++i) {
        end.time_ms[i] = ms[i];
        end.transitions_to[i] = into[i];
    }
    // The sum of the three counts in into, as the kernel's own total would be.
    end.total_transitions = 6;
    auto account = std::make_unique<RunAccount>();
    uint64_t list[MaxFreqStates];
    uint32_t count = 0;
    list_table_frequencies(start, list, &count);
    start_account(account.get(), list, count);
    note_trans_stat(account.get(), TransStatUsed, start, 0);
    Sample s = sample(1, 1, 800);
    count_tick(account.get(), {0, 0, 0, s, compute_row(s, RefMaxHz), 0});
    // 60 ms in nanoseconds, the same length that the times in the table add up to.
    note_trans_stat(account.get(), TransStatUsed, end, 60 * 1000000ull);
    stop_account(account.get(), 60 * 1000000ull);
    SummaryReport r = {};
    report_run(*account, &r);
    // Asserted before the rows are compared, because rows made from the single sample would say
    // nothing about the table's order.
    ASSERT_EQ(r.source, FromTransStat);
    ASSERT_EQ(r.states, 3u);
    EXPECT_EQ(r.transitions, 6u);
    for (int i = 0; i < 3; ++i) {
        // The input runs downwards, so row i belongs to entry 2 - i: row 0 is 200 MHz with 10 ms
        // and 1 transition. Checking all three columns shows that time and transitions moved
        // together with their frequency.
        EXPECT_EQ(r.rows[i].hz, hz[2 - i]);
        EXPECT_EQ(r.rows[i].time_ms, ms[2 - i]);
        EXPECT_EQ(r.rows[i].transitions, into[2 - i]);
    }
}

} // namespace
