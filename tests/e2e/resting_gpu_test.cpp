// A mainline board's GPU at rest: runtime-suspended with its devfreq device, so that the devfreq core raises
// no event. Its rows, records, summary and metrics read it as idle; events that stop while it does not rest
// leave the figures out, as before the first event, never repeated.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include "trace_record.h"

namespace {

PRINT_CASES_BY_NAME

using simboard::MainlineName;
using simboard::Platform;

const std::string PowerDir = std::string("/sys/class/devfreq/") + MainlineName + "/device/power/";

Config mainline_board(const std::string& governor = "performance")
{
    Config c = fixed_board();
    c.platform = Platform::Mainline;
    c.governor = governor;
    return c;
}

std::string trimmed(const std::string& text)
{
    size_t start = text.find_first_not_of(" \r\n");
    size_t end = text.find_last_not_of(" \r\n");
    return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

// The live row's first column, Instant Util.
std::string instant_util(const std::string& row)
{
    return trimmed(row.substr(0, row.find('|')));
}

std::function<bool(const std::string&)> util_shown(const std::string& pct)
{
    return [pct](const std::string& out) { return instant_util(last_row(out)) == pct; };
}

struct Record {
    uint64_t mono_ns;
    std::string busy_time, util_pct;
};

// The trace's whole records, header left out.
std::vector<Record> records_of(const std::string& text)
{
    std::vector<Record> out;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');)
            f.push_back(cell);
        if (!line.empty() && line.back() == ',')
            f.emplace_back();
        if (f.size() == 13)
            out.push_back({std::stoull(f[1]), f[2], f[4]});
    }
    return out;
}

// The util_pct of each record, runs of the same figure told once.
std::vector<std::string> util_runs(const std::vector<Record>& records)
{
    std::vector<std::string> runs;
    for (const Record& r : records)
        if (runs.empty() || runs.back() != r.util_pct)
            runs.push_back(r.util_pct);
    return runs;
}

double metric(const std::string& text, const std::string& name)
{
    std::smatch m;
    std::regex line("\n" + name + "\\{[^}]*\\} ([0-9.]+)\n");
    return std::regex_search(text, m, line) ? std::stod(m[1]) : -1;
}

class RestingGpu : public OnBoardWithDir {
protected:
    std::string trace()
    {
        return read_file(dir + "/trace.csv");
    }
};

// The board's GPU itself: its power/ files, no event while it rests, the
// first one an interval after it wakes.
TEST_F(RestingGpu, BoardRestsAsTheMainlineDriversDo)
{
    START_BOARD(mainline_board("simple_ondemand"));
    board->make_instance("t", MainlineName);
    // The monitor starts on the board's first update, a read.
    EXPECT_EQ(read_file(PowerDir + "runtime_status"), "active\n");
    usleep(200000);
    uint64_t events = board->monitor_events(MainlineName);
    EXPECT_GE(events, 2u);
    uint64_t suspended = std::stoull(read_file(PowerDir + "runtime_suspended_time"));
    auto rest_start = std::chrono::steady_clock::now();
    board->set_resting(MainlineName, true);
    usleep(400000);
    EXPECT_EQ(read_file(PowerDir + "runtime_status"), "suspended\n");
    EXPECT_EQ(board->monitor_events(MainlineName), events) << "an event while the GPU rests";
    uint64_t rested = std::stoull(read_file(PowerDir + "runtime_suspended_time")) - suspended;
    auto rest_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rest_start);
    EXPECT_GE(rested, 400u);
    EXPECT_LE(rested, static_cast<uint64_t>(rest_ms.count()));
    uint64_t active = std::stoull(read_file(PowerDir + "runtime_active_time"));
    board->set_resting(MainlineName, false);
    EXPECT_EQ(read_file(PowerDir + "runtime_status"), "active\n");
    uint64_t woken_at = std::stoull(read_file(PowerDir + "runtime_suspended_time"));
    usleep(230000);
    EXPECT_GE(board->monitor_events(MainlineName), events + 2);
    EXPECT_EQ(std::stoull(read_file(PowerDir + "runtime_suspended_time")), woken_at);
    EXPECT_GT(std::stoull(read_file(PowerDir + "runtime_active_time")), active + 200);
}

// Busy, resting, busy: 37.50 %, 0.00 % for the rest, 37.50 % again; the
// summary and the metrics count the rest as idle time.
TEST_F(RestingGpu, RestReadsIdleEverywhere)
{
    START_BOARD(mainline_board());
    const std::string prom = dir + "/gpu.prom";
    start_with({"-i", "100", "-o", dir + "/trace.csv", "-m", prom, "--summary=json"});
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    usleep(500000);
    board->set_resting(MainlineName, true);
    EXPECT_TRUE(tool->wait_for(util_shown("0.00%"))) << testing::PrintToString(last_row(tool->output()));
    usleep(1500000);
    EXPECT_EQ(instant_util(last_row(tool->output())), "0.00%");
    board->set_resting(MainlineName, false);
    EXPECT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    usleep(500000);
    stop_after_rows(1);

    std::vector<Record> records = records_of(trace());
    std::vector<std::string> runs = util_runs(records);
    // Before the first event there is no figure; a tick that rested for
    // part of it shows a share between the two.
    while (!runs.empty() && runs.front() == "")
        runs.erase(runs.begin());
    ASSERT_GE(runs.size(), 3u) << trace();
    EXPECT_EQ(runs.front(), "37.50") << trace();
    EXPECT_EQ(runs.back(), "37.50") << trace();
    size_t idle = 0;
    for (const Record& r : records)
        if (r.util_pct == "0.00") {
            ++idle;
            EXPECT_EQ(r.busy_time, "0");
        }
    // 1.5 s and more at rest, at 100 ms a sample.
    EXPECT_GE(idle, 12u) << trace();
    for (const std::string& run : runs)
        EXPECT_NE(run, "") << "a figure left out while the GPU rested or worked:\n" << trace();

    // The busy share over the run as the records have it, each record's
    // share over the time since the one before.
    double busy = 0, sampled = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        double interval = static_cast<double>(records[i].mono_ns - records[i - 1].mono_ns) / 1e9;
        sampled += interval;
        if (!records[i].util_pct.empty())
            busy += interval * std::stod(records[i].util_pct) / 100;
    }
    ASSERT_GT(sampled, 2.5);
    std::string metrics = read_file(prom);
    double busy_seconds = metric(metrics, "mali_gpu_busy_seconds_total");
    double sampled_seconds = metric(metrics, "mali_gpu_sampled_seconds_total");
    ASSERT_GT(sampled_seconds, 2.5) << metrics;
    EXPECT_NEAR(busy_seconds, busy, 0.02) << metrics;
    EXPECT_LT(busy_seconds / sampled_seconds, 0.30) << metrics;

    std::smatch m;
    std::string summary = tool->errors();
    ASSERT_TRUE(std::regex_search(summary, m, std::regex("\"instant_util_pct\":\\{\"mean\":([0-9.]+)")))
        << summary;
    double mean = std::stod(m[1]);
    EXPECT_GT(mean, 5.0) << summary;
    EXPECT_LT(mean, 30.0) << summary;
}

// Events that stop while the GPU does not rest: the figures go, as before
// the first event, and come back with the events.
struct StopCase {
    const char* name;
    const char* node; // below the devfreq device's directory
    const char *stop, *restart;
};

const StopCase kStopCases[] = {
    {"another_governor", "governor", "performance", "simple_ondemand"},
    {"polling_stopped", "polling_interval", "0", "50"},
};

class StoppedEvents : public RestingGpu, public testing::WithParamInterface<StopCase> {};

TEST_P(StoppedEvents, LeaveNoFigure)
{
    const StopCase& c = GetParam();
    START_BOARD(mainline_board());
    start_with({"-i", "100", "-o", dir + "/trace.csv"});
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    const std::string node = std::string("/sys/class/devfreq/") + MainlineName + "/" + c.node;
    write_setting(node.c_str(), c.stop);
    EXPECT_TRUE(tool->wait_for(util_shown("-"))) << testing::PrintToString(last_row(tool->output()));
    size_t stopped_at = records_of(trace()).size();
    usleep(500000);
    EXPECT_EQ(instant_util(last_row(tool->output())), "-");
    write_setting(node.c_str(), c.restart);
    EXPECT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    stop_after_rows(1);
    std::vector<Record> records = records_of(trace());
    ASSERT_GT(records.size(), stopped_at + 4) << trace();
    // Once overdue (three 50 ms intervals), nothing until the events are back.
    std::vector<std::string> runs =
        util_runs(std::vector<Record>(records.begin() + stopped_at, records.end()));
    EXPECT_EQ(runs, (std::vector<std::string>{"", "37.50"})) << trace();
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedEvents, testing::ValuesIn(kStopCases), CaseName());

// A watcher under a governor that does not poll: no event, but the rest is
// seen all the same, and the line at start does not say there is nothing.
TEST_F(RestingGpu, WatcherWithoutPollsSeesTheRest)
{
    START_BOARD(mainline_board("performance"));
    start_with({"-w"});
    ASSERT_TRUE(tool->wait_for_rows(3));
    EXPECT_EQ(instant_util(last_row(tool->output())), "-");
    board->set_resting(MainlineName, true);
    EXPECT_TRUE(tool->wait_for(util_shown("0.00%"))) << testing::PrintToString(last_row(tool->output()));
    stop_after_rows(1);
    const std::string line =
        "While the GPU's governor does not poll, its load shows only as 0 % while it rests: "
        "the devfreq core's load shows once the governor polls.\n";
    EXPECT_EQ(tool->output().substr(0, line.size()), line) << tool->output();
}

// Periods far shorter and far longer than the 50 ms polling interval: busy,
// resting, busy reads busy, idle, busy, with no figure left out between.
struct PeriodCase {
    const char* name;
    const char* period_ms;
    useconds_t phase_us; // how long each of the three phases lasts
};

const PeriodCase kPeriodCases[] = {
    {"ten_ms", "10", 800000},
    {"one_second", "1000", 3200000},
};

class RestAtAnyPeriod : public RestingGpu, public testing::WithParamInterface<PeriodCase> {};

TEST_P(RestAtAnyPeriod, ReadsBusyIdleBusy)
{
    const PeriodCase& c = GetParam();
    START_BOARD(mainline_board());
    start_with({"-i", c.period_ms, "-o", dir + "/trace.csv"});
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    usleep(c.phase_us);
    board->set_resting(MainlineName, true);
    usleep(c.phase_us);
    EXPECT_EQ(instant_util(last_row(tool->output())), "0.00%");
    board->set_resting(MainlineName, false);
    usleep(c.phase_us);
    EXPECT_EQ(instant_util(last_row(tool->output())), "37.50%");
    stop_after_rows(1);
    std::vector<std::string> runs = util_runs(records_of(trace()));
    while (!runs.empty() && runs.front() == "")
        runs.erase(runs.begin());
    ASSERT_GE(runs.size(), 3u) << trace();
    EXPECT_EQ(runs.front(), "37.50") << trace();
    EXPECT_EQ(runs.back(), "37.50") << trace();
    EXPECT_NE(std::find(runs.begin(), runs.end(), "0.00"), runs.end()) << trace();
    for (const std::string& run : runs) {
        EXPECT_NE(run, "") << "a figure left out while the GPU rested or worked:\n" << trace();
        // A tick that rested for part of it lies between the two.
        EXPECT_LE(std::stod(run), 37.5) << trace();
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, RestAtAnyPeriod, testing::ValuesIn(kPeriodCases), CaseName());

// An interval made long and then short again: events that stop after that
// are overdue after three of the short intervals, not of the long one.
TEST_F(RestingGpu, ShortenedPollingLapsesAtItsNewPace)
{
    START_BOARD(mainline_board());
    start_with({"-i", "100", "-o", dir + "/trace.csv"});
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    const std::string devfreq = std::string("/sys/class/devfreq/") + MainlineName + "/";
    write_setting((devfreq + "polling_interval").c_str(), "1000");
    usleep(1500000);
    write_setting((devfreq + "polling_interval").c_str(), "50");
    usleep(1500000);
    ASSERT_EQ(instant_util(last_row(tool->output())), "37.50%");
    size_t stopped_at = records_of(trace()).size();
    write_setting((devfreq + "governor").c_str(), "performance");
    EXPECT_TRUE(tool->wait_for(util_shown("-"))) << testing::PrintToString(last_row(tool->output()));
    stop_after_rows(1);
    std::vector<Record> records = records_of(trace());
    ASSERT_GT(records.size(), stopped_at) << trace();
    size_t standing = 0;
    for (size_t i = stopped_at; i < records.size() && records[i].util_pct != ""; ++i)
        ++standing;
    // 150 ms at 100 ms a record, and the tick that was under way: far
    // from the 3 s the long interval would allow.
    EXPECT_LE(standing, 8u) << trace();
}

// An interval made longer while the events come: the figures stand between
// the slower events, with no gap while the new interval is learnt.
TEST_F(RestingGpu, LengthenedPollingKeepsItsFigureBetweenEvents)
{
    START_BOARD(mainline_board());
    start_with({"-i", "100", "-o", dir + "/trace.csv"});
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    // Figures for a second and more first: the interval was read with them.
    usleep(1200000);
    const std::string devfreq = std::string("/sys/class/devfreq/") + MainlineName + "/";
    size_t changed_at = records_of(trace()).size();
    write_setting((devfreq + "polling_interval").c_str(), "700");
    usleep(2500000);
    stop_after_rows(1);
    std::vector<Record> records = records_of(trace());
    std::vector<std::string> runs =
        util_runs(std::vector<Record>(records.begin() + static_cast<long>(changed_at), records.end()));
    EXPECT_EQ(runs, (std::vector<std::string>{"37.50"})) << trace();
}

// A polling interval longer than the tick: most ticks find no event, and
// keep the figure the last one gave.
TEST_F(RestingGpu, SlowPollingKeepsItsFigureBetweenEvents)
{
    Config config = mainline_board();
    config.polling_ms = 250;
    START_BOARD(config);
    start_with({"-i", "50", "-o", dir + "/trace.csv"});
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    usleep(1500000);
    stop_after_rows(1);
    std::vector<std::string> runs = util_runs(records_of(trace()));
    EXPECT_EQ(runs, (std::vector<std::string>{"", "37.50"})) << trace();
}

} // namespace
