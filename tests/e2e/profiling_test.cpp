// The driver's profiling switch under -p: turned on by an owner only where
// it is off, and put back by the monitor, its guardian or the next start
// while it still reads as written.
#include "board_fixture.h"
#include "stopped_terminal.h"

#include "../common/case_name.h"

namespace {

PRINT_CASES_BY_NAME

const std::string ProfilingRoute = "/sys/class/devfreq/fde60000.gpu/device/profiling";

// Each ending leaves a different process to put the switch back: the tool itself after a SIGINT,
// the guardian when only the monitor is killed, and the following start when both are gone.
enum class Ending { Signal, KillMonitor, KillBoth };

struct Case {
    const char* name;
    const char* driver;
    // The number the switch holds at the start, and the one it must hold again at the end of every
    // case.
    uint32_t before;
    const char* wrote; // empty: never written
    Ending ending;
};

// On panfrost the run writes plain 1. On panthor it adds 2 to what is there, so 1 becomes 3 and
// the bit already set survives, while a 2 that is already set leaves nothing to write.
const Case kCases[] = {
    {"panfrost_signal", "panfrost", 0, "1", Ending::Signal},
    {"panthor_keeps_the_cycles_bit", "panthor", 1, "3", Ending::Signal},
    {"already_on_left_alone", "panthor", 2, "", Ending::Signal},
    {"guardian_puts_it_back", "panfrost", 0, "1", Ending::KillMonitor},
    {"next_start_puts_it_back", "panthor", 0, "2", Ending::KillBoth},
};

class ProfilingBase : public OnBoardWithDir {
protected:
    Config mainline(const char* driver, uint32_t profiling)
    {
        Config config = fixed_board();
        config.platform = simboard::Platform::Mainline;
        config.mainline_driver = driver;
        config.profiling = profiling;
        return config;
    }

    std::string profiling()
    {
        return board->text(ProfilingRoute);
    }

    // Takes only the writes to the switch, in the order they happened, so that writes to other
    // nodes cannot disturb the comparisons.
    std::vector<std::string> profiling_writes()
    {
        std::vector<std::string> writes;
        for (const Write& w : board->journal())
            if (w.path == ProfilingRoute)
                writes.push_back(w.bytes);
        return writes;
    }
};

class Profiling : public ProfilingBase, public testing::WithParamInterface<Case> {};

TEST_P(Profiling, OnForTheRunAndBackAfter)
{
    const Case& c = GetParam();
    START_BOARD(mainline(c.driver, c.before));
    const std::string at_start = std::to_string(c.before) + "\n";
    start_with({"-p"});
    ASSERT_TRUE(tool->wait_for_rows(3)) << tool->errors();
    if (*c.wrote) {
        ASSERT_TRUE(eventually(5, [&] { return profiling() == std::string(c.wrote) + "\n"; })) << profiling();
    }
    // The start line says what the run turned on, and only then.
    const std::string said = "; the driver's profiling " + std::to_string(c.before) + " \u2192 " + c.wrote +
                             " until the end";
    // Compares two truths, so it fails both when the text is missing after a write and when it
    // appears in the case that writes nothing.
    EXPECT_EQ(tool->startup_line().find(said) != std::string::npos, *c.wrote != '\0') << tool->startup_line();
    switch (c.ending) {
    case Ending::Signal:
        tool->send(SIGINT);
        ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
        break;
    case Ending::KillMonitor:
        tool->send(SIGKILL);
        tool->wait();
        // Polls because wait() covers the monitor only; the guardian does its work after that
        // death.
        ASSERT_TRUE(eventually(5, [&] { return profiling() == at_start; })) << profiling();
        reap_adopted();
        EXPECT_NE(tool->errors().find("profiling, turned on by monitor"), std::string::npos) << tool->errors();
        break;
    case Ending::KillBoth: {
        kill_with_guardian(tool->pid());
        tool->wait();
        reap_adopted();
        // With both processes dead the switch must still be on. Otherwise the check after the next
        // start would pass without that start repairing anything.
        EXPECT_EQ(profiling(), std::string(c.wrote) + "\n") << "nobody put it back yet";
        tool.reset();
        // Started without -p: putting the switch back must not depend on the new run wanting
        // profiling itself.
        start_with({"-n", "3"});
        ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
        EXPECT_NE(tool->output().find("profiling, turned on by an earlier run"), std::string::npos)
            << tool->output();
        break;
    }
    }
    EXPECT_EQ(profiling(), at_start);
    std::vector<std::string> expected;
    if (*c.wrote)
        expected = {c.wrote, std::to_string(c.before)};
    // The whole list is compared, so a repeated write fails too: panthor starting from 1 must give
    // exactly "3" then "1". The board lives through both starts of the KillBoth case, so its
    // journal covers them together.
    EXPECT_EQ(profiling_writes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Endings, Profiling, testing::ValuesIn(kCases), CaseName());

class ProfilingLeftAlone : public ProfilingBase {};

TEST_F(ProfilingLeftAlone, ChangedDuringTheRunStaysChanged)
{
    START_BOARD(mainline("panthor", 0));
    start_with({"-p"});
    ASSERT_TRUE(eventually(5, [&] { return profiling() == "2\n"; })) << profiling();
    // The tool wrote 2, so a 3 no longer reads as its own write, and the exit must leave it
    // instead of going back to 0.
    write_setting(ProfilingRoute.c_str(), "3");
    tool->send(SIGINT);
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(profiling(), "3\n");
}

TEST_F(ProfilingLeftAlone, WatcherNeverTurnsItOn)
{
    START_BOARD(mainline("panfrost", 0));
    start_with({"-p", "-w", "-n", "5"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_TRUE(profiling_writes().empty());
    // The start-up line first, then why the clients show memory only.
    EXPECT_NE(tool->startup_line(), "") << tool->all_errors();
    const std::string memory_only =
        "The GPU driver's profiling is off: its clients show memory only (-w never turns it on).\n";
    // Compares only the beginning of standard error, so the notice has to come first but other
    // text may follow it.
    EXPECT_EQ(tool->errors().substr(0, memory_only.size()), memory_only) << tool->errors();
}

TEST_F(ProfilingLeftAlone, WithoutTheOptionNeverTouched)
{
    START_BOARD(mainline("panfrost", 0));
    start_with({"-n", "5"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_TRUE(profiling_writes().empty());
}

} // namespace

namespace {

// The line that says why the switch stays off is written while the
// shutdown signals are held: standard error on a terminal stopped with
// Ctrl-S must not keep SIGTERM out.
TEST_F(ProfilingLeftAlone, LineOnAStoppedTerminalKeepsNoSignalOut)
{
    START_BOARD(mainline("panfrost", 0));
    StoppedTerminal terminal;
    // Without this the write to the terminal might not block, and the test would pass while
    // proving nothing.
    ASSERT_TRUE(terminal.stopped());
    // The last "sh" becomes $0, and the command after it becomes "$@". Because of exec the tool
    // replaces the shell under the same pid, so the SIGTERM below reaches the tool and not a
    // wrapper. Only standard error goes to the stopped terminal.
    start_with({"-p", "-w"}, {"sh", "-c", "exec \"$@\" 2>" + terminal.path(), "sh"});
    ASSERT_TRUE(tool->wait_for_rows(2)) << "held by a line to standard error: " << blocked_in(tool->pid());
    tool->send(SIGTERM);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_TRUE(profiling_writes().empty());
}

} // namespace
