// Another PM QoS request on the GPU (a cooling device's cap, a driver's
// floor) while a monitor runs: a limit reads as the combination of every
// request and a write sets only the user's own, so a cap or floor found at
// start must never come back as the user's limit, whoever restores: the
// monitor at its shutdown, its guardian, or the next start's repair.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <chrono>
#include <sys/stat.h>

namespace {

PRINT_CASES_BY_NAME

using simboard::LimitRule;

enum class Ending {
    LiftedDuringRun, // the cap goes while the monitor samples; SIGINT
    LiftedAfter,     // SIGINT under the cap, which goes afterwards
    Guardian,        // kill -9 of the monitor alone under the cap
    MovedGuardian,   // the cap moves during the run, then kill -9 of the monitor alone
    NextStart,       // kill -9 of the monitor and its guardian; a new start repairs
};

struct OtherRequestCase {
    const char* name;
    LimitRule rule;
    const char* user_max; // the user's own limits before the run
    const char* user_min;
    uint64_t cap; // the other request's cap from before the start
    Ending ending;
    uint64_t floor;           // the other request's floor from before the start
    const char* restored_max; // what the first restore writes
    const char* restored_min;
    const char* notice;    // its one line; empty: none
    const char* final_max; // the limits once the cap is gone
    const char* final_min;
};

constexpr char UpperUnset[] =
    "The upper limit read another request's cap (400 MHz) at start: restored as no limit.\n";
constexpr char BothUnset[] =
    "The upper and lower limits read another request's cap (400 MHz) at start: restored as no limit.\n";
constexpr char FloorUnset[] =
    "The lower limit read another request's floor (400 MHz) at start: restored as no limit.\n";

const OtherRequestCase kCases[] = {
    {"cap_lifted_during_the_run", LimitRule::Modern, "800000000", "200000000", 400000000,
     Ending::LiftedDuringRun, 0, "0", "200000000", UpperUnset, "800000000", "200000000"},
    {"cap_there_at_the_end", LimitRule::Modern, "800000000", "200000000", 400000000, Ending::LiftedAfter, 0,
     "0", "200000000", UpperUnset, "800000000", "200000000"},
    {"own_cap_below_the_other", LimitRule::Modern, "400000000", "200000000", 600000000,
     Ending::LiftedDuringRun, 0, "400000000", "200000000", "", "400000000", "200000000"},
    {"own_cap_above_the_other_cannot_be_told", LimitRule::Modern, "600000000", "200000000", 400000000,
     Ending::LiftedAfter, 0, "0", "200000000", UpperUnset, "800000000", "200000000"},
    {"lower_limit_held_to_the_cap", LimitRule::Modern, "800000000", "600000000", 400000000,
     Ending::LiftedAfter, 0, "0", "0", BothUnset, "800000000", "200000000"},
    {"killed_guardian_repairs", LimitRule::Modern, "800000000", "200000000", 400000000, Ending::Guardian, 0,
     "0", "200000000", UpperUnset, "800000000", "200000000"},
    {"cap_moved_guardian_repairs", LimitRule::Modern, "800000000", "200000000", 400000000,
     Ending::MovedGuardian, 0, "0", "200000000", UpperUnset, "800000000", "200000000"},
    {"killed_next_start_repairs", LimitRule::Modern, "800000000", "200000000", 400000000, Ending::NextStart,
     0, "0", "200000000", UpperUnset, "800000000", "200000000"},
    // An older kernel keeps the text written and shows "0" for no limit.
    {"older_cap_lifted_during_the_run", LimitRule::Legacy, "800000000", "200000000", 400000000,
     Ending::LiftedDuringRun, 0, "0", "200000000", UpperUnset, "0", "200000000"},
    {"older_own_cap_below_the_other", LimitRule::Legacy, "400000000", "200000000", 600000000,
     Ending::LiftedAfter, 0, "400000000", "200000000", "", "400000000", "200000000"},
    // An older kernel shows the user's own floor, never held to the cap.
    {"older_own_floor_at_the_cap", LimitRule::Legacy, "800000000", "400000000", 400000000,
     Ending::LiftedAfter, 0, "0", "400000000", UpperUnset, "0", "400000000"},
    {"older_killed_guardian_repairs", LimitRule::Legacy, "800000000", "200000000", 400000000,
     Ending::Guardian, 0, "0", "200000000", UpperUnset, "0", "200000000"},
    {"older_cap_moved_guardian_repairs", LimitRule::Legacy, "800000000", "200000000", 400000000,
     Ending::MovedGuardian, 0, "0", "200000000", UpperUnset, "0", "200000000"},
    {"older_killed_next_start_repairs", LimitRule::Legacy, "800000000", "200000000", 400000000,
     Ending::NextStart, 0, "0", "200000000", UpperUnset, "0", "200000000"},
    // Another request's floor of 400 MHz: the lower limit read it at start.
    {"floor_there_at_the_end", LimitRule::Modern, "800000000", "200000000", 0, Ending::LiftedAfter, 400000000,
     "800000000", "0", FloorUnset, "800000000", "200000000"},
    {"own_floor_above_the_other", LimitRule::Modern, "800000000", "600000000", 0, Ending::LiftedAfter,
     400000000, "800000000", "600000000", "", "800000000", "600000000"},
    {"floor_killed_guardian_repairs", LimitRule::Modern, "800000000", "200000000", 0, Ending::Guardian,
     400000000, "800000000", "0", FloorUnset, "800000000", "200000000"},
    {"floor_killed_next_start_repairs", LimitRule::Modern, "800000000", "200000000", 0, Ending::NextStart,
     400000000, "800000000", "0", FloorUnset, "800000000", "200000000"},
    {"older_floor_there_at_the_end", LimitRule::Legacy, "800000000", "200000000", 0, Ending::LiftedAfter,
     400000000, "800000000", "0", FloorUnset, "800000000", "0"},
};

class OtherRequest : public OnBoard, public testing::WithParamInterface<OtherRequestCase> {
protected:
    // Until `done`, or a generous bound: a guardian needs a moment.
    static bool eventually(const std::function<bool()>& done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            usleep(5000);
        }
        return true;
    }
};

TEST_P(OtherRequest, NeverBecomesTheUsersLimit)
{
    const OtherRequestCase& c = GetParam();
    Config config = fixed_board();
    config.rule = c.rule;
    config.max_freq = c.user_max;
    config.min_freq = c.user_min;
    config.other_max_freq = c.cap;
    config.other_min_freq = c.floor;
    START_BOARD(config);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2)) << tool->output();
    std::string said;
    switch (c.ending) {
    case Ending::LiftedDuringRun: {
        set_other_cap(0);
        size_t rows = count_rows(tool->output());
        stop_after_rows(rows + 1);
        said = tool->errors();
        break;
    }
    case Ending::LiftedAfter:
        stop_after_rows(2);
        said = tool->errors();
        // As the kernel keeps it: the user's request back, the cap still on top.
        if (c.rule == LimitRule::Modern && strcmp(c.restored_min, c.user_min) == 0) {
            EXPECT_EQ(board->policy_state(), before);
        }
        break;
    case Ending::MovedGuardian:
    case Ending::Guardian: {
        if (c.ending == Ending::MovedGuardian) {
            // A cooling device steps its cap as the board heats or cools.
            set_other_cap(600000000);
            ASSERT_TRUE(tool->wait_for_rows(count_rows(tool->output()) + 1)) << tool->output();
        }
        pid_t monitor = tool->pid();
        tool->send(SIGKILL);
        tool->wait();
        reap_adopted();
        said = tool->errors();
        EXPECT_NE(said.find("Settings of monitor " + std::to_string(monitor) +
                            ", which ended without restoring "
                            "them, were put back.\n"),
                  std::string::npos)
            << said;
        break;
    }
    case Ending::NextStart: {
        pid_t first = tool->pid();
        kill_with_guardian(first);
        tool->wait();
        start_tool();
        stop_after_rows(1);
        said = tool->output();
        std::string repaired =
            "Settings left by an earlier run (pid " + std::to_string(first) + ") were put back.\n";
        EXPECT_EQ(said.substr(0, repaired.size()), repaired) << said;
        break;
    }
    }
    set_other_cap(0);
    board->set_other_min_freq(0);

    // The first restore after the switch, by what each setting took: an
    // older kernel refuses an upper limit below the pinned lower one until
    // the lower one is back.
    std::vector<Write> journal = board->journal();
    std::map<std::string, std::string> restored;
    for (size_t i = switch_writes().size(); i < journal.size() && restored.size() < 3; ++i)
        if (journal[i].result >= 0)
            restored[journal[i].path] = journal[i].bytes;
    EXPECT_EQ(restored, (std::map<std::string, std::string>{{GovernorNode[0], "performance"},
                                                            {MaxFreqNode[0], c.restored_max},
                                                            {MinFreqNode[0], c.restored_min}}));
    if (*c.notice) {
        EXPECT_NE(said.find(c.notice), std::string::npos) << said;
    } else {
        EXPECT_EQ(said.find("another request"), std::string::npos) << said;
    }
    EXPECT_EQ(board->text(GovernorNode[0]), "performance\n");
    EXPECT_EQ(board->text(MaxFreqNode[0]), std::string(c.final_max) + "\n");
    EXPECT_EQ(board->text(MinFreqNode[0]), std::string(c.final_min) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Caps, OtherRequest, testing::ValuesIn(kCases), CaseName());

// A run that switched nothing (the governor is not "performance") writes
// nothing back: the limits read as every request's aggregate, so a write of
// what they read at start would turn another request's cap or floor into
// the user's own, or undo a limit the user set during the run.
enum class During { Nothing, UserCap, Killed };

struct UnswitchedCase {
    const char* name;
    uint64_t cap; // another request's, from before the start to after the end
    uint64_t floor;
    During during;
    const char* final_max; // once the other request has gone
    const char* final_min;
};

const UnswitchedCase kUnswitchedCases[] = {
    {"users_cap_during_the_run_stays", 0, 0, During::UserCap, "400000000", "200000000"},
    {"other_cap_never_becomes_the_users", 400000000, 0, During::Nothing, "800000000", "200000000"},
    {"other_floor_never_becomes_the_users", 0, 400000000, During::Nothing, "800000000", "200000000"},
    {"killed_leaves_nothing_to_repair", 400000000, 400000000, During::Killed, "800000000", "200000000"},
};

class Unswitched : public OnBoard, public testing::WithParamInterface<UnswitchedCase> {};

TEST_P(Unswitched, WritesNoSetting)
{
    const UnswitchedCase& c = GetParam();
    Config config = fixed_board();
    config.governor = "simple_ondemand";
    config.other_max_freq = c.cap;
    config.other_min_freq = c.floor;
    START_BOARD(config);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2)) << tool->output();
    EXPECT_TRUE(children_of(tool->pid()).empty()) << "a guardian for a run that switched nothing";
    std::vector<Write> expected;
    if (c.during == During::UserCap) {
        write_setting(MaxFreqNode[0], "400000000");
        expected.push_back({MaxFreqNode[0], "400000000", 9});
        ASSERT_TRUE(tool->wait_for_rows(count_rows(tool->output()) + 1)) << tool->output();
    }
    std::string said;
    if (c.during == During::Killed) {
        tool->send(SIGKILL);
        tool->wait();
        // The next start finds no settings of the killed run to repair.
        start_tool();
        stop_after_rows(1);
        EXPECT_EQ(tool->output().substr(0, Header.size()), Header) << tool->output();
    } else {
        stop_after_rows(3);
    }
    EXPECT_EQ(tool->errors(), "");
    EXPECT_EQ(board->journal(), expected);
    EXPECT_EQ(board->state_text().value_or(""), "");
    set_other_cap(0);
    board->set_other_min_freq(0);
    EXPECT_EQ(board->text(GovernorNode[0]), "simple_ondemand\n");
    EXPECT_EQ(board->text(MaxFreqNode[0]), std::string(c.final_max) + "\n");
    EXPECT_EQ(board->text(MinFreqNode[0]), std::string(c.final_min) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Runs, Unswitched, testing::ValuesIn(kUnswitchedCases), CaseName());

// The reference of the normalised figure stays the upper limit found at
// start, the cap included: 4 of 10 cores at 400 of 400 MHz.
TEST_F(OnBoard, ReferenceUnderAnotherRequestsCapIsTheLimitFoundAtStart)
{
    Config config = fixed_board();
    config.other_max_freq = 400000000;
    START_BOARD(config);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2)) << tool->output();
    EXPECT_EQ(last_row(tool->output()),
              "\r      37.50% |    15.00% |    400 MHz |     4 |       10 | 0xf   ");
    stop_after_rows(3);
}

} // namespace

namespace {

// The records' reader goes away while the live row is on standard output:
// the restore's line must not land on the row it left unfinished.
TEST_F(OnBoard, UnsetNoticeAfterARecordReaderLeavesStandsOnItsOwnLine)
{
    Config config = fixed_board();
    config.other_max_freq = 400000000;
    START_BOARD(config);
    char tmpl[] = "/tmp/other-request-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string fifo = dir + "/records";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the tool's write end, so that neither open waits.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(board->proven_mounted("/sys"));
    tool = std::make_unique<ToolRun>(true, std::vector<std::string>{}, SIZE_MAX,
                                     std::vector<std::string>{"-i", "10", "-o", fifo});
    tool_pid = tool->pid();
    ASSERT_TRUE(tool->wait_for_rows(3)) << tool->output();
    close(reader);
    int status = tool->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_EQ(tool->output().back(), '\n') << testing::PrintToString(tool->output());
    EXPECT_NE(tool->errors().find(UpperUnset), std::string::npos) << tool->errors();
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

} // namespace
