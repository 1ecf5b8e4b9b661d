// The run's summary: the real binary on the simulated board, whose trans_stat follows its frequency.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "platform_nodes.h"

namespace {

PRINT_CASES_BY_NAME

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

struct FreqFigures {
    double time_s = -1;
    long transitions = -1;
};

// One frequency's row of a JSON summary.
FreqFigures freq_in_json(const std::string& json, uint64_t hz)
{
    std::smatch m;
    std::regex row("\\{\"hz\":" + std::to_string(hz) +
                   ",\"time_s\":([0-9.]+),\"share_pct\":[0-9.]+,\"transitions\":([0-9]+)\\}");
    FreqFigures f;
    if (std::regex_search(json, m, row)) {
        f.time_s = std::stod(m[1]);
        f.transitions = std::stol(m[2]);
    }
    return f;
}

double number_in_json(const std::string& json, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":([0-9.]+)")))
        return -1;
    return std::stod(m[1]);
}

class Summary : public OnBoard {
protected:
    void start_with(const std::vector<std::string>& args)
    {
        ASSERT_TRUE(board->proven_mounted("/sys")) << "/sys is not the simulated board";
        start_with(args, SIZE_MAX);
    }

    // `read_limit`: the reader of standard output goes away after that many bytes.
    void start_with(const std::vector<std::string>& args, size_t read_limit)
    {
        ASSERT_TRUE(board->proven_mounted("/sys")) << "/sys is not the simulated board";
        tool = std::make_unique<ToolRun>(true, std::vector<std::string>{}, read_limit, args);
        tool_pid = tool->pid();
    }

    // The summary is the last thing written; SIGINT ends the run.
    std::string stop_and_summary()
    {
        tool->send(SIGINT);
        EXPECT_TRUE(exited_with(tool->wait(), 0));
        return tool->errors();
    }
};

Config steered_board()
{
    Config config = fixed_board();
    // simple_ondemand on a fixed load: the load's share picks the frequency
    // (10 % -> 200 MHz, 50 % -> 400 MHz, 90 % -> 600 MHz).
    config.governor = "simple_ondemand";
    config.busy_time = 100;
    config.idle_time = 900;
    return config;
}

// How trans_stat is spoiled for a run, and what the summary then says.
enum class Spoil { None, NotSupported, Absent, TooLong, Garbage, ResetMidway };

struct SourceCase {
    const char* name;
    Spoil spoil;
    const char* source;   // freq_time_source
    const char* fallback; // trans_stat_fallback, as JSON
    double tolerance_s;   // against the test's own clock
};

constexpr int IntervalMs = 50;

const SourceCase kSourceCases[] = {
    // The kernel's own count: within one polling interval.
    {"trans_stat", Spoil::None, "trans_stat", "null", IntervalMs / 1000.0},
    // The samples: each change is seen up to a period late, at both ends.
    {"not_supported", Spoil::NotSupported, "samples", "\"not_supported\"", 3 * IntervalMs / 1000.0},
    {"absent", Spoil::Absent, "samples", "\"absent\"", 3 * IntervalMs / 1000.0},
    {"longer_than_a_page", Spoil::TooLong, "samples", "\"read_failed\"", 3 * IntervalMs / 1000.0},
    {"garbage", Spoil::Garbage, "samples", "\"read_failed\"", 3 * IntervalMs / 1000.0},
    {"reset_during_the_run", Spoil::ResetMidway, "samples", "\"changed\"", 3 * IntervalMs / 1000.0},
};

class SummarySource : public Summary, public testing::WithParamInterface<SourceCase> {};

// The load steered through three frequencies: the time at the middle one is
// the time the test held it there, and each was entered once.
TEST_P(SummarySource, TimesAtEachFrequencyFollowTheBoard)
{
    const SourceCase& c = GetParam();
    START_BOARD(steered_board());
    const char* trans_stat = TransStatNode[0];
    switch (c.spoil) {
    case Spoil::NotSupported:
        board->set_text(trans_stat, "Not Supported.\n");
        break;
    case Spoil::Absent:
        board->set_fault(trans_stat, Fault::Absent);
        break;
    case Spoil::TooLong:
        board->set_text(trans_stat, board->text(trans_stat) + std::string(5000, ' ') + "\n");
        break;
    case Spoil::Garbage:
        board->set_text(trans_stat, "From : To\nwhatever\n");
        break;
    default:
        break;
    }
    start_with({"-w", "-i", std::to_string(IntervalMs), "--summary=json"});
    ASSERT_TRUE(tool->wait_for_rows(3));
    auto t1 = Clock::now();
    board->set_load(500, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (c.spoil == Spoil::ResetMidway)
        board->reset_trans_stat(trans_stat);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t2 = Clock::now();
    board->set_load(900, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string json = stop_and_summary();

    SCOPED_TRACE(json);
    ASSERT_EQ(std::count(json.begin(), json.end(), '\n'), 1);
    EXPECT_NE(json.find(std::string("\"freq_time_source\":\"") + c.source +
                        "\",\"trans_stat_fallback\":" + c.fallback),
              std::string::npos);
    FreqFigures middle = freq_in_json(json, 400000000);
    EXPECT_NEAR(middle.time_s, seconds_between(t1, t2), c.tolerance_s);
    EXPECT_EQ(middle.transitions, 1);
    EXPECT_EQ(freq_in_json(json, 600000000).transitions, 1);
    EXPECT_GT(freq_in_json(json, 600000000).time_s, 0.2);
    // Never reached, still listed.
    EXPECT_EQ(freq_in_json(json, 800000000).time_s, 0.0);
    EXPECT_EQ(board->journal(), std::vector<Write>{});
}

INSTANTIATE_TEST_SUITE_P(Summary, SummarySource, testing::ValuesIn(kSourceCases), CaseName());

// The text form follows the live line, which has ended first.
TEST_F(Summary, TextAfterTheLiveLineEnds)
{
    START_BOARD();
    start_with({"-s", "-n", "5", "-i", "20"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    std::string out = tool->output();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    std::string text = tool->errors();
    // How many slots a busy machine made the run skip is the machine's.
    EXPECT_TRUE(
        std::regex_search(text, std::regex(R"(Summary: \d+\.\d{3} s, 5 samples, \d+ slots skipped\n)")))
        << text;
    EXPECT_NE(
        text.find("Instant Util  mean  37.50 %  p50  37.50 %  p90  37.50 %  p99  37.50 %  max  37.50 %\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Time at each frequency (from trans_stat):\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Saturated: 0.0 % of samples (Instant Util >= 90 % at 800 MHz)\n"), std::string::npos)
        << text;
    // The settings went back all the same.
    EXPECT_EQ(board->policy_state(), before);
}

TEST_F(Summary, QuietRunShowsOnlyTheSummary)
{
    START_BOARD();
    start_with({"-q", "-s", "-n", "3", "-i", "20"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(tool->output(), "");
    EXPECT_NE(tool->errors().find(", 3 samples,"), std::string::npos) << tool->errors();
}

// The run's account ends before the settings go back: putting back an upper
// limit of 400 MHz moves the frequency, and that move is not the run's.
TEST_F(Summary, StopsCountingBeforeTheSettingsGoBack)
{
    Config config = fixed_board();
    config.max_freq = "400000000";
    START_BOARD(config);
    start_with({"-q", "--summary=json", "-n", "10", "-i", "20"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    std::string json = tool->errors();
    EXPECT_NE(json.find("\"freq_time_source\":\"trans_stat\""), std::string::npos) << json;
    EXPECT_NE(json.find("],\"transitions\":0,"), std::string::npos) << json;
    EXPECT_EQ(freq_in_json(json, 400000000).transitions, 0) << json;
    EXPECT_EQ(freq_in_json(json, 400000000).time_s, 0.0) << json;
    EXPECT_GT(freq_in_json(json, 800000000).time_s, 0.15) << json;
    // The board did go back to 400 MHz.
    EXPECT_EQ(board->text(ClkNode[0]), "400000000\n");
}

// A busy GPU at the pinned top frequency is saturated in every sample.
TEST_F(Summary, SaturatedAtTheTop)
{
    Config config = fixed_board();
    config.busy_time = 950;
    config.idle_time = 50;
    START_BOARD(config);
    start_with({"-q", "--summary=json", "-n", "10", "-i", "20"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    std::string json = tool->errors();
    EXPECT_EQ(number_in_json(json, "saturated_samples"), 10) << json;
    EXPECT_EQ(number_in_json(json, "saturated_pct"), 100) << json;
}

// Another request caps the upper limit for a while: the limit is read once a
// second, so the time capped is right to within a second.
TEST_F(Summary, TimeCappedByAnotherRequest)
{
    START_BOARD(steered_board());
    start_with({"-w", "-i", "50", "--summary=json"});
    ASSERT_TRUE(tool->wait_for_rows(2));
    auto from = Clock::now();
    write_setting(MaxFreqNode[0], "400000000");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    write_setting(MaxFreqNode[0], "0");
    auto to = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::string json = stop_and_summary();
    EXPECT_NEAR(number_in_json(json, "capped_s"), seconds_between(from, to), 1.1) << json;
    EXPECT_EQ(json.find("\"capped_s\":null"), std::string::npos) << json;
}

// A tick that ran late: the slots it missed are counted, not run in a burst.
TEST_F(Summary, SkippedSlotsCounted)
{
    START_BOARD();
    // With the live line, the rows tell how far the run has come.
    start_with({"--summary=json", "-i", "20"});
    ASSERT_TRUE(tool->wait_for_rows(3));
    // Five periods and a little more in one read of the frequency.
    board->stall_next_read(ClkNode[0], 110);
    // The stalled tick's row and the next one's, which counts the slots it
    // missed (and one more, for a tick that had read before the stall).
    size_t rows = count_rows(tool->output());
    ASSERT_TRUE(tool->wait_for_rows(rows + 3)) << testing::PrintToString(tool->output());
    std::string json = stop_and_summary();
    EXPECT_GE(number_in_json(json, "slots_skipped"), 4) << json;
}

// The sum of the times at each frequency of a JSON summary.
double time_at_all(const std::string& json)
{
    double sum = 0;
    std::regex time("\"time_s\":([0-9.]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), time); it != std::sregex_iterator(); ++it)
        sum += std::stod((*it)[1]);
    return sum;
}

std::string string_in_json(const std::string& json, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":\"([a-z_]+)\"")))
        return "";
    return m[1];
}

// ---- The reader of standard output goes away: the run is reported whole ----

struct ReaderGoneCase {
    const char* name;
    const char* summary; // the option
};

const ReaderGoneCase kReaderGoneCases[] = {
    {"text", "-s"},
    {"json", "--summary=json"},
};

class SummaryReaderGone : public Summary, public testing::WithParamInterface<ReaderGoneCase> {};

TEST_P(SummaryReaderGone, ReportsTheRunItSampled)
{
    START_BOARD();
    auto started = Clock::now();
    // A few rows fill 300 bytes, as `| head -c 300` would take.
    start_with({GetParam().summary, "-i", "20"}, 300);
    int status = tool->wait(20);
    double run = seconds_between(started, Clock::now());
    ASSERT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    std::string text = tool->errors();
    SCOPED_TRACE(text);
    EXPECT_EQ(board->policy_state(), before);
    if (GetParam().summary[1] == 's') {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Summary: (\d+\.\d{3}) s, (\d+) samples)")));
        EXPECT_LE(std::stod(m[1]), run);
        EXPECT_GE(std::stoi(m[2]), 1);
        EXPECT_NE(text.find("Time at each frequency (from trans_stat):\n"), std::string::npos);
    } else {
        EXPECT_LE(number_in_json(text, "length_s"), run);
        EXPECT_EQ(string_in_json(text, "freq_time_source"), "trans_stat");
        EXPECT_NE(text.find("\"trans_stat_fallback\":null"), std::string::npos);
        EXPECT_NEAR(time_at_all(text), number_in_json(text, "length_s"), 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Summary, SummaryReaderGone, testing::ValuesIn(kReaderGoneCases), CaseName());

// ---- The kernel's figures held against the run's own length ----

// trans_stat's text with every time in its last column replaced by `ms`.
std::string with_times(const std::string& table, const std::string& ms)
{
    std::string out;
    std::istringstream lines(table);
    std::regex row(R"(^(\*?\s*\d+:.*\s)(\d+)\s*$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            line = std::string(m[1]) + ms;
        out += line + "\n";
    }
    return out;
}

enum class Upset { ResetUnseen, HugeTimes };

struct HeldCase {
    const char* name;
    Upset upset;
    const char* fallback;
};

const HeldCase kHeldCases[] = {
    // A reset that leaves every counter above its start: only the run's
    // length shows the time it lost.
    {"reset_that_no_counter_shows", Upset::ResetUnseen, "shorter_than_the_run"},
    {"times_longer_than_the_run", Upset::HugeTimes, "longer_than_the_run"},
};

class SummaryHeldToTheRun : public Summary, public testing::WithParamInterface<HeldCase> {};

TEST_P(SummaryHeldToTheRun, RefusedForTheSamplesWithTheReason)
{
    const HeldCase& c = GetParam();
    START_BOARD();
    const char* trans_stat = TransStatNode[0];
    // The run counts from its start's first reading of trans_stat, taken
    // right after its open: the upset comes well after that, however long
    // the start took (an emulated one on a busy machine takes a while).
    auto opened = std::make_shared<std::atomic<bool>>(false);
    board->on_open(trans_stat, [opened](int) { *opened = true; });
    start_with({"-w", "-q", "-i", "20", "--summary=json"});
    ASSERT_TRUE(eventually(10, [&] { return opened->load(); })) << "the run never opened trans_stat";
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    if (c.upset == Upset::ResetUnseen)
        board->reset_trans_stat(trans_stat);
    else
        board->set_text(trans_stat, with_times(board->text(trans_stat), "18446744073709"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::string json = stop_and_summary();
    SCOPED_TRACE(json);
    EXPECT_EQ(string_in_json(json, "freq_time_source"), "samples");
    EXPECT_EQ(string_in_json(json, "trans_stat_fallback"), c.fallback);
    EXPECT_NEAR(time_at_all(json), number_in_json(json, "length_s"), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Summary, SummaryHeldToTheRun, testing::ValuesIn(kHeldCases), CaseName());

// ---- Whose request capped the upper limit: said only where the run saw it ----

struct CapCase {
    const char* name;
    bool user_limit;    // the user's own upper limit of 600 MHz, watched
    bool other_request; // another request's cap of 600 MHz, seen by the switch
    const char* summary;
    const char* expected;
};

const CapCase kCapCases[] = {
    {"own_limit_text", true, false, "-s", "Upper limit below the top: "},
    {"own_limit_json", true, false, "--summary=json", "\"cause\":\"unknown\""},
    {"other_request_text", false, true, "-s", "another request's cap, seen at the switch"},
    {"other_request_json", false, true, "--summary=json", "\"cause\":\"another_request\""},
};

class SummaryCapCause : public Summary, public testing::WithParamInterface<CapCase> {};

TEST_P(SummaryCapCause, SaidOnlyWhereKnown)
{
    const CapCase& c = GetParam();
    Config config = fixed_board();
    if (c.user_limit)
        config.max_freq = "600000000";
    START_BOARD(config);
    if (c.other_request)
        set_other_cap(600000000);
    std::vector<std::string> args = {"-q", "-n", "20", "-i", "20", c.summary};
    if (c.user_limit)
        args.insert(args.begin(), "-w");
    start_with(args);
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    std::string text = tool->errors();
    SCOPED_TRACE(text);
    EXPECT_NE(text.find(c.expected), std::string::npos);
    EXPECT_EQ(text.find("capped by another request"), std::string::npos);
    if (c.summary[1] == 's') {
        EXPECT_TRUE(
            std::regex_search(text, std::regex(R"(Upper limit below the top: \d+\.\d{3} s \(100\.0 %\))")));
        if (c.user_limit) {
            EXPECT_EQ(text.find("another request"), std::string::npos);
        }
    } else {
        EXPECT_EQ(number_in_json(text, "capped_pct"), 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Summary, SummaryCapCause, testing::ValuesIn(kCapCases), CaseName());

} // namespace
