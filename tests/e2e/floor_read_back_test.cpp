// A monitor killed before a limit's read-back, or before its write, under
// another request's floor or cap: whoever repairs must still put the board
// back, and never make the other's value the user's own.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <thread>

namespace {

PRINT_CASES_BY_NAME

enum class Repairer { Guardian, NextStart };

struct FloorKillCase {
    const char* name;
    const char* node; // the switch's write of it (its second open) stalls in its read-back
    uint64_t cap;
    uint64_t floor;
    const char* user_min;
    Repairer repairer;
    const char* final_min; // once the other floor has gone
    bool at_open;          // killed as it opens the node, before the write
};

const FloorKillCase kFloorKillCases[] = {
    {"own_floor_below_guardian", MinFreqNode[0], 0, 400000000, "200000000", Repairer::Guardian, "200000000",
     false},
    {"own_floor_above_guardian", MinFreqNode[0], 0, 400000000, "600000000", Repairer::Guardian, "600000000",
     false},
    {"own_floor_below_next_start", MinFreqNode[0], 0, 400000000, "200000000", Repairer::NextStart,
     "200000000", false},
    {"own_floor_above_next_start", MinFreqNode[0], 0, 400000000, "600000000", Repairer::NextStart,
     "600000000", false},
    {"floor_before_bottom_write_guardian", MinFreqNode[0], 0, 400000000, "200000000", Repairer::Guardian,
     "200000000", true},
    {"floor_before_bottom_write_next_start", MinFreqNode[0], 0, 400000000, "200000000", Repairer::NextStart,
     "200000000", true},
    {"cap_before_upper_write_guardian", MaxFreqNode[0], 400000000, 0, "200000000", Repairer::Guardian,
     "200000000", true},
    {"cap_guardian", MaxFreqNode[0], 400000000, 0, "200000000", Repairer::Guardian, "200000000", false},
    {"cap_next_start", MaxFreqNode[0], 400000000, 0, "200000000", Repairer::NextStart, "200000000", false},
};

class KilledBeforeFloorReadBack : public OnBoard, public testing::WithParamInterface<FloorKillCase> {};

TEST_P(KilledBeforeFloorReadBack, BoardGoesBackWithoutTheOtherFloor)
{
    const FloorKillCase& c = GetParam();
    Config config = fixed_board();
    config.min_freq = c.user_min;
    config.other_min_freq = c.floor;
    config.other_max_freq = c.cap;
    START_BOARD(config);
    Board* b = board.get();
    std::atomic<pid_t>* monitor = &tool_pid;
    bool with_guardian = c.repairer == Repairer::Guardian;
    // The second open of the lower limit is the switch's write of the
    // bottom: its read-back on the same descriptor stalls, and the monitor
    // dies in it.
    const char* node = c.node;
    bool at_open = c.at_open;
    board->on_open(node, [b, node, monitor, with_guardian, at_open](int count) {
        for (int i = 0; i < 2000 && monitor->load() == 0; ++i)
            usleep(1000);
        if (count != 2)
            return;
        if (at_open) {
            if (with_guardian)
                kill(monitor->load(), SIGKILL);
            else
                kill_with_guardian(monitor->load());
            return;
        }
        b->stall_next_read(node, 1500);
        pid_t m = monitor->load();
        std::thread([m, with_guardian] {
            usleep(500000);
            if (with_guardian) {
                kill(m, SIGKILL);
            } else {
                kill_with_guardian(m);
            }
        }).detach();
    });
    start_tool();
    tool->wait();
    std::string said;
    if (with_guardian) {
        reap_adopted();
        said = tool->errors();
    } else {
        usleep(1600000); // the stall ends
        board->on_open(node, [](int) {});
        tool_pid = 0;
        start_tool();
        stop_after_rows(1);
        said = tool->output();
    }
    // The other request's 400 MHz is never written as the user's own.
    for (const Write& w : board->journal())
        EXPECT_NE(w.bytes, "400000000") << w.path << "\n" << said;
    board->set_other_min_freq(0);
    board->set_other_max_freq(0);
    EXPECT_EQ(board->text(GovernorNode[0]), "performance\n");
    EXPECT_EQ(board->text(MaxFreqNode[0]), "800000000\n");
    EXPECT_EQ(board->text(MinFreqNode[0]), std::string(c.final_min) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledBeforeFloorReadBack, testing::ValuesIn(kFloorKillCases), CaseName());

// A record an earlier version left (version 2, without the bottom's fields)
// after its monitor and guardian were both killed: the board is still
// switched, and the next start puts it back and says so.
TEST_F(OnBoard, EarlierVersionsRecordIsRepairedOrReported)
{
    Config config = fixed_board();
    config.governor = "simple_ondemand";
    config.min_freq = "800000000";
    START_BOARD(config);
    const std::string record = "gpu_utilization_clock_tracing 2\npid 999999\nplatform 0\n"
                               "governor 11 performance\nmax_freq 9 800000000\nmin_freq 9 200000000\n"
                               "set_governor 15 simple_ondemand\nset_max_freq 9 800000000\n"
                               "set_min_freq 9 800000000\nread_governor 15 simple_ondemand\n"
                               "read_max_freq 9 800000000\nread_min_freq 9 800000000\nend\n";
    std::string path = std::string("/run/") + simboard::SharedStateFileName;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    close(fd);
    start_tool();
    stop_after_rows(1);
    EXPECT_EQ(board->text(GovernorNode[0]), "performance\n");
    EXPECT_EQ(board->text(MaxFreqNode[0]), "800000000\n");
    EXPECT_EQ(board->text(MinFreqNode[0]), "200000000\n");
    EXPECT_NE(tool->output().find("earlier run (pid 999999)"), std::string::npos) << tool->output();
}

} // namespace
