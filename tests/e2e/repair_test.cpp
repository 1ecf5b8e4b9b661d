// A monitor killed at any boundary of its switch, its restore or its repair
// of an earlier run, on capped boards, tables not in whole kHz and an
// unreadable frequency list, under both kernel rules: the next start (or the
// guardian, when it is left alive) puts the board back exactly as it began.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace {

PRINT_CASES_BY_NAME

using simboard::LimitRule;

struct BoardCase {
    const char* name;
    Config config;
    bool unreadable_list;
};

Config board_with(const char* max, const char* min, std::vector<uint32_t> table = {})
{
    Config c = fixed_board();
    c.max_freq = max;
    c.min_freq = min;
    if (!table.empty())
        c.available_frequencies = std::move(table);
    return c;
}

// Another request (a cooling device) caps the GPU for the whole test.
Config cooled(Config c, uint64_t cap)
{
    c.other_max_freq = cap;
    return c;
}

const std::vector<uint32_t> NotWholeKhz = {124999998, 249999996, 399999994, 799999987};

const BoardCase kBoards[] = {
    {"uncapped", board_with("800000000", "200000000"), false},
    {"capped_600_200", board_with("600000000", "200000000"), false},
    {"capped_600_400", board_with("600000000", "400000000"), false},
    {"not_whole_khz", board_with("799999987", "124999998", NotWholeKhz), false},
    {"unreadable_list", board_with("600000000", "200000000"), true},
    {"cooled_400", cooled(board_with("800000000", "200000000"), 400000000), false},
};

enum class Phase {
    Switch,  // killed at an open of the first start's switch
    Loop,    // killed while sampling, pinned
    Restore, // killed at an open of the restore after SIGTERM
    Repair,  // killed in the loop, then the next start killed at an open of its repair
};

struct KillPoint {
    const char* name;
    Phase phase;
    const char* const* node; // GovernorNode, MaxFreqNode, MinFreqNode or AvailFreqNode
    int nth;                 // the nth open of that node in the phase
    // Reached only where the switch writes the list's bottom first.
    bool needs_list = false;
};

// Opens per phase: the snapshot reads each setting once, the switch opens
// the list, then the governor, the lower limit for the list's bottom (none
// without a list), the upper and the lower limit once each; a restore or
// a repair writes governor, upper, lower, and the upper once more where an
// older kernel refused it (a point that is never reached elsewhere: that
// run then ends cleanly); a repair reads all three first.
const KillPoint kKillPoints[] = {
    {"switch_before_first_write", Phase::Switch, AvailFreqNode, 1},
    {"switch_after_governor", Phase::Switch, MinFreqNode, 2},
    {"switch_after_bottom", Phase::Switch, MaxFreqNode, 2, true},
    {"switch_after_upper", Phase::Switch, MinFreqNode, 3, true},
    {"pinned", Phase::Loop, nullptr, 0},
    {"restore_before_governor", Phase::Restore, GovernorNode, 1},
    {"restore_after_governor", Phase::Restore, MaxFreqNode, 1},
    {"restore_after_upper", Phase::Restore, MinFreqNode, 1},
    {"restore_after_lower", Phase::Restore, MaxFreqNode, 2},
    {"repair_before_governor", Phase::Repair, GovernorNode, 2},
    {"repair_after_governor", Phase::Repair, MaxFreqNode, 2},
    {"repair_after_upper", Phase::Repair, MinFreqNode, 2},
    {"repair_after_lower", Phase::Repair, MaxFreqNode, 3},
};

struct RuleCase {
    const char* name;
    LimitRule rule;
};

const RuleCase kRules[] = {{"modern", LimitRule::Modern}, {"legacy", LimitRule::Legacy}};

struct Victims {
    const char* name;
    bool with_guardian; // false: the monitor alone, and its guardian repairs
};

const Victims kVictims[] = {{"with_guardian", true}, {"monitor_alone", false}};

using KillParam = std::tuple<BoardCase, RuleCase, KillPoint, Victims>;

std::string kill_name(const testing::TestParamInfo<KillParam>& info)
{
    const auto& [board, rule, point, victims] = info.param;
    return std::string(board.name) + "_" + rule.name + "_" + point.name + "_" + victims.name;
}

std::string repaired_notice(pid_t earlier)
{
    return "Settings left by an earlier run (pid " + std::to_string(earlier) + ") were put back.\n";
}

class Killer : public OnBoard {
protected:
    void start_board_case(const BoardCase& board_case, LimitRule rule)
    {
        Config config = board_case.config;
        config.rule = rule;
        START_BOARD(config);
        if (board_case.unreadable_list)
            board->set_fault(AvailFreqNode[0], Fault::ReadError);
    }

    void TearDown() override
    {
        tool.reset();
        if (board)
            for (const char* const* node : {GovernorNode, MaxFreqNode, MinFreqNode, AvailFreqNode})
                board->on_open(node[0], nullptr);
    }

    // From inside the board: kills the tool at the nth open of `node`
    // counted from now, with its guardian or alone.
    void kill_at_open(const char* node, int nth, bool with_guardian)
    {
        auto opens = std::make_shared<std::atomic<int>>(0);
        std::atomic<pid_t>* pid = &tool_pid;
        std::atomic<bool>* sent = &signalled_at_open;
        board->on_open(node, [=](int) {
            for (int i = 0; i < 2000 && pid->load() == 0; ++i)
                usleep(1000);
            if (++*opens != nth)
                return;
            if (with_guardian)
                kill_with_guardian(pid->load());
            else
                kill(pid->load(), SIGKILL);
            *sent = true;
        });
    }

    void start_fresh()
    {
        tool.reset();
        tool_pid = 0;
        signalled_at_open = false;
        start_tool();
    }

    // Waits for the killed tool, or for a clean end where the kill point
    // was never reached; its guardian, if alive, gets time to finish.
    void expect_ended()
    {
        int status = tool->wait();
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        EXPECT_TRUE(killed || (!signalled_at_open && exited_with(status, 0))) << "status " << status;
    }
};

class KillAnywhere : public Killer, public testing::WithParamInterface<KillParam> {
protected:
    void SetUp() override
    {
        start_board_case(std::get<0>(GetParam()), std::get<1>(GetParam()).rule);
    }
};

TEST_P(KillAnywhere, BoardEndsAsItBegan)
{
    const auto& [board_case, rule, point, victims] = GetParam();
    const char* node = point.node ? point.node[0] : nullptr;
    pid_t first = 0;
    switch (point.phase) {
    case Phase::Switch:
        kill_at_open(node, point.nth, victims.with_guardian);
        start_fresh();
        first = tool->pid();
        expect_ended();
        ASSERT_TRUE(signalled_at_open);
        break;
    case Phase::Loop:
        start_fresh();
        first = tool->pid();
        ASSERT_TRUE(tool->wait_for_rows(2));
        if (victims.with_guardian)
            kill_with_guardian(first);
        else
            tool->send(SIGKILL);
        expect_ended();
        break;
    case Phase::Restore:
        start_fresh();
        first = tool->pid();
        ASSERT_TRUE(tool->wait_for_rows(2));
        kill_at_open(node, point.nth, victims.with_guardian);
        tool->send(SIGTERM);
        expect_ended();
        break;
    case Phase::Repair:
        start_fresh();
        first = tool->pid();
        ASSERT_TRUE(tool->wait_for_rows(2));
        kill_with_guardian(first);
        expect_ended();
        kill_at_open(node, point.nth, true);
        start_fresh();
        expect_ended();
        break;
    }
    board->on_open(node ? node : GovernorNode[0], nullptr);
    if (!victims.with_guardian) {
        // The guardian's repair: the board comes back without a new start.
        EXPECT_TRUE(eventually(10, [&] { return board->policy_state() == before; }))
            << "the guardian did not put the board back";
        // Its lock goes after its last write: the next start must find it
        // gone, not wait for it as a viewer.
        EXPECT_TRUE(eventually(10, adopted_guardians_ended)) << "the guardian is still there";
    }

    bool left_changed = board->policy_state() != before;
    start_fresh();
    stop_after_rows(1);
    std::string out = tool->output();
    EXPECT_EQ(out.find("left alone"), std::string::npos) << out;
    if (left_changed) {
        EXPECT_EQ(out.substr(0, repaired_notice(first).size()), repaired_notice(first)) << out;
    }
    EXPECT_EQ(board->policy_state(), before);
    std::optional<std::string> state = board->state_text();
    EXPECT_TRUE(!state || state->empty()) << *state;
}

// Every board, rule and point; the monitor alone too except in a repair,
// where the repairing start has no guardian yet. A cooled board under the
// older kernels' rule ends with its upper limit reading "0", no limit as
// that kernel shows it, and is not the same text as it began: its cases
// are the other-request suite's.
std::vector<KillParam> kill_params()
{
    std::vector<KillParam> params;
    for (const BoardCase& board : kBoards)
        for (const RuleCase& rule : kRules)
            for (const KillPoint& point : kKillPoints)
                for (const Victims& victims : kVictims)
                    if ((victims.with_guardian || point.phase != Phase::Repair) &&
                        !(board.config.other_max_freq != 0 && rule.rule == LimitRule::Legacy) &&
                        !(point.needs_list && board.unreadable_list))
                        params.emplace_back(board, rule, point, victims);
    return params;
}

INSTANTIATE_TEST_SUITE_P(Boards, KillAnywhere, testing::ValuesIn(kill_params()), kill_name);

// ---- A board someone else changed after the kill: no repair write ----

struct ChangedAfterKillCase {
    const char* name;
    const BoardCase* board;
    const KillPoint* point; // Loop, or an open of the restore
    const char* const* node;
    const char* text;
};

const BoardCase& board_named(const char* name)
{
    for (const BoardCase& b : kBoards)
        if (std::string(b.name) == name)
            return b;
    throw std::out_of_range(name);
}

const KillPoint& point_named(const char* name)
{
    for (const KillPoint& p : kKillPoints)
        if (std::string(p.name) == name)
            return p;
    throw std::out_of_range(name);
}

const ChangedAfterKillCase kChangedCases[] = {
    {"capped_pinned_then_capped_by_hand", &board_named("capped_600_200"), &point_named("pinned"), MaxFreqNode,
     "600000000"},
    {"capped_half_restored_then_lower_raised", &board_named("capped_600_200"),
     &point_named("restore_after_upper"), MinFreqNode, "400000000"},
    {"capped_after_governor_then_powersave", &board_named("capped_600_400"),
     &point_named("switch_after_governor"), GovernorNode, "powersave"},
    {"uncapped_half_restored_then_capped", &board_named("uncapped"), &point_named("restore_after_governor"),
     MaxFreqNode, "600000000"},
    {"not_khz_pinned_then_lower_by_hand", &board_named("not_whole_khz"), &point_named("pinned"), MinFreqNode,
     "700000000"},
    {"unreadable_list_pinned_then_capped", &board_named("unreadable_list"), &point_named("pinned"),
     MaxFreqNode, "700000000"},
};

class ChangedAfterKill : public Killer, public testing::WithParamInterface<ChangedAfterKillCase> {
protected:
    void SetUp() override
    {
        start_board_case(*GetParam().board, LimitRule::Modern);
    }
};

std::string without_newline(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST_P(ChangedAfterKill, RepairWritesNothing)
{
    const ChangedAfterKillCase& c = GetParam();
    start_fresh();
    pid_t first = tool->pid();
    ASSERT_TRUE(tool->wait_for_rows(2));
    if (c.point->phase == Phase::Restore) {
        kill_at_open(c.point->node[0], c.point->nth, true);
        tool->send(SIGTERM);
    } else {
        kill_with_guardian(first);
    }
    expect_ended();
    int fd = open(c.node[0], O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.text, strlen(c.text)), static_cast<ssize_t>(strlen(c.text)));
    close(fd);
    auto changed = board->policy_state();
    size_t writes = board->journal().size();

    start_fresh();
    stop_after_rows(1);
    std::string notice = "Settings left by an earlier run (pid " + std::to_string(first) +
                         ") were left alone: the board has changed since.\n";
    EXPECT_EQ(tool->output().substr(0, notice.size()), notice);
    // Only the new run's own writes: where it found "performance", its
    // switch and the restore of what it found; elsewhere none.
    std::string governor = without_newline(changed[GovernorNode[0]]);
    std::string upper = without_newline(changed[MaxFreqNode[0]]);
    std::string lower = without_newline(changed[MinFreqNode[0]]);
    std::vector<Write> expected;
    if (governor == "performance") {
        const std::vector<uint32_t>& list = c.board->config.available_frequencies;
        bool unreadable = c.board->unreadable_list;
        expected =
            switch_writes(0, unreadable ? "0" : std::to_string(*std::max_element(list.begin(), list.end())),
                          unreadable ? "" : std::to_string(*std::min_element(list.begin(), list.end())));
        expected = concat(expected, {{GovernorNode[0], governor, static_cast<long>(governor.size())},
                                     {MaxFreqNode[0], upper, static_cast<long>(upper.size())},
                                     {MinFreqNode[0], lower, static_cast<long>(lower.size())}});
    }
    std::vector<Write> journal = board->journal();
    EXPECT_EQ(std::vector<Write>(journal.begin() + static_cast<long>(writes), journal.end()), expected);
    EXPECT_EQ(board->policy_state(), changed);
}

INSTANTIATE_TEST_SUITE_P(Boards, ChangedAfterKill, testing::ValuesIn(kChangedCases), CaseName());

} // namespace
