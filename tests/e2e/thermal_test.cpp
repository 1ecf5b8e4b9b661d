// The GPU's heat and power: its zone, its cooling device and its energy model on the simulated board, through
// the records, the summary and the metrics.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

namespace {

PRINT_CASES_BY_NAME

using simboard::Cooling;
using simboard::Zone;

// The default board's four frequencies, 200 to 800 MHz: 0.4, 0.9, 1.6 and 3 W.
const std::vector<uint64_t> kPowerUw = {400000, 900000, 1600000, 3000000};

// The defaults give the full set that most tests here want: a cooling device, a bound zone and an
// energy model. Tests for missing parts switch them off one by one, and with model false the
// energy model stays as fixed_board() left it.
Config thermal_board(Cooling cooling = Cooling::PlatformName, Zone zone = Zone::Bound, bool model = true)
{
    Config config = fixed_board();
    config.cooling = cooling;
    config.zone = zone;
    if (model)
        config.energy_model_uw = kPowerUw;
    return config;
}

// Cuts out the text from "thermal: " up to its newline, which is left off. With no such text the
// result is empty, so a test can demand silence by comparing with "".
std::string start_line(const std::string& errors)
{
    size_t at = errors.find("thermal: ");
    return at == std::string::npos ? "" : errors.substr(at, errors.find('\n', at) - at);
}

// The figures stay as text so that an empty field, meaning no reading, can be told from a 0. Only
// the time is parsed, for the intervals between records.
struct Record {
    uint64_t mono_ns;
    std::string util_pct, cur_freq_hz, temp_c, cooling_state;
};

// Splits the CSV trace into records and hands its first line back through header, which must not
// be null. Quoting is not handled: every comma ends a field.
std::vector<Record> read_records(const std::string& text, std::string* header)
{
    std::vector<Record> records;
    std::istringstream lines(text);
    std::getline(lines, *header);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');)
            f.push_back(field);
        // A trailing empty field is no field to getline.
        if (!line.empty() && line.back() == ',')
            f.emplace_back();
        // A line without exactly 13 fields is dropped, such as one still being written when the
        // file was read. A test that counts records therefore checks their width too.
        if (f.size() != 13)
            continue;
        // The indexes follow the header's order: mono_ns is 1, util_pct 4, cur_freq_hz 7, temp_c
        // 11 and cooling_state 12. A new column before any of these shifts them, and the 13 above
        // must change with it.
        records.push_back({std::stoull(f[1]), f[4], f[7], f[11], f[12]});
    }
    return records;
}

// Takes the first match of the quoted key, so "joules" does not match a longer key that contains
// it. A missing key and a null both give NAN, which fails every comparison made with it, so
// neither can pass for a figure. The minus sign is needed for a margin past the trip.
double number_in_json(const std::string& json, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":(-?[0-9.]+)")))
        return NAN;
    return std::stod(m[1]);
}

class Thermal : public OnBoardWithDir {
protected:
    // The run's standard error once SIGINT has ended it.
    std::string stop_run()
    {
        tool->send(SIGINT);
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value. The wait comes before the errors are read, so the summary written at the end is
        // in them.
        EXPECT_TRUE(exited_with(tool->wait(), 0));
        return tool->errors();
    }

    std::string trace() const
    {
        return dir + "/trace.csv";
    }
};

// One board and the exact line the run must print about it. An empty typed_zones leaves the
// configuration's own list in place, and an empty line means that nothing may be printed.
struct FoundCase {
    const char* name;
    simboard::Platform platform;
    Cooling cooling;
    Zone zone;
    std::vector<std::pair<std::string, int32_t>> typed_zones;
    bool model;
    const char* line;
};

// The names cover both spellings of the cooling device, after the platform device and after the
// devfreq device, and the numbered form. Among typed zones the hottest of the GPU's wins:
// gpu1-thermal at 52000 beats gpu0-thermal at 41000, while npu-thermal is passed over even at
// 90000. A type that merely starts like the GPU's, gpu-thermal-x, does not count.
const FoundCase kFoundCases[] = {
    {"named_after_the_platform_device",
     simboard::Platform::DeviceTree,
     Cooling::PlatformName,
     Zone::Bound,
     {},
     true,
     "thermal: zone gpu-thermal, cooling device devfreq-15000000.gpu, energy model 4 states"},
    {"named_after_the_devfreq_device",
     simboard::Platform::Renamed,
     Cooling::DevfreqName,
     Zone::Bound,
     {},
     false,
     "thermal: zone gpu-thermal, cooling device devfreq-gpu-mali@ff9a0000, no energy model"},
    {"platform_name_beside_another_devfreq_name",
     simboard::Platform::Renamed,
     Cooling::PlatformName,
     Zone::Bound,
     {},
     true,
     "thermal: zone gpu-thermal, cooling device devfreq-ff9a0000.gpu, energy model 4 states"},
    {"numbered_before_5_13",
     simboard::Platform::Mainline,
     Cooling::Numbered,
     Zone::Bound,
     {},
     true,
     "thermal: zone gpu-thermal, cooling device thermal-devfreq-0, energy model 4 states"},
    {"cooling_device_without_a_zone",
     simboard::Platform::Vendor,
     Cooling::PlatformName,
     Zone::None,
     {},
     false,
     "thermal: no zone, cooling device devfreq-fb000000.gpu, no energy model"},
    {"hottest_typed_zone",
     simboard::Platform::Mainline,
     Cooling::None,
     Zone::Typed,
     {{"gpu0-thermal", 41000}, {"gpu1-thermal", 52000}, {"npu-thermal", 90000}},
     false,
     "thermal: zone gpu1-thermal, no cooling device, no energy model"},
    {"no_zone_of_the_gpu_type",
     simboard::Platform::Mainline,
     Cooling::None,
     Zone::Typed,
     {{"npu-thermal", 41000}, {"gpu-thermal-x", 60000}},
     true,
     "thermal: no zone, no cooling device, energy model 4 states"},
    // Nothing more said on a board without any of them.
    {"nothing", simboard::Platform::DeviceTree, Cooling::None, Zone::None, {}, false, ""},
};

class ThermalFound : public Thermal, public testing::WithParamInterface<FoundCase> {};

TEST_P(ThermalFound, SaysWhatItFoundAtStart)
{
    const FoundCase& c = GetParam();
    Config config = thermal_board(c.cooling, c.zone, c.model);
    config.platform = c.platform;
    if (!c.typed_zones.empty())
        config.typed_zones = c.typed_zones;
    START_BOARD(config);
    start_with({"-q", "-o", trace(), "-n", "2", "-i", "50"});
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
    // The whole line is compared, so extra words fail as well as missing ones.
    EXPECT_EQ(start_line(tool->errors()), c.line);
}

INSTANTIATE_TEST_SUITE_P(Thermal, ThermalFound, testing::ValuesIn(kFoundCases), CaseName());

TEST_F(Thermal, LiveRowAloneLooksForNothing)
{
    // The board has everything to find, so the silence comes from the options: no record file,
    // summary or metrics is asked for, and the live row shows no heat.
    START_BOARD(thermal_board());
    start_with({"-n", "2", "-i", "50"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(start_line(tool->errors()), "");
    EXPECT_EQ(count_rows(tool->output()), 2u);
}

TEST_F(Thermal, RecordsCarryTemperatureAndCoolingStateLast)
{
    START_BOARD(thermal_board());
    start_with({"-q", "-o", trace(), "-i", "100"});
    // A newline followed by 2 is the start of the first record, whose first field is the UTC time.
    // Changing the board only after that keeps the first record at 45.0 and state 0, as checked
    // below.
    ASSERT_TRUE(eventually(10, [&] { return read_file(trace()).find("\n2") != std::string::npos; }));
    // In thousandths of a degree: 61349 is 61.349, written with one decimal as 61.3.
    board->set_temperature(61349);
    board->set_cooling_state(1);
    // A read at most once a second, with both nodes in turn: within three.
    ASSERT_TRUE(eventually(10, [&] {
        std::string text = read_file(trace());
        // Both new values must stand in the same finished row. Neither changes again, so the last
        // record must hold them too.
        return text.find(",61.3,1\n") != std::string::npos;
    })) << read_file(trace());
    stop_run();
    std::string header;
    std::vector<Record> records = read_records(read_file(trace()), &header);
    EXPECT_EQ(header,
              "utc,mono_ns,busy_time,idle_time,util_pct,norm_util_pct,freq_mhz,cur_freq_hz,cores,max_cores,"
              "core_mask,temp_c,cooling_state");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().temp_c, "45.0");
    EXPECT_EQ(records.front().cooling_state, "0");
    EXPECT_EQ(records.back().temp_c, "61.3");
    EXPECT_EQ(records.back().cooling_state, "1");
}

TEST_F(Thermal, RecordsLeaveThemEmptyWithoutThermalNodes)
{
    START_BOARD(fixed_board());
    start_with({"-q", "-o", trace(), "-n", "3", "-i", "50"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    std::string header;
    std::vector<Record> records = read_records(read_file(trace()), &header);
    // Three records also prove that the empty columns kept their commas, as read_records() drops a
    // row of any other width.
    ASSERT_EQ(records.size(), 3u);
    for (const Record& r : records) {
        EXPECT_EQ(r.temp_c, "");
        EXPECT_EQ(r.cooling_state, "");
    }
}

TEST_F(Thermal, JsonRecordsEndWithTheirKeys)
{
    START_BOARD(thermal_board());
    start_with({"-q", "-o", trace(), "-f", "json", "-n", "2", "-i", "50"});
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
    std::string text = read_file(trace());
    // The braces and newline pin these keys to the end of the record. Temperature and state are
    // bare numbers, while the core mask is a string.
    EXPECT_NE(text.find(",\"core_mask\":\"0xf\",\"temp_c\":45.0,\"cooling_state\":0}\n"), std::string::npos)
        << text;
}

// The cooling device steps the cap down one frequency at a time, then lets
// go, as step_wise does while the zone is past its passive trip.
TEST_F(Thermal, SummaryTimesTheCoolingDevicesCap)
{
    START_BOARD(thermal_board());
    start_with({"-q", "-o", trace(), "-i", "50", "--summary=json"});
    ASSERT_TRUE(eventually(10, [&] { return read_file(trace()).find("\n2") != std::string::npos; }));
    // Time at 45.0 with no cap, so that the mean falls between the two temperatures and the cap
    // has a start to be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    board->set_temperature(88000);
    auto capped_from = std::chrono::steady_clock::now();
    // State 1 caps at 600 MHz and state 2 at 400 MHz. Each is held for 1.5 s, longer than the one
    // second between checks, so neither step can slip between two of them.
    for (uint32_t state = 1; state <= 2; ++state) {
        board->set_cooling_state(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    board->set_cooling_state(0);
    double capped_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - capped_from).count();
    // Cooler again before the end: the maximum must stay at 88.0 and not follow the last reading.
    board->set_temperature(70000);
    // Leaves time for a check to see the cap lifted; otherwise the capped time would run on to the
    // end of the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string json = stop_run();
    ASSERT_NE(json.find("\"thermal\":{\"zone\":\"gpu-thermal\""), std::string::npos) << json;
    EXPECT_EQ(number_in_json(json, "passive_trip_c"), 85.0);
    EXPECT_EQ(number_in_json(json, "temp_max_c"), 88.0);
    // The trip less the maximum: 85.0 - 88.0 = -3.0, negative because the zone went past its trip.
    EXPECT_EQ(number_in_json(json, "margin_c"), -3.0);
    double mean = number_in_json(json, "temp_mean_c");
    EXPECT_GT(mean, 45.0);
    EXPECT_LT(mean, 88.0);
    // Each check reads the limit; the time is the checks', within a second
    // at each end.
    EXPECT_NEAR(number_in_json(json, "cooling_device_s"), capped_s, 1.2) << json;
    // The lowest cap of the run, reached in state 2, and not the one in force at its end.
    EXPECT_EQ(number_in_json(json, "cooling_device_cap_hz"), 400000000.0) << json;
    // Up to about one check's worth of the cap may be left without a cause, but none may be blamed
    // on another request.
    EXPECT_LT(number_in_json(json, "unknown_s"), 1.05) << json;
    EXPECT_EQ(number_in_json(json, "another_request_s"), 0.0) << json;

    // The estimate is the trace's own sum: each record's interval at its
    // frequency's power, times its busy share.
    std::string header;
    std::vector<Record> records = read_records(read_file(trace()), &header);
    ASSERT_GT(records.size(), 20u);
    double joules = 0, seconds = 0;
    // In the same order as kPowerUw, since one index serves both.
    std::vector<uint64_t> hz = {200000000, 400000000, 600000000, 800000000};
    // Starts at the second record: an interval needs the record before it.
    for (size_t i = 1; i < records.size(); ++i) {
        double interval = static_cast<double>(records[i].mono_ns - records[i - 1].mono_ns) / 1e9;
        uint64_t f = std::stoull(records[i].cur_freq_hz);
        size_t state = std::find(hz.begin(), hz.end(), f) - hz.begin();
        // An unlisted frequency gives the index 4, one past the end; stopping here keeps it from
        // indexing kPowerUw.
        ASSERT_LT(state, hz.size()) << f;
        // For example, 0.05 s at 800 MHz and 37.5 % busy is 0.05 * 3 W * 0.375 = 0.05625 J.
        joules +=
            interval * static_cast<double>(kPowerUw[state]) / 1e6 * std::stod(records[i].util_pct) / 100;
        seconds += interval;
    }
    // The summary's run goes on past the last record by its shutdown.
    EXPECT_NEAR(number_in_json(json, "joules"), joules, joules * 0.01) << json;
    EXPECT_NEAR(number_in_json(json, "mean_watts"), joules / seconds, joules / seconds * 0.01) << json;
}

TEST_F(Thermal, SummaryTextSaysHeatAndEnergy)
{
    START_BOARD(thermal_board());
    start_with({"-q", "-i", "50", "-s"});
    // The start line shows that the run has found its nodes, so the state set next falls within
    // the run.
    ASSERT_TRUE(eventually(10, [&] { return tool->errors().find("thermal: ") != std::string::npos; }));
    board->set_cooling_state(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string text = stop_run();
    EXPECT_NE(
        text.find(
            "Temperature (gpu-thermal): mean 45.0 C, max 45.0 C, passive trip at 85.0 C, margin 40.0 C\n"),
        std::string::npos)
        << text;
    // State 3 is the lowest step, 200 MHz. The unknown part is optional, as it depends on where
    // the change falls between two checks.
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex("Capped by: cooling device [0-9.]+ s \\(down to 200 MHz\\)(, unknown [0-9.]+ s)?\n")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex("Energy \\(estimate from the kernel's energy model\\): [0-9.]+ J, mean [0-9.]+ W\n")))
        << text;
}

TEST_F(Thermal, SummaryJsonHasNullsWhereNothingWasFound)
{
    START_BOARD(fixed_board());
    start_with({"-q", "-i", "50", "-n", "3", "--summary=json"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    std::string json = tool->errors();
    EXPECT_NE(json.find("\"thermal\":{\"zone\":null,\"temp_mean_c\":null,\"temp_max_c\":null,"
                        "\"passive_trip_c\":null,\"margin_c\":null}"),
              std::string::npos)
        << json;
    // The time is a true zero, while a cap that never was has no value and is null.
    EXPECT_NE(json.find("\"capped_by\":{\"cooling_device_s\":0.000,\"cooling_device_cap_hz\":null,"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"energy_estimate\":null}\n"), std::string::npos) << json;
}

// Keys each sample by its name and labels together, exactly as written. The value is what follows
// the last blank, so blanks inside a label do no harm, but a timestamp after the value would be
// taken for it.
std::map<std::string, double> samples_of(const std::string& text)
{
    std::map<std::string, double> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.rfind(' ');
        values[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return values;
}

TEST_F(Thermal, MetricsCarryHeatCoolingAndEnergy)
{
    START_BOARD(thermal_board());
    std::string prom = dir + "/gpu.prom";
    start_with({"-q", "-i", "50", "-m", prom});
    const std::string d = "{device=\"15000000.gpu\"}";
    ASSERT_TRUE(eventually(
        10, [&] { return samples_of(read_file(prom)).count("mali_gpu_temperature_celsius" + d); }));
    board->set_temperature(72450);
    board->set_cooling_state(2);
    ASSERT_TRUE(eventually(10, [&] {
        auto v = samples_of(read_file(prom));
        // Indexing the map gives 0 for a sample that is absent, so the wait just goes on. 72450 is
        // 72.45 degrees and comes out rounded, as 72.5.
        return v["mali_gpu_temperature_celsius" + d] == 72.5 && v["mali_gpu_cooling_state" + d] == 2;
    })) << read_file(prom);
    std::string text = read_file(prom);
    auto v = samples_of(text);
    // Four frequencies make the states 0 to 3.
    EXPECT_EQ(v["mali_gpu_cooling_max_state" + d], 3);
    EXPECT_GT(v["mali_gpu_energy_estimate_joules_total" + d], 0);
    EXPECT_NE(text.find("# HELP mali_gpu_energy_estimate_joules_total An estimate, not a measurement"),
              std::string::npos);
    EXPECT_NE(text.find("# TYPE mali_gpu_energy_estimate_joules_total counter"), std::string::npos);
    stop_run();
}

TEST_F(Thermal, MetricsLeaveOutWhatIsAbsent)
{
    START_BOARD(thermal_board(Cooling::None, Zone::None, false));
    std::string prom = dir + "/gpu.prom";
    start_with({"-q", "-i", "50", "-n", "3", "-m", prom});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    std::string text = read_file(prom);
    // Without this, a missing or empty file would pass the loop below, which only looks for absent
    // names.
    ASSERT_NE(text.find("mali_gpu_monitor_samples_total"), std::string::npos) << text;
    // The search covers the whole text, so a HELP or TYPE line left without samples fails too.
    for (const char* family : {"mali_gpu_temperature_celsius", "mali_gpu_cooling_state",
                               "mali_gpu_cooling_max_state", "mali_gpu_energy_estimate_joules_total"})
        EXPECT_EQ(text.find(family), std::string::npos) << family;
}

} // namespace
