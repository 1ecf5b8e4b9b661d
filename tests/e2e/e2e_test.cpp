// The real binary on the simulated board, in this process's private mount
// namespace. Every run first proves that /sys is the board.
#include "board_fixture.h"

#include "../common/case_name.h"

namespace {

PRINT_CASES_BY_NAME

// ---- Detection ----

struct DetectCase {
    const char* name;
    simboard::Platform platform;
    // Index passed to switch_writes() and restore_writes(), so it picks the platform whose nodes
    // the journal must name: 0 for the device tree, 1 for ACPI. A board offering both expects 0,
    // the device tree's nodes.
    int pf;
};

const DetectCase kDetectCases[] = {
    {"device_tree", simboard::Platform::DeviceTree, 0},
    {"acpi", simboard::Platform::Acpi, 1},
    {"both_takes_device_tree", simboard::Platform::Both, 0},
};

class Detect : public OnBoard, public testing::WithParamInterface<DetectCase> {};

TEST_P(Detect, UsesThatPlatformsNodes)
{
    Config config = fixed_board();
    config.platform = GetParam().platform;
    START_BOARD(config);
    start_tool();
    stop_after_rows(2);
    EXPECT_EQ(tool->output().substr(0, Header.size()), Header);
    // The whole journal is compared, in order: the switch's writes, then the restore's. One extra
    // write, or one to the other platform's nodes, fails the test.
    EXPECT_EQ(board->journal(), concat(switch_writes(GetParam().pf), restore_writes(GetParam().pf)));
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Platforms, Detect, testing::ValuesIn(kDetectCases), CaseName());

// ---- Start-up failures ----

TEST_F(OnBoard, UnknownPlatformSaysSoAndFails)
{
    Config config = fixed_board();
    config.platform = simboard::Platform::Neither;
    START_BOARD(config);
    start_tool();
    // No signal is sent here: the tool has to end by itself, with exit status 1 and before any
    // write to the board.
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 1)) << status;
    EXPECT_EQ(tool->output(), "error: unknown platform\nno devfreq device under /sys/class/devfreq\n");
    EXPECT_TRUE(board->journal().empty());
}

struct OpenFailCase {
    const char* name;
    const char* path;
    Fault fault;
};

// An absent node and a refused open must give the same message, which names only the path and not
// the reason.
const OpenFailCase kOpenFailCases[] = {
    {"utilization_absent", UtilNode, Fault::Absent},
    {"cur_freq_absent", ClkNode[0], Fault::Absent},
    {"core_mask_absent", CoreNode, Fault::Absent},
    {"cur_freq_refused", ClkNode[0], Fault::Refuse},
};

class OpenFail : public OnBoard, public testing::WithParamInterface<OpenFailCase> {};

TEST_P(OpenFail, NamesTheNodeAndChangesNothing)
{
    START_BOARD();
    // The fault has to be in place before start_tool(), so that the tool's first open of the node
    // already meets it.
    board->set_fault(GetParam().path, GetParam().fault);
    start_tool();
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 1)) << status;
    EXPECT_EQ(tool->output(), std::string("Failed to open ") + GetParam().path + "\n");
    EXPECT_TRUE(board->journal().empty());
}

INSTANTIATE_TEST_SUITE_P(Nodes, OpenFail, testing::ValuesIn(kOpenFailCases), CaseName());

// ---- Rows ----

TEST_F(OnBoard, HeaderRuleAndLiveRow)
{
    START_BOARD();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(3));
    std::string out = tool->output();
    EXPECT_EQ(out.substr(0, Header.size()), Header);
    EXPECT_EQ(last_row(out), FixedRow);
    // Three rows, each rewritten in place: no newline after the rule.
    EXPECT_EQ(out.find('\n', Header.size()), std::string::npos);
    // Three rows are already out, so this adds no further wait for output and mainly ends the run
    // in an orderly way.
    stop_after_rows(3);
}

TEST_F(OnBoard, RowFollowsTheNodes)
{
    START_BOARD();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    // Busy 1 and idle 3 give 1 / (1 + 3) = 25.00%. With the masks at 0x3, 2 of 2 cores count, so
    // the second column stays 25.00% instead of being scaled down as on the fixed board, where 4
    // of 10 count.
    board->set_load(1, 3);
    board->set_masks(0, 0x3, 0x3, 0x3);
    // The load and the masks change in two steps while the tool is running, so a row in between
    // may mix old and new values. The test therefore waits for the matching row and does not judge
    // the very next one.
    EXPECT_TRUE(tool->wait_for([](const std::string& out) {
        return last_row(out) == "\r      25.00% |    25.00% |    800 MHz |     2 |        2 | 0x3   ";
    })) << testing::PrintToString(last_row(tool->output()));
    stop_after_rows(1);
}

TEST_F(OnBoard, EachTickReadsFreshText)
{
    START_BOARD();
    // One text per read of the node: a row per text, in order, and a text
    // that does not match keeps the values of the one before.
    board->script_utilization({"busy_time: 1 idle_time: 3\n", "garbage", "busy_time: 3 idle_time: 1\n"});
    start_tool();
    // Four rows from three texts: the second repeats 25.00% because "garbage" does not match, and
    // the fourth must still show the third text's 75.00%. The second column is the first times 4 /
    // 10, so 75.00% becomes 30.00%.
    ASSERT_TRUE(tool->wait_for_rows(4));
    std::string out = tool->output();
    // Cutting out 4 * FixedRow.size() characters works only because every row is padded to the
    // same width and the first one follows the header directly.
    EXPECT_EQ(out.substr(Header.size(), 4 * FixedRow.size()),
              "\r      25.00% |    10.00% |    800 MHz |     4 |       10 | 0xf   "
              "\r      25.00% |    10.00% |    800 MHz |     4 |       10 | 0xf   "
              "\r      75.00% |    30.00% |    800 MHz |     4 |       10 | 0xf   "
              "\r      75.00% |    30.00% |    800 MHz |     4 |       10 | 0xf   ");
    stop_after_rows(4);
}

TEST_F(OnBoard, HostileTextsKeepEarlierValues)
{
    START_BOARD();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    board->set_text(UtilNode, "garbage");
    board->set_text(ClkNode[0], "");
    board->set_fault(CoreNode, Fault::ReadError);
    // Counted after the faults are set. A row under way at that moment may still hold values read
    // earlier, so three more are awaited before the last one is judged.
    size_t rows = count_rows(tool->output());
    ASSERT_TRUE(tool->wait_for_rows(rows + 3));
    EXPECT_EQ(last_row(tool->output()), FixedRow);
    // A partial match fills the busy time only; the idle time stays 625.
    board->set_text(UtilNode, "busy_time: 1");
    // Busy 1 with the kept idle 625 gives 1 / 626 = 0.16%, and 4 / 10 of that is 0.06%.
    EXPECT_TRUE(tool->wait_for([](const std::string& out) {
        return last_row(out) == "\r       0.16% |     0.06% |    800 MHz |     4 |       10 | 0xf   ";
    })) << testing::PrintToString(last_row(tool->output()));
    stop_after_rows(1);
    EXPECT_EQ(board->policy_state(), before);
}

TEST_F(OnBoard, LargeCountersDoNotWrap)
{
    Config config = fixed_board();
    // Each counter fits in 32 bits, but their sum, 5000000000, does not: a 32-bit sum would wrap
    // to 705032704. The right share is 3 / 5 = 60.00%.
    config.busy_time = 3000000000u;
    config.idle_time = 2000000000u;
    // One core of one leaves the share unscaled, so both percentage columns must read 60.00%.
    config.masks[2] = config.masks[3] = 0x1;
    START_BOARD(config);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    EXPECT_EQ(last_row(tool->output()),
              "\r      60.00% |    60.00% |    800 MHz |     1 |        1 | 0x1   ");
    stop_after_rows(1);
}

// ---- Shutdown ----

struct SignalCase {
    const char* name;
    int sig;
};

const SignalCase kSignalCases[] = {{"sigint", SIGINT}, {"sigterm", SIGTERM}, {"sighup", SIGHUP}};

class Shutdown : public OnBoard, public testing::WithParamInterface<SignalCase> {};

TEST_P(Shutdown, PutsEverySettingBack)
{
    START_BOARD();
    start_tool();
    stop_after_rows(2, GetParam().sig);
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
    // The last row stays on screen, ended by the newline.
    std::string out = tool->output();
    // Comparing from the last carriage return to the end of the output also proves that nothing is
    // printed after the closing newline.
    EXPECT_EQ(out.substr(out.rfind('\r')), FixedRow + "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, testing::ValuesIn(kSignalCases), CaseName());

TEST_F(OnBoard, MissingPolicyNodeLeavesTheOthersRestored)
{
    START_BOARD();
    board->set_fault(MinFreqNode[0], Fault::Absent);
    start_tool();
    stop_after_rows(1);
    // The third value of a Write is the result of the write: the byte count, as in 15 for
    // "simple_ondemand", or a negative errno. With the lower limit absent, neither the switch nor
    // the restore writes it, and the governor and upper limit still go through both.
    EXPECT_EQ(board->journal(), (std::vector<Write>{{GovernorNode[0], "simple_ondemand", 15},
                                                    {MaxFreqNode[0], "800000000", 9},
                                                    {GovernorNode[0], "performance", 11},
                                                    {MaxFreqNode[0], "800000000", 9}}));
    EXPECT_EQ(board->policy_state(), before);
}

// A limit that cannot be read at start has no saved text to put back: the
// switch leaves it alone, and the board ends as it began once it reads again.
struct UnreadableLimitCase {
    const char* name;
    const char* path;
    const char* max_freq; // the board's upper limit at start
};

// The upper limit starts at 600 MHz, below the 800 MHz the switch pins to. Had it started at 800
// MHz, a wrongly made pin would leave the same value and go unseen in policy_state().
const UnreadableLimitCase kUnreadableLimitCases[] = {
    {"lower_limit", MinFreqNode[0], "800000000"},
    {"capped_upper_limit", MaxFreqNode[0], "600000000"},
};

class UnreadableLimit : public OnBoard, public testing::WithParamInterface<UnreadableLimitCase> {};

TEST_P(UnreadableLimit, IsNeitherPinnedNorLeftPinned)
{
    Config config = fixed_board();
    config.max_freq = GetParam().max_freq;
    START_BOARD(config);
    board->set_fault(GetParam().path, Fault::ReadError);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    // The limit becomes readable again while the tool still runs, so the restore meets a working
    // node for which nothing was saved, and must still leave it alone.
    board->set_fault(GetParam().path, Fault::None);
    stop_after_rows(3);
    for (const Write& w : board->journal())
        EXPECT_NE(w.path, GetParam().path) << "a limit with nothing saved was written";
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableLimit, testing::ValuesIn(kUnreadableLimitCases), CaseName());

// A signal sent from inside the board, while the tool waits on one of its
// opens: the exact point of start-up is known.
struct StartupSignalCase {
    const char* name;
    const char* path;
    // Counts the opens of this path from 1. For the policy nodes the first open belongs to the
    // snapshot and the second to the switch's write.
    int nth_open;
    // False when the signal comes before the snapshot: the tool dies of it and the journal stays
    // empty. True when the tool must exit with 0 after putting the settings back.
    bool restores;
    // Started with SIGTERM ignored, as a shell starts a background job with
    // SIGINT ignored and nohup with SIGHUP ignored.
    bool inherited_ignored = false;
};

// The last two cases repeat earlier points with SIGTERM ignored at start and expect the same
// endings, so the outcome must not depend on the inherited disposition.
const StartupSignalCase kStartupSignalCases[] = {
    // Before the snapshot nothing has changed: the default action ends the tool.
    {"opening_cur_freq", ClkNode[0], 1, false},
    {"during_snapshot", GovernorNode[0], 1, true},
    {"during_switch_governor", GovernorNode[0], 2, true},
    {"during_switch_upper_limit", MaxFreqNode[0], 2, true},
    {"during_switch_lower_limit", MinFreqNode[0], 2, true},
    {"opening_cur_freq_started_ignoring_it", ClkNode[0], 1, false, true},
    {"during_snapshot_started_ignoring_it", GovernorNode[0], 1, true, true},
};

class StartupSignal : public OnBoard, public testing::WithParamInterface<StartupSignalCase> {};

TEST_P(StartupSignal, EndsCleanly)
{
    START_BOARD();
    const StartupSignalCase c = GetParam();
    // Registered before the tool starts, since the first open of the node may be the one that has
    // to trigger the signal.
    signal_on_open(c.path, c.nth_open, SIGTERM);
    // The tool inherits the disposition through fork and exec.
    auto inherited = c.inherited_ignored ? signal(SIGTERM, SIG_IGN) : SIG_ERR;
    start_tool();
    // The test process takes its own disposition back as soon as the tool has started; otherwise
    // tools started by later tests would inherit the ignored signal. SIG_ERR only fills the
    // variable in the other cases and is never handed back to signal().
    if (c.inherited_ignored)
        signal(SIGTERM, inherited);
    int status = tool->wait();
    if (!c.restores) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_TRUE(board->journal().empty());
        return;
    }
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(count_rows(tool->output()), 0u);
    EXPECT_EQ(tool->output().back(), '\n');
    std::vector<Write> journal = board->journal();
    // Needed before the next line, where end() - 3 is undefined on a shorter journal.
    ASSERT_GE(journal.size(), 3u);
    // Only the last three writes are fixed. How many of the switch's writes come before them is
    // left open.
    EXPECT_EQ(std::vector<Write>(journal.end() - 3, journal.end()), restore_writes());
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Points, StartupSignal, testing::ValuesIn(kStartupSignalCases), CaseName());

// ---- Governor switch ----

TEST_F(OnBoard, SwitchPinsBothLimitsWhileRunning)
{
    START_BOARD();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    // Read while the tool is still running, so the journal must hold the switch alone. Both limits
    // then stand at 800 MHz, which leaves the governor no range to move in.
    EXPECT_EQ(board->journal(), switch_writes());
    EXPECT_EQ(board->text(GovernorNode[0]), "simple_ondemand\n");
    EXPECT_EQ(board->text(MaxFreqNode[0]), "800000000\n");
    EXPECT_EQ(board->text(MinFreqNode[0]), "800000000\n");
    stop_after_rows(1);
    EXPECT_EQ(board->policy_state(), before);
}

struct NoSwitchCase {
    const char* name;
    const char* served; // the governor node's text
};

// Other governors and an empty text must not lead to a switch, and neither must "performance"
// unless exactly one newline ends it.
const NoSwitchCase kNoSwitchCases[] = {
    {"simple_ondemand", "simple_ondemand\n"},
    {"performance_without_newline", "performance"},
    {"performance_twice_ended", "performance\n\n"},
    {"powersave", "powersave\n"},
    {"empty", ""},
};

class NoSwitch : public OnBoard, public testing::WithParamInterface<NoSwitchCase> {};

// A run that switched nothing has nothing to put back: its end writes no
// setting and says nothing about them, and its record only names it.
TEST_P(NoSwitch, WritesNothingAtAll)
{
    START_BOARD();
    board->set_text(GovernorNode[0], GetParam().served);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    EXPECT_EQ(board->state_text(),
              "gpu_utilization_clock_tracing 3\npid " + std::to_string(tool->pid()) + "\nplatform 0\nend\n");
    stop_after_rows(2);
    EXPECT_EQ(board->journal(), std::vector<Write>{});
    // The record that named the process and platform during the run must be empty once the tool
    // has ended.
    EXPECT_EQ(board->state_text(), "");
    EXPECT_EQ(tool->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Governors, NoSwitch, testing::ValuesIn(kNoSwitchCases), CaseName());

struct RuleCase {
    const char* name;
    simboard::LimitRule rule;
    const char* max_freq;
    bool upper_rewritten;
};

// The restore writes the upper limit while the lower one is still pinned at 800 MHz. Under the
// legacy rule a cap of 600 MHz is then below the lower limit and fails with -EINVAL, so it is
// written again once the lower limit is back at 200 MHz. The modern rule takes it at once, and an
// 800 MHz cap does not conflict.
const RuleCase kRuleCases[] = {
    {"modern_capped", simboard::LimitRule::Modern, "600000000", false},
    {"legacy_capped", simboard::LimitRule::Legacy, "600000000", true},
    {"legacy_uncapped", simboard::LimitRule::Legacy, "800000000", false},
};

class Rules : public OnBoard, public testing::WithParamInterface<RuleCase> {};

TEST_P(Rules, WholeRunEndsWhereItBegan)
{
    Config config = fixed_board();
    config.rule = GetParam().rule;
    config.max_freq = GetParam().max_freq;
    START_BOARD(config);
    start_tool();
    stop_after_rows(2);
    const std::string cap = GetParam().max_freq;
    std::vector<Write> expected = switch_writes();
    expected.push_back({GovernorNode[0], "performance", 11});
    expected.push_back({MaxFreqNode[0], cap, GetParam().upper_rewritten ? -EINVAL : 9});
    expected.push_back({MinFreqNode[0], "200000000", 9});
    if (GetParam().upper_rewritten)
        expected.push_back({MaxFreqNode[0], cap, 9});
    EXPECT_EQ(board->journal(), expected);
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(KernelRules, Rules, testing::ValuesIn(kRuleCases), CaseName());

struct ListCase {
    const char* name;
    std::vector<uint32_t> frequencies;
    Fault fault;
    const char* limit;
    const char* bottom; // empty: no list, so no bottom written first
};

// In the unsorted list the top stands in the middle and the bottom last, so taking the first or
// last entry as the top would fail. With an unreadable list the expected limit is "0" and no
// bottom is written.
const ListCase kListCases[] = {
    {"unsorted", {400000000, 800000000, 200000000}, Fault::None, "800000000", "200000000"},
    {"unreadable", {200000000, 800000000}, Fault::ReadError, "0", ""},
};

class List : public OnBoard, public testing::WithParamInterface<ListCase> {};

TEST_P(List, PinsToTheTop)
{
    Config config = fixed_board();
    config.available_frequencies = GetParam().frequencies;
    START_BOARD(config);
    board->set_fault(AvailFreqNode[0], GetParam().fault);
    start_tool();
    stop_after_rows(1);
    std::vector<Write> journal = board->journal();
    std::vector<Write> switched = switch_writes(0, GetParam().limit, GetParam().bottom);
    ASSERT_GE(journal.size(), switched.size());
    // Only the opening writes are compared, as this test is about the switch. The restore is
    // judged by its result, through policy_state().
    EXPECT_EQ(std::vector<Write>(journal.begin(), journal.begin() + static_cast<long>(switched.size())),
              switched);
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Lists, List, testing::ValuesIn(kListCases), CaseName());

} // namespace
