// One owner of the GPU settings: a second monitor only watches, a monitor
// killed outright is repaired by the next start, a reader that goes away
// ends the run cleanly, and a /run that cannot hold the state file changes
// nothing of the old behaviour.
#include "board_fixture.h"
#include "stopped_terminal.h"

#include "../common/case_name.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "../common/pinned_record.h"
#include "settings_record.h"

namespace {

PRINT_CASES_BY_NAME

std::string viewer_notice(pid_t owner)
{
    return "Another monitor (pid " + std::to_string(owner) +
           ") holds the GPU settings: this one only watches.\n";
}

std::string repaired_notice(pid_t earlier)
{
    return "Settings left by an earlier run (pid " + std::to_string(earlier) + ") were put back.\n";
}

std::string left_alone_notice(pid_t earlier)
{
    return "Settings left by an earlier run (pid " + std::to_string(earlier) +
           ") were left alone: the board has changed since.\n";
}

const std::string StatePath = std::string("/run/") + simboard::StateFileName;

void plant_state(const std::string& text)
{
    int fd = open(StatePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

class Owners : public OnBoard {
protected:
    // Starts one more monitor on the proven board.
    std::unique_ptr<ToolRun> start_another(size_t read_limit = SIZE_MAX)
    {
        // Never a monitor on anything but this test's board: the test ends
        // here, failed, before any start.
        if (!board->proven_mounted("/sys"))
            throw std::runtime_error("/sys is not the simulated board");
        return std::make_unique<ToolRun>(true, std::vector<std::string>{}, read_limit);
    }

    void stop(ToolRun& run, int sig)
    {
        run.send(sig);
        int status = run.wait();
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    }

    void expect_no_record()
    {
        std::optional<std::string> state = board->state_text();
        EXPECT_TRUE(!state || state->empty()) << *state;
    }
};

// ---- A second monitor only watches ----

struct OrderCase {
    const char* name;
    bool owner_stops_first;
    int owner_signal;
    int viewer_signal;
};

const OrderCase kOrderCases[] = {
    {"owner_first_sigint_sigint", true, SIGINT, SIGINT},
    {"owner_first_sigterm_sighup", true, SIGTERM, SIGHUP},
    {"viewer_first_sighup_sigterm", false, SIGHUP, SIGTERM},
    {"viewer_first_sigint_sighup", false, SIGINT, SIGHUP},
};

class TwoMonitors : public Owners, public testing::WithParamInterface<OrderCase> {};

TEST_P(TwoMonitors, OnlyTheOwnerWritesAndTheBoardEndsAsItBegan)
{
    START_BOARD();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    auto viewer = start_another();
    ASSERT_TRUE(viewer->wait_for_rows(2)) << testing::PrintToString(viewer->output());
    EXPECT_EQ(viewer->output().substr(0, viewer_notice(tool->pid()).size() + Header.size()),
              viewer_notice(tool->pid()) + Header);

    const OrderCase c = GetParam();
    ToolRun& first = c.owner_stops_first ? *tool : *viewer;
    ToolRun& second = c.owner_stops_first ? *viewer : *tool;
    stop(first, c.owner_stops_first ? c.owner_signal : c.viewer_signal);
    // The other goes on sampling until it is stopped in turn.
    size_t rows = count_rows(second.output());
    ASSERT_TRUE(second.wait_for_rows(rows + 2));
    stop(second, c.owner_stops_first ? c.viewer_signal : c.owner_signal);

    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_EQ(viewer->output().back(), '\n');
    expect_no_record();
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoMonitors, testing::ValuesIn(kOrderCases), CaseName());

// A viewer's notice is written during start-up, while the shutdown signals
// are held; on a terminal stopped with Ctrl-S that write must not keep
// SIGTERM out.
TEST_F(Owners, ViewerOnAStoppedTerminalStillStops)
{
    START_BOARD();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    StoppedTerminal terminal;
    ASSERT_TRUE(terminal.stopped());
    if (!board->proven_mounted("/sys"))
        throw std::runtime_error("/sys is not the simulated board");
    ToolRun viewer(true, {"sh", "-c", "exec \"$@\" >" + terminal.path(), "sh"});
    // Past its wait for the owner's record, into its first writes.
    EXPECT_TRUE(eventually(10, [&] { return blocked_in(viewer.pid()) == std::to_string(SYS_write); }))
        << "the viewer never blocked on the terminal: " << blocked_in(viewer.pid());
    viewer.send(SIGTERM);
    EXPECT_TRUE(exited_with(viewer.wait(), 0)) << "the viewer did not stop";
    stop(*tool, SIGINT);
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
}

TEST_F(Owners, ViewerShowsTheOwnersReference)
{
    // A capped upper limit: the owner pins it to the top, but both monitors
    // measure against the cap it saved.
    Config config = fixed_board();
    config.max_freq = "600000000";
    START_BOARD(config);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    auto viewer = start_another();
    ASSERT_TRUE(viewer->wait_for_rows(2));
    const std::string row = "\r      37.50% |    20.00% |    800 MHz |     4 |       10 | 0xf   ";
    EXPECT_EQ(last_row(viewer->output()), row);
    EXPECT_EQ(last_row(tool->output()), row);
    std::string out = viewer->output();
    EXPECT_EQ(out.substr(0, viewer_notice(tool->pid()).size() + Header.size() + row.size()),
              viewer_notice(tool->pid()) + Header + row);
    stop(*viewer, SIGINT);
    stop(*tool, SIGINT);
    EXPECT_EQ(board->policy_state(), before);
}

struct ArrivalCase {
    const char* name;
    // How long the owner stays stopped before its record; 0: until the
    // viewer has given up waiting for it.
    useconds_t owner_held;
    bool sees_record;
};

const ArrivalCase kArrivalCases[] = {
    {"owner_records_within_the_wait", 300000, true},
    {"owner_stuck_past_the_wait", 0, false},
};

class ViewerArrival : public Owners, public testing::WithParamInterface<ArrivalCase> {};

// The owner is stopped between its lock and its record (when it opens the
// frequency list), and the viewer arrives then.
TEST_P(ViewerArrival, WaitsBrieflyForTheRecord)
{
    Config config = fixed_board();
    config.max_freq = "600000000";
    START_BOARD(config);
    signal_on_open(AvailFreqNode[0], 1, SIGSTOP);
    start_tool();
    for (int i = 0; i < 5000 && !signalled_at_open; ++i)
        usleep(1000);
    ASSERT_TRUE(signalled_at_open);
    usleep(50000);
    auto viewer = start_another();
    std::string notice = GetParam().sees_record
                             ? viewer_notice(tool->pid())
                             : "Another monitor holds the GPU settings: this one only watches.\n";
    if (GetParam().owner_held) {
        usleep(GetParam().owner_held);
    } else {
        // The viewer's word comes out once it has given up waiting: the
        // owner stays stopped until then, however slowly the viewer started.
        EXPECT_TRUE(viewer->wait_for([&](const std::string& out) { return out.size() >= notice.size(); }))
            << testing::PrintToString(viewer->output());
    }
    kill(tool->pid(), SIGCONT);
    ASSERT_TRUE(viewer->wait_for_rows(1)) << testing::PrintToString(viewer->output());
    ASSERT_TRUE(tool->wait_for_rows(1));
    EXPECT_EQ(viewer->output().substr(0, notice.size() + Header.size()), notice + Header);
    // Without the owner's record there is no reference: the normalised
    // figure is the instant one. (Rows from before the owner's switch show
    // the capped frequency.)
    const std::string row = GetParam().sees_record
                                ? "\r      37.50% |    20.00% |    800 MHz |     4 |       10 | 0xf   "
                                : "\r      37.50% |    37.50% |    800 MHz |     4 |       10 | 0xf   ";
    EXPECT_TRUE(viewer->wait_for([&row](const std::string& out) { return last_row(out) == row; }))
        << testing::PrintToString(last_row(viewer->output()));
    stop(*viewer, SIGTERM);
    stop(*tool, SIGTERM);
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_EQ(board->journal(), concat(switch_writes(), {{GovernorNode[0], "performance", 11},
                                                         {MaxFreqNode[0], "600000000", 9},
                                                         {MinFreqNode[0], "200000000", 9}}));
}

INSTANTIATE_TEST_SUITE_P(Timing, ViewerArrival, testing::ValuesIn(kArrivalCases), CaseName());

// ---- A killed owner is repaired by the next start ----

struct KillCase {
    const char* name;
    const char* path; // killed while opening this node; null: killed in the loop
    int nth_open;
    size_t writes_before; // how many of the switch's writes were made
};

const KillCase kKillCases[] = {
    {"during_snapshot", GovernorNode[0], 1, 0},
    {"before_switch", AvailFreqNode[0], 1, 0},
    {"after_governor", MinFreqNode[0], 2, 1},
    {"after_lower_limit_at_bottom", MaxFreqNode[0], 2, 2},
    {"after_upper_limit", MinFreqNode[0], 3, 3},
    {"in_loop", nullptr, 0, 4},
};

class KilledOwner : public Owners, public testing::WithParamInterface<KillCase> {};

TEST_P(KilledOwner, NextStartPutsTheBoardBack)
{
    START_BOARD();
    const KillCase c = GetParam();
    // The monitor and its guardian together: only the next start is left
    // to put the board back.
    if (c.path) {
        std::atomic<pid_t>* pid = &tool_pid;
        board->on_open(c.path, [pid, c](int count) {
            for (int i = 0; i < 2000 && pid->load() == 0; ++i)
                usleep(1000);
            if (count == c.nth_open)
                kill_with_guardian(pid->load());
        });
    }
    start_tool();
    pid_t killed = tool->pid();
    if (!c.path) {
        ASSERT_TRUE(tool->wait_for_rows(2));
        kill_with_guardian(killed);
    }
    int status = tool->wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<Write> left = board->journal();
    std::vector<Write> switched = switch_writes();
    ASSERT_EQ(left, std::vector<Write>(switched.begin(), switched.begin() + c.writes_before));
    if (c.path)
        board->on_open(c.path, nullptr);

    tool.reset();
    start_tool();
    stop_after_rows(2);
    // The record is written just before the first write: a run killed
    // earlier left nothing to repair.
    bool recorded = c.writes_before > 0;
    std::string notice = recorded ? repaired_notice(killed) : "";
    EXPECT_EQ(tool->output().substr(0, notice.size() + Header.size()), notice + Header);
    std::vector<Write> expected = left;
    if (recorded)
        expected = concat(expected, repair_writes(c.writes_before));
    expected = concat(concat(expected, switch_writes()), restore_writes());
    EXPECT_EQ(board->journal(), expected);
    EXPECT_EQ(board->policy_state(), before);
    expect_no_record();
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledOwner, testing::ValuesIn(kKillCases), CaseName());

TEST_F(Owners, RepairOnALegacyKernelPutsTheCapBack)
{
    Config config = fixed_board();
    config.rule = simboard::LimitRule::Legacy;
    config.max_freq = "600000000";
    START_BOARD(config);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    pid_t killed = tool->pid();
    kill_with_guardian(killed);
    tool->wait();
    size_t writes = board->journal().size();

    tool.reset();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    std::string notice = repaired_notice(killed);
    EXPECT_EQ(tool->output().substr(0, notice.size() + Header.size()), notice + Header);
    // The cap is refused while the pinned lower limit stands above it, and
    // taken once the lower limit is back down, as in the normal restore.
    std::vector<Write> journal = board->journal();
    ASSERT_GE(journal.size(), writes + 4);
    EXPECT_EQ(std::vector<Write>(journal.begin() + static_cast<long>(writes),
                                 journal.begin() + static_cast<long>(writes) + 4),
              (std::vector<Write>{{GovernorNode[0], "performance", 11},
                                  {MaxFreqNode[0], "600000000", -EINVAL},
                                  {MinFreqNode[0], "200000000", 9},
                                  {MaxFreqNode[0], "600000000", 9}}));
    stop_after_rows(1);
    EXPECT_EQ(board->policy_state(), before);
}

// ---- ... unless somebody changed the board since ----

class ChangedSince : public Owners, public testing::WithParamInterface<ChangedCase> {};

TEST_P(ChangedSince, RepairWritesNothing)
{
    START_BOARD();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    pid_t killed = tool->pid();
    kill_with_guardian(killed);
    tool->wait();
    write_setting(GetParam().path, GetParam().text);
    auto changed = board->policy_state();
    size_t writes = board->journal().size();

    tool.reset();
    start_tool();
    stop_after_rows(2);
    std::string notice = left_alone_notice(killed);
    EXPECT_EQ(tool->output().substr(0, notice.size() + Header.size()), notice + Header);
    // The new run found the board as the operator left it, and that is
    // what it put back: nothing of the dead owner's snapshot.
    EXPECT_EQ(board->policy_state(), changed);
    std::vector<Write> journal = board->journal();
    for (const Write& w : std::vector<Write>(journal.begin() + static_cast<long>(writes), journal.end()))
        EXPECT_NE(w.bytes, w.path == GovernorNode[0] ? "performance" : "200000000") << w.path;
    expect_no_record();
}

INSTANTIATE_TEST_SUITE_P(Settings, ChangedSince, testing::ValuesIn(kSettingChanges), CaseName());

// A record that is not exactly a record is no record: never a write, never
// a line, even where the board looks pinned.
struct PlantedCase {
    const char* name;
    std::string (*text)(const std::string& valid);
    const char* notice; // "left_alone" for one that is a record, but not this board's
};

const PlantedCase kPlantedCases[] = {
    {"cut_short", [](const std::string& v) { return v.substr(0, v.size() - 5); }, ""},
    {"leading_zero_pid",
     [](const std::string& v) { return "gpu_utilization_clock_tracing 3\npid 0" + v.substr(36); }, ""},
    {"garbage", [](const std::string&) { return std::string(600, 'x'); }, ""},
    // Another device's record in this device's own file: none a monitor
    // writes there.
    {"other_platform",
     [](const std::string& v) {
         std::string t = v;
         t[t.find("platform 0") + 9] = '1';
         return t;
     },
     ""},
};

class PlantedRecord : public Owners, public testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedRecord, NeverLeadsToAWrite)
{
    START_BOARD();
    write_setting(GovernorNode[0], "simple_ondemand");
    write_setting(MinFreqNode[0], "800000000");
    auto pinned = board->policy_state();
    SettingsRecord r = pinned_record(99999);
    char buf[RecordCapacity];
    std::string valid(buf, format_record(r, buf));
    ASSERT_EQ(valid.substr(0, 36), "gpu_utilization_clock_tracing 3\npid ");
    plant_state(GetParam().text(valid));
    size_t writes = board->journal().size();

    start_tool();
    stop_after_rows(1);
    std::string notice = *GetParam().notice ? left_alone_notice(99999) : "";
    EXPECT_EQ(tool->output().substr(0, notice.size() + Header.size()), notice + Header);
    // No switch from simple_ondemand, so no write at all.
    EXPECT_EQ(board->journal().size(), writes);
    EXPECT_EQ(board->policy_state(), pinned);
    expect_no_record();
}

INSTANTIATE_TEST_SUITE_P(Texts, PlantedRecord, testing::ValuesIn(kPlantedCases), CaseName());

// ---- A reader that goes away ----

struct ReaderCase {
    const char* name;
    bool capture;
    size_t rows_read; // the reader leaves after the header and this many rows
};

const ReaderCase kReaderCases[] = {
    {"gone_before_the_first_row", false, 0},
    {"gone_after_three_rows", true, 3},
};

class VanishedReader : public Owners, public testing::WithParamInterface<ReaderCase> {};

TEST_P(VanishedReader, RestoresAndEndsAsSigpipeWould)
{
    START_BOARD();
    ASSERT_TRUE(board->proven_mounted("/sys"));
    tool = std::make_unique<ToolRun>(GetParam().capture, std::vector<std::string>{},
                                     Header.size() + GetParam().rows_read * FixedRow.size());
    int status = tool->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
    expect_no_record();
}

INSTANTIATE_TEST_SUITE_P(Readers, VanishedReader, testing::ValuesIn(kReaderCases), CaseName());

// ---- A /run that cannot hold the state file ----

struct UnusableRunCase {
    const char* name;
    simboard::RunDir run;
    bool link; // the state file's path is a symbolic link
};

const UnusableRunCase kUnusableRunCases[] = {
    {"read_only", simboard::RunDir::ReadOnly, false},
    {"state_path_is_a_link", simboard::RunDir::Writable, true},
};

class UnusableRun : public Owners, public testing::WithParamInterface<UnusableRunCase> {};

TEST_P(UnusableRun, BehavesAsWithoutOwnership)
{
    Config config = fixed_board();
    config.run = GetParam().run;
    START_BOARD(config);
    if (GetParam().link) {
        ASSERT_EQ(symlink("/run/elsewhere", StatePath.c_str()), 0);
    }
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    // No lock to take: a second monitor changes the board as the first did.
    stop_after_rows(2);
    EXPECT_EQ(tool->output().substr(0, Header.size()), Header);
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_NE(access("/run/elsewhere", F_OK), 0) << "the link was followed";
}

INSTANTIATE_TEST_SUITE_P(Runs, UnusableRun, testing::ValuesIn(kUnusableRunCases), CaseName());

// ---- Stress: monitors started and ended at random ----

// Boards of the stress run: uncapped, capped, and a table not in whole kHz.
Config stress_board(unsigned pick)
{
    Config config = fixed_board();
    switch (pick % 4) {
    case 1:
        config.max_freq = "600000000";
        break;
    case 2:
        config.max_freq = "600000000";
        config.min_freq = "400000000";
        break;
    case 3:
        config.available_frequencies = {124999998, 249999996, 399999994, 799999987};
        config.max_freq = "799999987";
        config.min_freq = "124999998";
        break;
    }
    return config;
}

TEST_F(Owners, MonitorsStartedAndEndedAtRandomLoseNothing)
{
    const int runs = env_int("OWNER_STRESS_RUNS", 30);
    const unsigned seed = static_cast<unsigned>(env_int("STRESS_SEED", 20261216));
    std::mt19937 rng(seed);
    const int endings[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
    const char* const* policy_nodes[] = {GovernorNode, MaxFreqNode, MinFreqNode};
    int monitors = 0, signalled = 0, killed = 0, killed_in_restore = 0, viewers = 0, repairs = 0,
        left_alone = 0, capped = 0, not_khz = 0, killed_with_guardian = 0, guardians_killed = 0,
        guardian_repairs = 0;
    for (int run = 0; run < runs; ++run) {
        tool.reset();
        board.reset();
        unsigned pick = rng() % 4;
        capped += pick == 1 || pick == 2;
        not_khz += pick == 3;
        START_BOARD(stress_board(pick));
        std::vector<std::unique_ptr<ToolRun>> running;
        std::vector<int> ending;
        int count = 2 + static_cast<int>(rng() % 3);
        for (int i = 0; i < count; ++i) {
            running.push_back(start_another());
            ending.push_back(endings[rng() % 4]);
            usleep(rng() % 250000);
        }
        // End them in a random order, each at a random moment: in start-up,
        // in the first ticks, or deep in the loop; an owner sometimes in the
        // middle of its restore.
        std::vector<size_t> order(running.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<bool> hit(running.size(), false);
        for (size_t i : order) {
            usleep(rng() % 200000);
            // Every other owner that was to end by a shutdown signal is
            // killed with its guardian in the middle of its restore instead.
            std::string out = running[i]->output();
            bool owner = count_rows(out) > 0 && out.rfind("Another monitor", 0) != 0;
            if (ending[i] == SIGKILL || !owner || rng() % 2 != 0) {
                // A kill takes the guardian too every other time, leaving the
                // repair to a later start; a signal finds the guardian
                // killed first one time in four, leaving the monitor alone.
                unsigned fate = rng() % 4;
                if (ending[i] == SIGKILL && fate % 2 == 0) {
                    kill_with_guardian(running[i]->pid());
                    ++killed_with_guardian;
                    continue;
                }
                if (ending[i] != SIGKILL && fate == 0) {
                    for (pid_t guardian : children_of(running[i]->pid())) {
                        kill(guardian, SIGKILL);
                        ++guardians_killed;
                    }
                }
                running[i]->send(ending[i]);
                continue;
            }
            // Only the owner opens a policy node now.
            // Killed as it opens the governor, the upper or the lower limit.
            const char* node = policy_nodes[rng() % 3][0];
            auto fired = std::make_shared<std::atomic<bool>>(false);
            pid_t target = running[i]->pid();
            board->on_open(node, [=](int) {
                if (!fired->exchange(true))
                    kill_with_guardian(target);
            });
            running[i]->send(SIGTERM);
            running[i]->wait(20);
            board->on_open(node, nullptr);
            hit[i] = *fired;
        }
        std::string outputs;
        for (size_t i = 0; i < running.size(); ++i) {
            int status = running[i]->wait(20);
            std::string out = running[i]->output();
            outputs += out;
            ++monitors;
            // The guardian of a monitor killed alone says what it did.
            std::string err = running[i]->errors();
            guardian_repairs += err.find("were put back") != std::string::npos;
            left_alone += err.find("were left alone") != std::string::npos;
            viewers += out.rfind("Another monitor", 0) == 0;
            if (ending[i] == SIGKILL || hit[i]) {
                ++(hit[i] ? killed_in_restore : killed);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                    << "run " << run << ": " << status;
            } else {
                ++signalled;
                // A signal that lands before the monitor has even begun (an
                // emulator still loading it) ends it by the signal's default
                // action, with nothing said and nothing written.
                bool before_start = out.empty() && WIFSIGNALED(status) && WTERMSIG(status) == ending[i];
                EXPECT_TRUE(exited_with(status, 0) || before_start)
                    << "run " << run << ": status " << status << ", output " << testing::PrintToString(out)
                    << ", errors " << testing::PrintToString(running[i]->errors());
            }
        }
        // The guardians of monitors killed alone finish their repairs
        // first: one still at it holds the lock, and would make the fresh
        // start a viewer that puts nothing back.
        EXPECT_TRUE(eventually(10, adopted_guardians_ended))
            << "run " << run << ": a guardian is still there";
        // A fresh start puts back whatever a killed owner left.
        tool.reset();
        start_tool();
        stop_after_rows(1);
        outputs += tool->output();
        for (size_t at = 0; (at = outputs.find("were put back", at)) != std::string::npos; ++at)
            ++repairs;
        for (size_t at = 0; (at = outputs.find("were left alone", at)) != std::string::npos; ++at)
            ++left_alone;
        EXPECT_EQ(board->policy_state(), before) << "run " << run << " (seed " << seed << ")";
        expect_no_record();
        // No two processes ever hold the settings at once: each process's
        // writes (switch to restore, or a repair) are one stretch of the
        // journal that no other process writes into.
        std::vector<int> writers = board->writers();
        std::set<int> done;
        for (size_t k = 1; k < writers.size(); ++k) {
            if (writers[k] == writers[k - 1])
                continue;
            done.insert(writers[k - 1]);
            EXPECT_EQ(done.count(writers[k]), 0u)
                << "run " << run << " (seed " << seed << "): process " << writers[k]
                << " wrote again at write " << k << " after another had written";
        }
        if (HasFailure())
            break;
    }
    // Nobody but the monitors touched the board: no repair may be refused.
    EXPECT_EQ(left_alone, 0);
    printf("ownership stress: %d runs (%d capped, %d not in whole kHz), %d monitors (%d ended by a signal, "
           "%d of them after their guardian was killed; %d killed, %d of them with their guardian; "
           "%d killed with their guardian in their restore; %d viewers); "
           "%d repairs by a guardian, %d at a later start, %d refused; every board ended as it began, "
           "no process wrote into another's stretch\n",
           runs, capped, not_khz, monitors, signalled, guardians_killed, killed, killed_with_guardian,
           killed_in_restore, viewers, guardian_repairs, repairs, left_alone);
}

} // namespace
