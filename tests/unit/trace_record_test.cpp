/*
 * Checks how a GPU sample becomes a line of a trace: its UTC time text, its CSV and JSON records,
 * and the slot arithmetic that times the ticks. Table rows pass through trace_sample, which
 * computes the display row from the sample, and then through record, whose text is compared with a
 * fixed one. Random samples are also written as a display row and as CSV, and the two are split
 * into fields and compared, so both outputs must round alike. The time text is held against
 * gmtime_r, and its cached form against the uncached one. The slot tests share no state with the
 * rest.
 */
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include "row.h"
#include "schedule.h"
#include "trace_record.h"

namespace {

PRINT_CASES_BY_NAME

std::string utc(int64_t seconds, uint32_t nanoseconds)
{
    char out[UtcTextSize + 16];
    size_t len = format_utc(seconds, nanoseconds, out);
    // The returned length ends the text, not a terminator, so a wrong length shows up as a wrong
    // string.
    return std::string(out, len);
}

struct UtcCase {
    const char* name;
    int64_t seconds;
    // Nanoseconds count forward from the second even before the epoch: -1 s with 999000000 ns is
    // one millisecond before 1970.
    uint32_t nanoseconds;
    const char* text;
};

// Milliseconds are cut, not rounded, so 999999999 ns stays .999 and does not carry into the next
// second. The calendar rows cover the three leap year rules: 2024 and 2000 have a 29 February,
// 2100 has none. The last row is a negative count of whole days, where division that rounds toward
// zero is easy to get wrong.
const UtcCase kUtcCases[] = {
    {"epoch", 0, 0, "1970-01-01T00:00:00.000Z"},
    {"example", 1797444245, 123000000, "2026-12-16T18:04:05.123Z"},
    {"milliseconds_truncate", 1797444245, 999999999, "2026-12-16T18:04:05.999Z"},
    {"below_one_millisecond", 1797444245, 999999, "2026-12-16T18:04:05.000Z"},
    {"exactly_one_millisecond", 1797444245, 1000000, "2026-12-16T18:04:05.001Z"},
    {"leap_day_every_fourth_year", 1709164800, 0, "2024-02-29T00:00:00.000Z"},
    {"leap_day_in_a_400th_year", 951825600, 0, "2000-02-29T12:00:00.000Z"},
    {"last_second_of_a_leap_year", 978307199, 500000000, "2000-12-31T23:59:59.500Z"},
    {"no_leap_day_in_a_100th_year", 4107542399, 0, "2100-02-28T23:59:59.000Z"},
    {"march_after_a_100th_february", 4107542400, 0, "2100-03-01T00:00:00.000Z"},
    {"past_32_bit_seconds", 2147483648, 0, "2038-01-19T03:14:08.000Z"},
    {"second_before_the_epoch", -1, 999000000, "1969-12-31T23:59:59.999Z"},
    {"an_era_before", -11670912000, 0, "1600-03-01T00:00:00.000Z"},
};

class Utc : public testing::TestWithParam<UtcCase> {};

TEST_P(Utc, FormatsIso8601)
{
    EXPECT_EQ(utc(GetParam().seconds, GetParam().nanoseconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(TraceRecord, Utc, testing::ValuesIn(kUtcCases), CaseName());

TEST(Utc, AgreesWithGmtime)
{
    // A fixed seed makes a failure repeat on the next run.
    std::mt19937_64 random(17);
    // 1970 to 2200, seconds at random, and every day's first and last second.
    std::uniform_int_distribution<int64_t> seconds(0, 7258118400);
    for (int i = 0; i < 20000; ++i) {
        int64_t s = seconds(random);
        // Even turns keep the random second. Odd turns move to an edge of its day: midnight when i
        // % 4 is 1, 23:59:59 when it is 3. The division finds the start of the day because s is
        // never negative here.
        if (i % 2)
            s = s / 86400 * 86400 + (i % 4 == 1 ? 0 : 86399);
        time_t t = static_cast<time_t>(s);
        tm parts;
        ASSERT_NE(gmtime_r(&t, &parts), nullptr);
        char expected[64];
        // strftime has no field for fractions of a second, so .042 is written as plain text to
        // match the 42000000 ns passed below.
        strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.042Z", &parts);
        ASSERT_EQ(utc(s, 42000000), expected) << s;
    }
}

// A run's cache must give the text formatted afresh, also across second,
// day and year boundaries and when the clock steps back.
TEST(Utc, CachedAgreesWithFresh)
{
    // The last three starts lie just before midnight, so their four seconds cross into 2027, from
    // 29 February into March 2000, and into 2100. The first two stay within one minute, where
    // little more than the seconds changes.
    const int64_t starts[] = {0, 1797444245, 1798761599 - 2, 951868799 - 1, 4102444799 - 1};
    // One cache serves all the starts, so each begins with whatever the one before left behind,
    // including a jump back from 2027 to 2000.
    UtcCache cache;
    for (int64_t start : starts) {
        // The three fractions within each second do not rise steadily: 500000000 follows
        // 999999999, so the milliseconds must be written anew even while the second stays the
        // same.
        for (int64_t s = start; s < start + 4; ++s)
            for (uint32_t ns : {0u, 999999999u, 500000000u}) {
                char fresh[UtcTextSize], cached[UtcTextSize];
                ASSERT_EQ(format_utc(s, ns, &cache, cached), format_utc(s, ns, fresh));
                // All UtcTextSize bytes are compared. The buffers start uninitialised, so the
                // cached path has to fill the whole text and not just the part that changed.
                ASSERT_EQ(std::string(cached, UtcTextSize), std::string(fresh, UtcTextSize)) << s;
            }
        char fresh[UtcTextSize], cached[UtcTextSize];
        // This goes back to an hour before the start, after the cache has seen later seconds. For
        // the start at zero that means a time before 1970.
        format_utc(start - 3600, 1, &cache, cached);
        format_utc(start - 3600, 1, fresh);
        ASSERT_EQ(std::string(cached, UtcTextSize), std::string(fresh, UtcTextSize));
    }
}

TEST(TraceRecord, CsvHeaderIsExact)
{
    // The names stand in the order in which the records below give their values, so a column added
    // or moved must change in both places. The tests further down pick fields by their position in
    // this list.
    EXPECT_STREQ(CsvHeader,
                 "utc,mono_ns,busy_time,idle_time,util_pct,norm_util_pct,freq_mhz,cur_freq_hz,cores,"
                 "max_cores,core_mask,temp_c,cooling_state\n");
}

// This is a 32-bit constant, so products with it wrap beyond 4294 MHz.
constexpr uint32_t MHz = 1000000;

TraceSample trace_sample(const Sample& sample, uint32_t ref_max_freq)
{
    // Zeroing leaves the thermal part marked as not read, which is why the records in the first
    // table end in two empty fields or nulls.
    TraceSample s = {};
    s.utc_s = 1797444245;
    s.utc_ns = 123456789;
    s.mono_ns = 123456789012;
    s.sample = sample;
    // The row is computed once, from the sample as passed in. A test that wants other inputs must
    // change them before the call, while one that wants an impossible row may overwrite it
    // afterwards.
    s.row = compute_row(sample, ref_max_freq);
    return s;
}

std::string record(const TraceSample& s, TraceFormat format)
{
    // The buffer has exactly the capacity promised to callers, with nothing to spare.
    char out[TraceRecordCapacity];
    return std::string(out, format_trace_record(s, format, out));
}

struct RecordCase {
    const char* name;
    Sample sample;
    // The full-speed frequency that normalised utilisation is measured against.
    uint32_t ref_max_freq;
    const char* csv;
    const char* json;
};

// Plain utilisation is busy over busy plus idle: 375 / 1000 is 37.50 %. The normalised figure
// scales it by frequency and by cores: 37.50 * 400/400 * 4/10 is 15.00, and the second row gives
// 50 * 404/800 * 4/4 = 25.25. In the widest row the two counters must be added in more than 32
// bits to give 50.00. Rows with unread figures mostly keep real numbers in them, so the formatter
// has to go by the read mask and not by a zero.
const RecordCase kRecordCases[] = {
    {"example",
     {375, 625, 400 * MHz, 0xf, 0x3ff},
     400 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,375,625,37.50,15.00,400,400000000,4,10,0xf,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":375,\"idle_time\":625,"
     "\"util_pct\":37.50,\"norm_util_pct\":15.00,\"freq_mhz\":400,\"cur_freq_hz\":400000000,\"cores\":4,"
     "\"max_cores\":10,\"core_mask\":\"0xf\",\"temp_c\":null,\"cooling_state\":null}\n"},
    // 404 MHz with 4 cores in use: the row's frequency rule shows 1000.
    {"frequency_rule",
     {1, 1, 404 * MHz, 0xf, 0xf},
     800 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,1,1,50.00,25.25,1000,404000000,4,4,0xf,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":1,\"idle_time\":1,"
     "\"util_pct\":50.00,\"norm_util_pct\":25.25,\"freq_mhz\":1000,\"cur_freq_hz\":404000000,\"cores\":4,"
     "\"max_cores\":4,\"core_mask\":\"0xf\",\"temp_c\":null,\"cooling_state\":null}\n"},
    {"idle_gpu",
     {0, 0, 0, 0, 0},
     0,
     "2026-12-16T18:04:05.123Z,123456789012,0,0,0.00,0.00,0,0,0,0,0x0,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":0,\"idle_time\":0,"
     "\"util_pct\":0.00,\"norm_util_pct\":0.00,\"freq_mhz\":0,\"cur_freq_hz\":0,\"cores\":0,"
     "\"max_cores\":0,\"core_mask\":\"0x0\",\"temp_c\":null,\"cooling_state\":null}\n"},
    {"widest_counters",
     {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
     0xffffffffu,
     "2026-12-16T18:04:05.123Z,123456789012,4294967295,4294967295,50.00,50.00,4294,4294967295,32,32,"
     "0xffffffff,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":4294967295,"
     "\"idle_time\":4294967295,\"util_pct\":50.00,\"norm_util_pct\":50.00,\"freq_mhz\":4294,"
     "\"cur_freq_hz\":4294967295,\"cores\":32,\"max_cores\":32,\"core_mask\":\"0xffffffff\",\"temp_c\":null,"
     "\"cooling_state\":null}\n"},
    // A figure not read this tick is empty (CSV) or null (JSON), and so is
    // every figure computed from it; the rest are written as ever.
    {"utilisation_unread",
     {375, 625, 400 * MHz, 0xf, 0x3ff, ReadCurFreq | ReadInUseMask | ReadAvailableMask},
     400 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,,,,,400,400000000,4,10,0xf,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":null,\"idle_time\":null,"
     "\"util_pct\":null,\"norm_util_pct\":null,\"freq_mhz\":400,\"cur_freq_hz\":400000000,\"cores\":4,"
     "\"max_cores\":10,\"core_mask\":\"0xf\",\"temp_c\":null,\"cooling_state\":null}\n"},
    {"idle_time_unread",
     {375, 625, 400 * MHz, 0xf, 0x3ff, ReadAll & ~ReadIdleTime},
     400 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,375,,,,400,400000000,4,10,0xf,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":375,\"idle_time\":null,"
     "\"util_pct\":null,\"norm_util_pct\":null,\"freq_mhz\":400,\"cur_freq_hz\":400000000,\"cores\":4,"
     "\"max_cores\":10,\"core_mask\":\"0xf\",\"temp_c\":null,\"cooling_state\":null}\n"},
    {"frequency_unread",
     {375, 625, 400 * MHz, 0xf, 0x3ff, ReadAll & ~ReadCurFreq},
     400 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,375,625,37.50,,,,4,10,0xf,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":375,\"idle_time\":625,"
     "\"util_pct\":37.50,\"norm_util_pct\":null,\"freq_mhz\":null,\"cur_freq_hz\":null,\"cores\":4,"
     "\"max_cores\":10,\"core_mask\":\"0xf\",\"temp_c\":null,\"cooling_state\":null}\n"},
    {"available_mask_unread",
     {375, 625, 400 * MHz, 0xf, 0x3ff, ReadAll & ~ReadAvailableMask},
     400 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,375,625,37.50,,400,400000000,4,,0xf,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":375,\"idle_time\":625,"
     "\"util_pct\":37.50,\"norm_util_pct\":null,\"freq_mhz\":400,\"cur_freq_hz\":400000000,\"cores\":4,"
     "\"max_cores\":null,\"core_mask\":\"0xf\",\"temp_c\":null,\"cooling_state\":null}\n"},
    {"in_use_mask_unread",
     {375, 625, 400 * MHz, 0xf, 0x3ff, ReadAll & ~ReadInUseMask},
     400 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,375,625,37.50,,,400000000,,10,,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":375,\"idle_time\":625,"
     "\"util_pct\":37.50,\"norm_util_pct\":null,\"freq_mhz\":null,\"cur_freq_hz\":400000000,\"cores\":null,"
     "\"max_cores\":10,\"core_mask\":null,\"temp_c\":null,\"cooling_state\":null}\n"},
    // Figures a GPU has no node for are left out as unread ones are; without a core mask, Norm Util
    // and the frequency come from the frequency alone.
    {"no_core_node",
     {375, 625, 324 * MHz, 0, 0, ReadBusyTime | ReadIdleTime | ReadCurFreq, CoreFields},
     800 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,375,625,37.50,15.19,324,324000000,,,,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":375,\"idle_time\":625,"
     "\"util_pct\":37.50,\"norm_util_pct\":15.19,\"freq_mhz\":324,\"cur_freq_hz\":324000000,\"cores\":null,"
     "\"max_cores\":null,\"core_mask\":null,\"temp_c\":null,\"cooling_state\":null}\n"},
    {"neither_node",
     {0, 0, 400 * MHz, 0, 0, ReadCurFreq, ReadAll & ~ReadCurFreq},
     800 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,,,,,400,400000000,,,,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":null,\"idle_time\":null,"
     "\"util_pct\":null,\"norm_util_pct\":null,\"freq_mhz\":400,\"cur_freq_hz\":400000000,\"cores\":null,"
     "\"max_cores\":null,\"core_mask\":null,\"temp_c\":null,\"cooling_state\":null}\n"},
    {"nothing_read",
     {375, 625, 400 * MHz, 0xf, 0x3ff, 0},
     400 * MHz,
     "2026-12-16T18:04:05.123Z,123456789012,,,,,,,,,,,\n",
     "{\"utc\":\"2026-12-16T18:04:05.123Z\",\"mono_ns\":123456789012,\"busy_time\":null,\"idle_time\":null,"
     "\"util_pct\":null,\"norm_util_pct\":null,\"freq_mhz\":null,\"cur_freq_hz\":null,\"cores\":null,"
     "\"max_cores\":null,\"core_mask\":null,\"temp_c\":null,\"cooling_state\":null}\n"},
};

class Record : public testing::TestWithParam<RecordCase> {};

TEST_P(Record, FormatsCsvAndJson)
{
    // Both formats are written from one sample, so they must agree on which figures are missing.
    TraceSample s = trace_sample(GetParam().sample, GetParam().ref_max_freq);
    EXPECT_EQ(record(s, FormatCsv), GetParam().csv);
    EXPECT_EQ(record(s, FormatJson), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(TraceRecord, Record, testing::ValuesIn(kRecordCases), CaseName());

// The temperature and the cooling state close the record, whatever the
// other figures read.
struct ThermalRecordCase {
    const char* name;
    // In order: whether there is a temperature, whether there is a state, the millidegrees and the
    // state.
    ThermalNow thermal;
    uint32_t read;
    const char* csv_end;
    const char* json_end;
};

// The flags decide what is printed, not the values: the row with a temperature alone carries a
// state of 7 that must not appear. A state of 0 that was read is printed as 0 and not left empty.
// 99999 millidegrees rounds up to 100.0, one digit wider.
const ThermalRecordCase kThermalRecordCases[] = {
    {"both",
     {true, true, 45123, 2},
     ReadAll,
     ",0xf,45.1,2\n",
     "\"0xf\",\"temp_c\":45.1,\"cooling_state\":2}\n"},
    {"temperature_alone",
     {true, false, -5250, 7},
     ReadAll,
     ",0xf,-5.3,\n",
     "\"0xf\",\"temp_c\":-5.3,\"cooling_state\":null}\n"},
    {"state_alone",
     {false, true, 45000, 0},
     ReadAll,
     ",0xf,,0\n",
     "\"0xf\",\"temp_c\":null,\"cooling_state\":0}\n"},
    {"beside_unread_figures",
     {true, true, 99999, 10},
     ReadBusyTime,
     ",,100.0,10\n",
     "null,\"temp_c\":100.0,\"cooling_state\":10}\n"},
};

class ThermalRecord : public testing::TestWithParam<ThermalRecordCase> {};

bool ends_with(const std::string& text, const std::string& end)
{
    // The size is compared first because the subtraction is unsigned: for a text shorter than its
    // ending it would wrap to a huge position, and compare would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_P(ThermalRecord, LastColumnsAndKeys)
{
    const ThermalRecordCase& c = GetParam();
    Sample sample = {375, 625, 400 * MHz, 0xf, 0x3ff};
    // This has to be set before trace_sample, which takes a copy; a later change to this variable
    // would not reach the record.
    sample.read = c.read;
    TraceSample s = trace_sample(sample, 400 * MHz);
    s.thermal = c.thermal;
    // The predicate form prints the whole record and the expected ending when they differ.
    EXPECT_PRED2(ends_with, record(s, FormatCsv), c.csv_end);
    EXPECT_PRED2(ends_with, record(s, FormatJson), c.json_end);
}

INSTANTIATE_TEST_SUITE_P(TraceRecord, ThermalRecord, testing::ValuesIn(kThermalRecordCases), CaseName());

TEST(TraceRecord, WidestRecordFits)
{
    // Full counters and masks give the most digits, and JSON is the longer format because it
    // repeats the key names in each record.
    Sample sample = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
    TraceSample s = trace_sample(sample, 1);
    // Values no sample could give are put straight into the row: a float near its largest value
    // prints 39 digits before the point, and the lowest int32_t adds a sign to its ten digits.
    s.row.instant_util = s.row.norm_util = 3.4e38f;
    s.row.shown_freq = INT32_MIN;
    s.thermal = {true, true, INT32_MIN, 0xffffffffu};
    s.mono_ns = UINT64_MAX;
    // The extra 64 bytes let a record that is somewhat too long be measured and reported instead
    // of running past the array.
    char out[TraceRecordCapacity + 64];
    size_t len = format_trace_record(s, FormatJson, out);
    // Fitting is not enough: at least 24 bytes of the capacity must remain unused.
    EXPECT_LE(len + 24, TraceRecordCapacity);
}

// The fields of a row's text, trimmed: what the record must repeat.
std::vector<std::string> row_fields(const Row& row)
{
    char line[RowCapacity];
    std::string text(line, format_row(row, line));
    std::vector<std::string> fields;
    size_t at = 1; // past the carriage return
    // The last field has no bar after it, so the loop leaves from the middle, once that field has
    // been stored.
    for (;;) {
        size_t bar = text.find('|', at);
        std::string field = text.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        // A field of nothing but blanks works too: no other character is found, so the first erase
        // removes everything. The second search then gives npos, and adding one wraps it to 0,
        // which erases from the start of an empty string.
        field.erase(0, field.find_first_not_of(' '));
        field.erase(field.find_last_not_of(' ') + 1);
        fields.push_back(field);
        if (bar == std::string::npos)
            return fields;
        at = bar + 1;
    }
}

std::vector<std::string> csv_fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t at = 0;
    // Two commas in a row give an empty field, so a figure that was not read still holds its place
    // and later positions do not shift.
    for (size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
        fields.push_back(line.substr(at, comma - at));
    // The line must end in a newline, since one character is dropped without a look at it. An
    // empty last column leaves a length of zero and is stored as an empty field.
    fields.push_back(line.substr(at, line.size() - at - 1)); // without the newline
    return fields;
}

TEST(TraceRecord, RepeatsTheRowsFiguresWhateverTheValues)
{
    std::mt19937 random(15);
    std::uniform_int_distribution<uint32_t> any;
    for (int i = 0; i < 20000; ++i) {
        // Shifting by a random 0 to 31 bits spreads the counters over all sizes; unshifted, nearly
        // all of them would have nine or ten digits.
        Sample sample = {any(random) >> (any(random) % 32), any(random) >> (any(random) % 32),
                         any(random) % (2000 * MHz), any(random), any(random)};
        // The reference is drawn apart from the current frequency and is often below it, so
        // normalised figures above 100 % are compared as well.
        uint32_t ref = any(random) % (2000 * MHz);
        TraceSample s = trace_sample(sample, ref);
        std::vector<std::string> row = row_fields(s.row);
        std::vector<std::string> rec = csv_fields(record(s, FormatCsv));
        // The count is checked first, as the lines below index up to field 10 without a bounds
        // check.
        ASSERT_EQ(rec.size(), 13u);
        // The row shows units and the record does not, so the unit is added back before comparing.
        // Comparing text, not numbers, catches a difference in rounding: 37.5 and 37.50 would
        // fail.
        ASSERT_EQ(rec[4] + "%", row[0]);
        ASSERT_EQ(rec[5] + "%", row[1]);
        ASSERT_EQ(rec[6] + " MHz", row[2]);
        ASSERT_EQ(rec[8], row[3]);
        ASSERT_EQ(rec[9], row[4]);
        ASSERT_EQ(rec[10], row[5]);
        // The row has no column for the two times or for the frequency in hertz, so these are held
        // against the sample itself.
        ASSERT_EQ(rec[2], std::to_string(sample.busy_time));
        ASSERT_EQ(rec[3], std::to_string(sample.idle_time));
        ASSERT_EQ(rec[7], std::to_string(sample.cur_freq));
    }
}

struct SlotCase {
    const char* name;
    // The slot is the number of the one just run; the other three are times in nanoseconds.
    uint64_t start, period, slot, now;
    uint64_t next;
};

// Slot n is due at start + n * period. After slot 4, due at 1400, a clock of 1790 has missed 5, 6
// and 7, so slot 8 at 1800 is next. A slot due exactly now still counts as reachable: 1500 gives
// slot 5, and 1501 gives slot 6. In the last row the ull suffix keeps the product in 64 bits,
// where plain int would overflow.
const SlotCase kSlotCases[] = {
    {"on_time", 1000, 100, 0, 1010, 1},
    {"late_within_its_own_slot", 1000, 100, 4, 1450, 5},
    {"exactly_at_the_next", 1000, 100, 4, 1500, 5},
    {"just_past_the_next_skips_it", 1000, 100, 4, 1501, 6},
    {"stalled_three_periods_skips_three", 1000, 100, 4, 1790, 8},
    {"exactly_on_a_later_slot_runs_it", 1000, 100, 4, 1800, 8},
    {"far_past", 0, 100 * NsPerMs, 0, 3600000 * NsPerMs + 1, 36001},
    {"longest_period_long_run", 5, 60000 * NsPerMs, 1000000, 5 + 1000001ull * 60000 * NsPerMs, 1000001},
};

class Schedule : public testing::TestWithParam<SlotCase> {};

TEST_P(Schedule, NextSlotSkipsOnlyMissedOnes)
{
    const SlotCase& c = GetParam();
    uint64_t next = next_slot(c.start, c.period, c.slot, c.now);
    EXPECT_EQ(next, c.next);
    // Whatever it picks is never in the past, and the one before it is.
    EXPECT_GE(slot_deadline(c.start, c.period, next), c.now);
    // When nothing was skipped, the slot before is the one just run and proves nothing about
    // missed ones. Otherwise its deadline must have passed: with 8 chosen at 1790, slot 7 was due
    // at 1700.
    if (next > c.slot + 1) {
        EXPECT_LT(slot_deadline(c.start, c.period, next - 1), c.now);
    }
}

INSTANTIATE_TEST_SUITE_P(TraceRecord, Schedule, testing::ValuesIn(kSlotCases), CaseName());

} // namespace
