// The line a run starts with on standard error: the GPU, how it was found,
// where its load comes from and what was switched, on the boards as sold
// and on the layouts the tool has always known.
#include "board_fixture.h"

#include "../common/case_name.h"

#include "board_profiles.h"

namespace simboard {
// A profile shows as its name wherever GoogleTest prints a parameter.
void PrintTo(const BoardProfile& profile, std::ostream* os)
{
    *os << profile.name;
}
} // namespace simboard

namespace {

PRINT_CASES_BY_NAME

using simboard::BoardProfile;
using simboard::Platform;

class ProfileStart : public OnBoard, public testing::WithParamInterface<BoardProfile> {};

// Each board as sold starts, its GPU is found among the devfreq devices
// with nothing named, and the start-up line names it and its driver.
TEST_P(ProfileStart, IsFoundAndNamed)
{
    const BoardProfile& p = GetParam();
    Config config = fixed_board();
    simboard::apply_board_profile(p, &config);
    START_BOARD(config);
    tool = std::make_unique<ToolRun>(true, std::vector<std::string>{}, SIZE_MAX,
                                     std::vector<std::string>{"-n", "3"});
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->all_errors() << tool->output();
    EXPECT_EQ(count_rows(tool->output()), 3u);
    const std::string load = p.platform == Platform::Vendor ? "load from the driver's dvfs_utilization node"
                                                            : "load from the devfreq core's events";
    EXPECT_EQ(tool->startup_line(), std::string(p.device) + " (" + p.driver +
                                        "), the one Mali GPU among the devfreq devices; " + load +
                                        "; governor " + p.governor + " kept: nothing changed");
    EXPECT_EQ(tool->errors(), "");
    // Under its kernel's own governor nothing is switched: the only writes
    // are the load trace's, in tracefs.
    for (const Write& w : board->journal())
        EXPECT_NE(w.path.find("/sys/kernel/tracing/"), std::string::npos) << w.path;
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Boards, ProfileStart, testing::ValuesIn(simboard::board_profiles()),
                         [](const testing::TestParamInfo<BoardProfile>& param_info) {
                             std::string name = param_info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

struct LineCase {
    const char* name;
    Platform platform; // Mainline: on panthor
    std::vector<std::string> args;
    std::string governor; // the board's at start
    std::string line;
};

const LineCase kLineCases[] = {
    {"switched_from_performance",
     Platform::DeviceTree,
     {"-n", "2"},
     "performance",
     "15000000.gpu, found at the vendor driver's fixed paths (misc device mali0); load from the driver's "
     "dvfs_utilization node; governor performance \u2192 simple_ondemand, both limits at 800 MHz until the "
     "end"},
    {"kept_under_quiet",
     Platform::DeviceTree,
     {"-n", "2", "-q", "-s"},
     "simple_ondemand",
     "15000000.gpu, found at the vendor driver's fixed paths (misc device mali0); load from the driver's "
     "dvfs_utilization node; governor simple_ondemand kept: nothing changed"},
    {"watch_only",
     Platform::DeviceTree,
     {"-n", "2", "-w"},
     "performance",
     "15000000.gpu, found at the vendor driver's fixed paths (misc device mali0); load from the driver's "
     "dvfs_utilization node; watch only: nothing changed"},
    {"named_with_d",
     Platform::DeviceTree,
     {"-n", "2", "-d", "15000000.gpu"},
     "performance",
     "15000000.gpu, named with -d; no load figures; governor performance \u2192 simple_ondemand, both limits "
     "at "
     "800 MHz until the end"},
    {"mainline_found",
     Platform::Mainline,
     {"-n", "2"},
     "performance",
     "fde60000.gpu (panthor), the one Mali GPU among the devfreq devices; load from the devfreq core's "
     "events; "
     "governor performance \u2192 simple_ondemand, both limits at 800 MHz until the end"},
    // The driver's profiling is off and a watcher leaves it so: the line
    // saying its clients show memory only comes after this one.
    {"watch_only_profiling_off",
     Platform::Mainline,
     {"-n", "2", "-w", "-p"},
     "performance",
     "fde60000.gpu (panthor), the one Mali GPU among the devfreq devices; load from the devfreq core's "
     "events; watch only: nothing changed"},
};

class StartupLine : public OnBoard, public testing::WithParamInterface<LineCase> {};

TEST_P(StartupLine, SaysWhatWasFoundAndDone)
{
    const LineCase& c = GetParam();
    Config config = fixed_board();
    config.governor = c.governor;
    config.platform = c.platform;
    config.mainline_driver = "panthor";
    START_BOARD(config);
    tool = std::make_unique<ToolRun>(true, std::vector<std::string>{}, SIZE_MAX, c.args);
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->all_errors() << tool->output();
    const std::string all = tool->all_errors();
    // First, and alone on its line, ahead of anything else on standard error.
    EXPECT_EQ(all.substr(0, all.find('\n')), c.line) << all;
    EXPECT_EQ(tool->startup_line(), c.line);
}

INSTANTIATE_TEST_SUITE_P(Starts, StartupLine, testing::ValuesIn(kLineCases), CaseName());

} // namespace

namespace {

// Standard error a pipe that is full and never read, and SIGALRM held by
// whoever started the tool (a process manager may hand on such a mask).
const char FullStderrAlarmHeld[] = R"py(
import os, signal, sys
r, w = os.pipe()
os.set_blocking(w, False)
for size in (4096, 1):
    try:
        while True:
            os.write(w, b"x" * size)
    except BlockingIOError:
        pass
os.set_blocking(w, True)
os.dup2(w, 2)
os.set_inheritable(r, True)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
os.execvp(sys.argv[1], sys.argv[1:])
)py";

class StalledStderr : public OnBoard {};

// The start-up line's bound must hold with SIGALRM held, and its alarm must
// not wait, pending, for the shutdown to open it and end the run there.
TEST_F(StalledStderr, AlarmHeldByTheCallerBoundsTheLineAndEndsNothing)
{
    START_BOARD();
    start_tool(true, {"python3", "-c", FullStderrAlarmHeld});
    ASSERT_TRUE(tool->wait_for_rows(3, 10)) << "held by its start-up line: " << blocked_in(tool->pid());
    tool->send(SIGINT);
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
}

} // namespace
