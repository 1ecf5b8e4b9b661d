// Whatever happens, the board is never left changed: signals at any moment,
// a board that serves hostile texts and loses nodes, and memory that stays
// clean and untouched after start-up.
#include "board_fixture.h"

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace {

TEST_F(OnBoard, SignalAtAnyMomentNeverLeavesTheBoardChanged)
{
    const int runs = env_int("STRESS_RUNS", 120);
    // The seed is printed with each failure. Running with it again repeats the same delays, bursts
    // and signals, though not the exact scheduling.
    const unsigned seed = static_cast<unsigned>(env_int("STRESS_SEED", 20261216));
    std::mt19937 rng(seed);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    int sent = 0, untouched = 0, restored = 0;
    for (int run = 0; run < runs; ++run) {
        tool.reset();
        board.reset();
        START_BOARD();
        // A third inside start-up, a third in the first ticks, a third deep
        // in the loop.
        int window = static_cast<int>(rng() % 3);
        // In microseconds the windows are 0 to 3999, 4000 to 43999 and 40000 to 299999; the last
        // two overlap slightly.
        useconds_t delay = window == 0   ? rng() % 4000
                           : window == 1 ? 4000 + rng() % 40000
                                         : 40000 + rng() % 260000;
        int burst = 1 + static_cast<int>(rng() % 4);
        start_tool();
        usleep(delay);
        // Sends one to four signals, about half of them followed by no pause, so a later one can
        // land while the tool is still handling the first.
        for (int i = 0; i < burst; ++i) {
            tool->send(signals[rng() % 3]);
            ++sent;
            if (rng() % 2)
                usleep(rng() % 2000);
        }
        int status = tool->wait(20);
        std::vector<Write> journal = board->journal();
        bool same = board->policy_state() == before;
        // With no write made, the exit status does not matter: a signal may arrive before the tool
        // has set up its handling and end it outright. Once anything was written, the board must
        // match and the tool must also exit 0. An empty journal with a changed board still counts
        // as a failure.
        if (journal.empty() && same)
            ++untouched;
        else if (same && exited_with(status, 0))
            ++restored;
        else
            ADD_FAILURE() << "run " << run << " (seed " << seed << ", delay " << delay << " us, burst "
                          << burst << "): status " << status << ", " << journal.size() << " writes, board "
                          << (same ? "as before" : "changed");
    }
    printf("signal stress: %d runs, %d signals; %d ended before any write, %d restored and exited 0\n", runs,
           sent, untouched, restored);
    RecordProperty("signals", sent);
}

// Texts a broken or hostile driver might serve.
std::string hostile_text(std::mt19937& rng)
{
    // Covers numbers at and past the limits of their types, signs, prefixes without digits and
    // missing fields. For example, two times of 4294967295 each fit in 32 bits, but their sum,
    // 8589934590, does not.
    static const char* const fixed[] = {
        "",
        "busy_time: -5 idle_time: +99999999999999999999",
        "busy_time: 18446744073709551615 idle_time: 0",
        "busy_time: 4294967295 idle_time: 4294967295",
        "busy_time:",
        "99999999999999999999999999999",
        "-1",
        "+",
        "0x",
        "Current debug core mask : 0x",
        "Current debug core mask : 0xffffffffffffffffffff\nCurrent desired core mask : 0x-1\n",
        // One text of four lines: the parentheses tell clang so.
        ("Current debug core mask : 0x1\nCurrent desired core mask : 0x2\n"
         "Current in use core mask : 0xffffffff\nAvailable core mask : 0x0\n"),
    };
    switch (rng() % 5) {
    case 0:
        return fixed[rng() % std::size(fixed)];
    case 1: {
        // Up to 299 random bytes, zero bytes included, so the text may be empty or hold a
        // terminator in the middle.
        std::string bytes(rng() % 300, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        return bytes;
    }
    case 2:
        // One character repeated 4096 times: a letter, a digit, a space or a newline. The index
        // stops at 3, short of the literal's own terminator.
        return std::string(4096, "A9 \n"[rng() % 4]);
    case 3:
        return "busy_time: " + std::to_string(rng()) + " idle_time: " + std::to_string(rng()) + "\n";
    default: {
        // Four masks of at most eight digits make 147 characters and a terminator, so the text is
        // never cut.
        char buf[200];
        snprintf(buf, sizeof buf,
                 "Current debug core mask : 0x%x\nCurrent desired core mask : 0x%x\n"
                 "Current in use core mask : 0x%x\nAvailable core mask : 0x%x\n",
                 static_cast<unsigned>(rng()), static_cast<unsigned>(rng()), static_cast<unsigned>(rng()),
                 static_cast<unsigned>(rng()));
        return rng() % 2 ? std::string(buf) : std::to_string(rng());
    }
    }
}

TEST_F(OnBoard, HostileBoardKeepsRowsWellFormedAndRestoresExactly)
{
    START_BOARD();
    start_tool();
    // Start-up finishes on a healthy board; the faults below hit only a tool that is already
    // sampling.
    ASSERT_TRUE(tool->wait_for_rows(1));
    const double seconds = env_int("HOSTILE_SECONDS", 3);
    const char* const nodes[] = {UtilNode, ClkNode[0], CoreNode};
    // The fixed seed repeats the order of choices, but the loop runs by the clock, so the number
    // of rounds differs between runs.
    std::mt19937 rng(7);
    int served = 0, removals = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const char* node = nodes[rng() % 3];
        // Half of the rounds serve a hostile text; removal, read error and return to normal take a
        // sixth each.
        switch (rng() % 6) {
        case 0:
            board->set_fault(node, Fault::Absent); // removed while the tool holds it open
            ++removals;
            break;
        case 1:
            board->set_fault(node, Fault::ReadError);
            break;
        case 2:
            board->set_fault(node, Fault::None);
            board->clear_text(node);
            break;
        default:
            // A fault set in an earlier round stays until it is cleared, so it is lifted before
            // the text is served.
            board->set_fault(node, Fault::None);
            board->set_text(node, hostile_text(rng));
            ++served;
            break;
        }
        usleep(1000 + rng() % 20000);
    }
    for (const char* node : nodes) {
        board->set_fault(node, Fault::None);
        board->clear_text(node);
    }
    // Counted only after all the nodes are healthy again, so the two further rows show that
    // sampling survived the faults.
    size_t rows = count_rows(tool->output());
    ASSERT_TRUE(tool->wait_for_rows(rows + 2)) << "the tool stopped sampling";
    ASSERT_TRUE(tool->running());
    tool->send(SIGTERM);
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 0)) << status;
    // The journal must hold the switch and the restore and nothing else: no text that was read may
    // lead to an extra write.
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);

    std::string out = tool->output();
    ASSERT_EQ(out.substr(0, Header.size()), Header);
    // Every field has a fixed form, and only the MHz field may carry a minus sign.
    const std::regex row_form(
        R"(\r +\d+\.\d\d% \| +\d+\.\d\d% \| +-?\d+ MHz \| +\d+ \| +\d+ \| 0x[0-9a-f]+   )");
    // Drops the header and the last character, which is checked below to be the closing newline.
    std::string body = out.substr(Header.size(), out.size() - Header.size() - 1);
    size_t checked = 0;
    for (size_t at = 0; at < body.size();) {
        // Each row begins with a carriage return, so the search starts one past it to find the
        // next row. The last row has no successor and runs to the end. The match covers the whole
        // row, so a single stray byte fails it.
        size_t next = body.find('\r', at + 1);
        std::string row = body.substr(at, next == std::string::npos ? std::string::npos : next - at);
        ASSERT_TRUE(std::regex_match(row, row_form)) << testing::PrintToString(row);
        ++checked;
        at = next == std::string::npos ? body.size() : next;
    }
    EXPECT_EQ(out.back(), '\n');
    printf("hostile board: %d texts served, %d removals, %zu rows checked over %.0f s\n", served, removals,
           checked, seconds);
}

// The tool under memcheck for a short and a long run: no error and no leak
// in either, and the same allocations in both, so none after start-up.
TEST_F(OnBoard, MemcheckCleanAndNoHeapAfterStartup)
{
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "memcheck cannot run a sanitizer build";
#endif
    if (getenv("GPU_TOOL_COMMAND"))
        GTEST_SKIP() << "memcheck runs the native tool only";
    if (system("valgrind --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "valgrind is not installed";
    std::string allocations[2];
    const size_t ticks[2] = {10, 100};
    for (int i = 0; i < 2; ++i) {
        tool.reset();
        board.reset();
        START_BOARD();
        // mkstemp fills in the name and creates the file; the descriptor is closed at once because
        // valgrind opens the log by its name.
        char log[] = "/tmp/memcheck-XXXXXX";
        int fd = mkstemp(log);
        ASSERT_GE(fd, 0);
        close(fd);
        // An error found by memcheck turns the exit status into 99, so the check for 0 below
        // covers it. Only definite and indirect leaks count as errors.
        start_tool(true, {"valgrind", "--error-exitcode=99", "--leak-check=full",
                          "--errors-for-leak-kinds=definite,indirect", std::string("--log-file=") + log});
        // A fatal assertion inside a helper returns from that helper only, so the test has to stop
        // itself here.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(tool->wait_for_rows(ticks[i], 120));
        tool->send(SIGINT);
        int status = tool->wait(60);
        std::string report = read_file(log);
        unlink(log);
        EXPECT_TRUE(exited_with(status, 0)) << report;
        std::smatch m;
        // Valgrind follows the fork: the guardian's report shares the log,
        // each line marked with its process. The monitor's heap is the one
        // that counts; neither may report an error.
        std::regex monitor_heap("==" + std::to_string(tool->pid()) +
                                R"(==\s+total heap usage: ([\d,]+) allocs)");
        ASSERT_TRUE(std::regex_search(report, m, monitor_heap)) << report;
        // A count above zero never starts with 0, so looking at its first digit is enough, and the
        // search covers the reports of both processes.
        EXPECT_FALSE(std::regex_search(report, std::regex(R"(ERROR SUMMARY: [1-9])"))) << report;
        allocations[i] = m[1];
        EXPECT_EQ(board->policy_state(), before);
    }
    // The counts are compared as text, commas included. The second run makes 90 more ticks, so
    // even one allocation per tick would set them apart.
    EXPECT_EQ(allocations[0], allocations[1])
        << "allocations after " << ticks[0] << " and " << ticks[1] << " ticks";
    printf("memcheck: no error, no leak; %s allocations after %zu ticks and after %zu ticks\n",
           allocations[0].c_str(), ticks[0], ticks[1]);
}

} // namespace
