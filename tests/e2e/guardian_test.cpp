// A monitor that switched the board has a guardian: a second process that
// puts the settings back the moment the monitor dies without restoring them,
// and does nothing at all when the monitor ends cleanly.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>

#include "guardian.h"

namespace {

PRINT_CASES_BY_NAME

std::string guardian_notice(pid_t monitor, bool put_back)
{
    return "Settings of monitor " + std::to_string(monitor) + ", which ended without restoring them, " +
           (put_back ? "were put back.\n" : "were left alone: the board has changed since.\n");
}

// The run's standard error without what an emulator says of a signal that
// ended its guest ("qemu: uncaught target signal ..."): the tool's and its
// guardian's lines only.
std::string own_errors(ToolRun& run)
{
    std::istringstream in(run.errors());
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("qemu: ", 0) != 0)
            kept += line + "\n";
    return kept;
}

// The one guardian of a running monitor; -1 when there is not exactly one.
pid_t guardian_of(pid_t monitor)
{
    std::vector<pid_t> children = children_of(monitor);
    return children.size() == 1 ? children[0] : -1;
}

class Guardians : public OnBoard {
protected:
    void SetUp() override
    {
        // A monitor ended by SIGQUIT, SIGABRT or SIGSEGV dumps no core
        // (nor does an emulator on its behalf) into the build tree.
        rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }

    std::unique_ptr<ToolRun> start_run(size_t read_limit = SIZE_MAX, bool own_group = false,
                                       const std::vector<std::string>& args = {})
    {
        // Never a monitor on anything but this test's board.
        if (!board->proven_mounted("/sys"))
            throw std::runtime_error("/sys is not the simulated board");
        return std::make_unique<ToolRun>(true, std::vector<std::string>{}, read_limit, args, own_group);
    }

    // The monitor's guardian, once it has its first rows.
    pid_t running_guardian(ToolRun& run)
    {
        if (!run.wait_for_rows(2))
            return -1;
        pid_t guardian = -1;
        eventually(10, [&] { return (guardian = guardian_of(run.pid())) > 0; });
        return guardian;
    }

    // The guardian empties the record after its last write to the board, so
    // a board seen restored may still show the record for a moment.
    void expect_no_record()
    {
        std::optional<std::string> state;
        bool gone = eventually(5, [&] {
            state = board->state_text();
            return !state || state->empty();
        });
        EXPECT_TRUE(gone) << *state;
    }

    std::atomic<pid_t> guardian_seen{-1};
};

// ---- A monitor that dies without restoring ----

struct DeathCase {
    const char* name;
    int sig;
    const char* path; // killed while opening this node; null: in the loop
    int nth_open;
    size_t writes_before; // how many of the switch's writes were made
};

const DeathCase kDeathCases[] = {
    {"kill_after_governor", SIGKILL, MinFreqNode[0], 2, 1},
    {"kill_after_lower_limit_at_bottom", SIGKILL, MaxFreqNode[0], 2, 2},
    {"kill_after_upper_limit", SIGKILL, MinFreqNode[0], 3, 3},
    {"kill_in_loop", SIGKILL, nullptr, 0, 4},
    {"sigquit_in_loop", SIGQUIT, nullptr, 0, 4},
    {"sigusr1_in_loop", SIGUSR1, nullptr, 0, 4},
    {"sigabrt_in_loop", SIGABRT, nullptr, 0, 4},
    {"sigsegv_in_loop", SIGSEGV, nullptr, 0, 4},
};

class MonitorDeath : public Guardians, public testing::WithParamInterface<DeathCase> {};

TEST_P(MonitorDeath, GuardianPutsTheBoardBackAtOnce)
{
    START_BOARD();
    const DeathCase c = GetParam();
    if (c.path) {
        std::atomic<pid_t>* monitor = &tool_pid;
        std::atomic<pid_t>* seen = &guardian_seen;
        board->on_open(c.path, [monitor, seen, c](int count) {
            for (int i = 0; i < 2000 && monitor->load() == 0; ++i)
                usleep(1000);
            if (count == c.nth_open) {
                *seen = guardian_of(monitor->load());
                kill(monitor->load(), c.sig);
            }
        });
    }
    start_tool();
    pid_t monitor = tool->pid();
    if (!c.path) {
        guardian_seen = running_guardian(*tool);
        tool->send(c.sig);
    }
    int status = tool->wait();
    bool sanitizer_report = false;
#ifdef SANITIZED_BUILD
    // The sanitizer's own handler takes SIGSEGV: it reports and exits,
    // still without a restore.
    sanitizer_report = c.sig == SIGSEGV && WIFEXITED(status) && WEXITSTATUS(status) != 0;
#endif
    ASSERT_TRUE(sanitizer_report || (WIFSIGNALED(status) && WTERMSIG(status) == c.sig))
        << "status " << status;
    pid_t guardian = guardian_seen;
    ASSERT_GT(guardian, 0) << "no guardian when the monitor died";

    EXPECT_TRUE(eventually(10, [&] { return ended(guardian); })) << "the guardian is still there";
    EXPECT_TRUE(eventually(10, [&] { return board->policy_state() == before; }));
    std::string errors = own_errors(*tool);
    std::string notice = guardian_notice(monitor, true);
    if (sanitizer_report)
        EXPECT_EQ(errors.substr(errors.size() - std::min(errors.size(), notice.size())), notice) << errors;
    else
        EXPECT_EQ(errors, notice);
    expect_no_record();
    std::vector<Write> switched = switch_writes();
    EXPECT_EQ(
        board->journal(),
        concat(std::vector<Write>(switched.begin(), switched.begin() + static_cast<long>(c.writes_before)),
               repair_writes(c.writes_before)));
    // The switch is the monitor's; the restore is the guardian's alone.
    std::vector<int> expected_writers(c.writes_before, monitor);
    expected_writers.resize(c.writes_before + repair_writes(c.writes_before).size(), guardian);
    EXPECT_EQ(board->writers(), expected_writers);
}

INSTANTIATE_TEST_SUITE_P(Deaths, MonitorDeath, testing::ValuesIn(kDeathCases), CaseName());

class ChangedBeforeTheDeath : public Guardians, public testing::WithParamInterface<ChangedCase> {};

TEST_P(ChangedBeforeTheDeath, GuardianWritesNothingAndSaysSo)
{
    START_BOARD();
    start_tool();
    pid_t guardian = running_guardian(*tool);
    ASSERT_GT(guardian, 0);
    write_setting(GetParam().path, GetParam().text);
    auto changed = board->policy_state();
    size_t writes = board->journal().size();
    tool->send(SIGKILL);
    tool->wait();

    EXPECT_TRUE(eventually(10, [&] { return ended(guardian); }));
    EXPECT_EQ(tool->errors(), guardian_notice(tool->pid(), false));
    EXPECT_EQ(board->journal().size(), writes);
    EXPECT_EQ(board->policy_state(), changed);
    expect_no_record();
}

INSTANTIATE_TEST_SUITE_P(Settings, ChangedBeforeTheDeath, testing::ValuesIn(kSettingChanges), CaseName());

TEST_F(Guardians, WithoutAUsableStateFileStillPutsTheBoardBack)
{
    Config config = fixed_board();
    config.run = simboard::RunDir::ReadOnly;
    START_BOARD(config);
    start_tool();
    pid_t guardian = running_guardian(*tool);
    ASSERT_GT(guardian, 0);
    tool->send(SIGKILL);
    tool->wait();
    EXPECT_TRUE(eventually(10, [&] { return ended(guardian); }));
    EXPECT_TRUE(eventually(10, [&] { return board->policy_state() == before; }));
    EXPECT_EQ(tool->errors(), guardian_notice(tool->pid(), true));
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
}

// The guardian holds the lock until its repair is done: a monitor started
// meanwhile writes nothing until then, and then owns a board put back.
TEST_F(Guardians, NoOtherMonitorWritesUntilTheGuardianIsDone)
{
    START_BOARD();
    start_tool();
    pid_t guardian = running_guardian(*tool);
    ASSERT_GT(guardian, 0);
    // Held before it can see its monitor go.
    kill(guardian, SIGSTOP);
    tool->send(SIGKILL);
    tool->wait();
    auto next = start_run();
    usleep(300000);
    EXPECT_EQ(board->journal(), switch_writes()) << "a write while the guardian held the settings";
    kill(guardian, SIGCONT);
    ASSERT_TRUE(next->wait_for_rows(2)) << testing::PrintToString(next->output());
    // The lock goes before the guardian's word and its exit: the next
    // monitor's rows can come first.
    EXPECT_TRUE(eventually(10, [&] { return ended(guardian); }));
    EXPECT_EQ(next->output().substr(0, Header.size()), Header) << "the next monitor did not own the settings";
    next->send(SIGINT);
    EXPECT_TRUE(exited_with(next->wait(), 0));
    EXPECT_EQ(board->journal(),
              concat(concat(switch_writes(), restore_writes()), concat(switch_writes(), restore_writes())));
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_EQ(own_errors(*tool), guardian_notice(tool->pid(), true));
    expect_no_record();
}

// Boards where a limit reads back as other than the text written: the
// guardian accepts what the kernel shows, as the next start would.
struct HardBoardCase {
    const char* name;
    simboard::LimitRule rule;
    simboard::RunDir run;
    bool unreadable_list; // the switch writes 0, read back as the table's bounds
    std::vector<uint32_t> table;
};

const HardBoardCase kHardBoardCases[] = {
    {"unreadable_list", simboard::LimitRule::Modern, simboard::RunDir::Writable, true, {}},
    {"unreadable_list_no_state_file", simboard::LimitRule::Modern, simboard::RunDir::ReadOnly, true, {}},
    {"table_not_in_whole_khz",
     simboard::LimitRule::Modern,
     simboard::RunDir::Writable,
     false,
     {124999998, 249999996, 399999994, 799999987}},
    {"table_not_in_whole_khz_no_state_file",
     simboard::LimitRule::Modern,
     simboard::RunDir::ReadOnly,
     false,
     {124999998, 249999996, 399999994, 799999987}},
    {"legacy_capped", simboard::LimitRule::Legacy, simboard::RunDir::Writable, false, {}},
};

class HardBoard : public Guardians, public testing::WithParamInterface<HardBoardCase> {};

TEST_P(HardBoard, GuardianPutsTheBoardBack)
{
    const HardBoardCase c = GetParam();
    Config config = fixed_board();
    config.rule = c.rule;
    config.run = c.run;
    if (!c.table.empty()) {
        config.available_frequencies = c.table;
        config.max_freq = std::to_string(c.table[2]);
        config.min_freq = std::to_string(c.table[0]);
    } else {
        config.max_freq = "600000000";
    }
    START_BOARD(config);
    if (c.unreadable_list)
        board->set_fault(AvailFreqNode[0], Fault::ReadError);
    start_tool();
    pid_t guardian = running_guardian(*tool);
    ASSERT_GT(guardian, 0);
    ASSERT_NE(board->policy_state(), before) << "no switch was made";
    tool->send(SIGKILL);
    tool->wait();
    EXPECT_TRUE(eventually(10, [&] { return ended(guardian); }));
    EXPECT_EQ(own_errors(*tool), guardian_notice(tool->pid(), true));
    EXPECT_EQ(board->policy_state(), before);
    expect_no_record();
}

INSTANTIATE_TEST_SUITE_P(Boards, HardBoard, testing::ValuesIn(kHardBoardCases), CaseName());

// ---- A monitor that ends cleanly: the guardian does nothing ----

enum class Way { Signal, GroupSignal, ReaderGone, CountReached };

struct CleanCase {
    const char* name;
    Way way;
    int sig;
};

const CleanCase kCleanCases[] = {
    {"sigint", Way::Signal, SIGINT},
    {"sigterm", Way::Signal, SIGTERM},
    {"sighup", Way::Signal, SIGHUP},
    {"vanished_reader", Way::ReaderGone, 0},
    {"count_reached", Way::CountReached, 0},
    // As a terminal sends them: Ctrl-C, and a hang-up when it closes.
    {"ctrl_c_to_the_group", Way::GroupSignal, SIGINT},
    {"sighup_to_the_group", Way::GroupSignal, SIGHUP},
};

class CleanEnd : public Guardians, public testing::WithParamInterface<CleanCase> {};

TEST_P(CleanEnd, GuardianWritesNothingSaysNothingAndEndsWithTheMonitor)
{
    START_BOARD();
    const CleanCase c = GetParam();
    // The reader leaves after ten rows, the count ends after fifteen: time
    // enough to see the guardian first.
    tool = start_run(
        c.way == Way::ReaderGone ? Header.size() + 10 * FixedRow.size() : SIZE_MAX, c.way == Way::GroupSignal,
        c.way == Way::CountReached ? std::vector<std::string>{"--count", "15"} : std::vector<std::string>{});
    pid_t guardian = running_guardian(*tool);
    ASSERT_GT(guardian, 0);
    if (c.way == Way::Signal || c.way == Way::GroupSignal)
        kill(c.way == Way::GroupSignal ? -tool->pid() : tool->pid(), c.sig);
    int status = tool->wait();
    if (c.way == Way::ReaderGone)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    else
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    // The monitor waited for it: gone by the time the monitor is.
    EXPECT_TRUE(ended(guardian));
    EXPECT_EQ(tool->errors(), "");
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
    expect_no_record();
}

INSTANTIATE_TEST_SUITE_P(Ways, CleanEnd, testing::ValuesIn(kCleanCases), CaseName());

TEST_F(Guardians, IgnoresTheShutdownSignalsAndNeverWritesWhileTheMonitorLives)
{
    START_BOARD();
    start_tool();
    pid_t guardian = running_guardian(*tool);
    ASSERT_GT(guardian, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        kill(guardian, sig);
    size_t rows = count_rows(tool->output());
    ASSERT_TRUE(tool->wait_for_rows(rows + 3));
    EXPECT_FALSE(ended(guardian));
    EXPECT_EQ(board->journal(), switch_writes());
    stop_after_rows(1);
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(tool->errors(), "");
}

TEST_F(Guardians, AMonitorWhoseGuardianWasKilledStillRestores)
{
    START_BOARD();
    start_tool();
    pid_t guardian = running_guardian(*tool);
    ASSERT_GT(guardian, 0);
    kill(guardian, SIGKILL);
    ASSERT_TRUE(eventually(5, [&] { return children_of(tool->pid()).empty() || ended(guardian); }));
    size_t rows = count_rows(tool->output());
    ASSERT_TRUE(tool->wait_for_rows(rows + 2));
    stop_after_rows(1, SIGTERM);
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_EQ(tool->errors(), "");
    expect_no_record();
}

// The guardian's standard error is a pipe that is full and never read: its
// line must keep neither the lock nor the guardian itself.
TEST_F(Guardians, AStandardErrorNobodyReadsHoldsNothing)
{
    START_BOARD();
    char dir[] = "/tmp/guardian-stderr-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading, never read, and filled to the brim.
    int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    char block[4096] = {};
    while (write(held, block, sizeof block) > 0) {
    }
    ASSERT_TRUE(board->proven_mounted("/sys"));
    auto owner =
        std::make_unique<ToolRun>(true, std::vector<std::string>{"sh", "-c", "exec \"$@\" 2>" + fifo, "sh"});
    pid_t guardian = running_guardian(*owner);
    ASSERT_GT(guardian, 0);
    owner->send(SIGKILL);
    owner->wait();
    EXPECT_TRUE(eventually(5, [&] { return board->policy_state() == before; }));
    expect_no_record();

    // The next monitor owns the settings at once: no notice, its own switch.
    auto next = start_run(SIZE_MAX, false, {"-n", "3", "-i", "20"});
    EXPECT_TRUE(exited_with(next->wait(), 0));
    EXPECT_EQ(next->output().substr(0, Header.size()), Header);
    std::vector<Write> journal = board->journal();
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(std::vector<Write>(journal.end() - 3, journal.end()), restore_writes());
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_TRUE(eventually(5, [&] { return ended(guardian); })) << "the guardian lingers";
    close(held);
    unlink(fifo.c_str());
    rmdir(dir);
}

// Started with standard error closed: the guardian's line must not land in
// whatever the monitor opened next (its trace, here).
TEST_F(Guardians, AClosedStandardErrorLendsItsNumberToNothing)
{
    START_BOARD();
    char dir[] = "/tmp/guardian-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string trace = std::string(dir) + "/trace.csv";
    ASSERT_TRUE(board->proven_mounted("/sys"));
    auto run = std::make_unique<ToolRun>(true, std::vector<std::string>{"sh", "-c", "exec \"$@\" 2>&-", "sh"},
                                         SIZE_MAX, std::vector<std::string>{"-o", trace});
    pid_t guardian = running_guardian(*run);
    ASSERT_GT(guardian, 0);
    run->send(SIGKILL);
    run->wait();
    EXPECT_TRUE(eventually(5, [&] { return ended(guardian); }));
    EXPECT_EQ(board->policy_state(), before);
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.find("Settings of monitor"), std::string::npos) << line;
    unlink(trace.c_str());
    rmdir(dir);
}

// What the guardian holds: its name, a session of its own, and only
// standard error, the state file and its pipe.
TEST_F(Guardians, KeepsOnlyWhatItNeeds)
{
    START_BOARD();
    start_tool();
    pid_t guardian = running_guardian(*tool);
    ASSERT_GT(guardian, 0);
    // Its name comes last of its setting up, on its own time, not the
    // monitor's rows': once it shows, the session and descriptors are
    // settled too.
    const std::string comm = "/proc/" + std::to_string(guardian) + "/comm";
    EXPECT_TRUE(eventually(10, [&] { return read_file(comm) == std::string(GuardianName) + "\n"; }))
        << read_file(comm);
    EXPECT_EQ(getsid(guardian), guardian);
    EXPECT_NE(getpgid(guardian), getpgid(tool->pid()));

    std::string dir = "/proc/" + std::to_string(guardian) + "/fd/";
    std::set<std::string> kept;
    std::string err_target;
    if (DIR* fds = opendir(dir.c_str())) {
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.')
                continue;
            char target[256] = {};
            ssize_t n = readlink((dir + entry->d_name).c_str(), target, sizeof target - 1);
            std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (strcmp(entry->d_name, "2") == 0)
                err_target = link;
            else
                kept.insert(link.rfind("pipe:", 0) == 0 ? "pipe" : link);
        }
        closedir(fds);
    }
    EXPECT_EQ(kept, (std::set<std::string>{"pipe", std::string("/run/") + simboard::StateFileName}));
    EXPECT_FALSE(err_target.empty()) << "standard error was closed";
    stop_after_rows(1);
}

// ---- Where nothing is switched, nothing is guarded ----

TEST_F(Guardians, AViewerIsOneProcess)
{
    START_BOARD();
    start_tool();
    ASSERT_GT(running_guardian(*tool), 0);
    auto viewer = start_run();
    ASSERT_TRUE(viewer->wait_for_rows(3));
    EXPECT_TRUE(children_of(viewer->pid()).empty());
    viewer->send(SIGINT);
    EXPECT_TRUE(exited_with(viewer->wait(), 0));
    stop_after_rows(1);
    EXPECT_EQ(board->policy_state(), before);
}

TEST_F(Guardians, AWatchOnlyMonitorIsOneProcess)
{
    START_BOARD();
    tool = start_run(SIZE_MAX, false, {"--watch-only"});
    ASSERT_TRUE(tool->wait_for_rows(3));
    EXPECT_TRUE(children_of(tool->pid()).empty());
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_TRUE(board->journal().empty());
}

TEST_F(Guardians, AMonitorThatMadeNoSwitchIsOneProcess)
{
    Config config = fixed_board();
    config.governor = "simple_ondemand";
    START_BOARD(config);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(3));
    EXPECT_TRUE(children_of(tool->pid()).empty());
    stop_after_rows(1);
    EXPECT_EQ(board->policy_state(), before);
}

} // namespace
