// When resources run out, nothing is lost: descriptors, an unreadable board,
// the file-size limit, a full disk, a stalled reader of the live line, nodes
// that give nothing, and a trace path that another user planted.
#include "board_fixture.h"
#include "stopped_terminal.h"

#include "../common/case_name.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

#include "options.h"
#include "ownership.h"
#include "protected_open.h"
#include "trace_record.h"

namespace {

PRINT_CASES_BY_NAME

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A CSV record with every figure read, or with any of them left empty.
const std::regex
    WholeCsvRecord(R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,\d+,(\d*,){2}(\d+\.\d\d)?,(\d+\.\d\d)?,)re"
                   R"re((-?\d+)?,\d*,\d*,\d*,(0x[0-9a-f]+)?,(-?\d+\.\d)?,\d*)re");

// Every line of a CSV trace is the header or a whole record, and the file
// ends with a newline.
void expect_whole_lines(const std::string& text)
{
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes";
    for (const std::string& line : lines_of(text)) {
        bool whole = line + "\n" == CsvHeader || std::regex_match(line, WholeCsvRecord);
        EXPECT_TRUE(whole) << "torn: " << line;
    }
}

class Resources : public OnBoardWithDir {
protected:
    void SetUp() override
    {
        OnBoardWithDir::SetUp();
        trace = dir + "/trace.csv";
    }

    void TearDown() override
    {
        umount2(dir.c_str(), MNT_DETACH);
        OnBoardWithDir::TearDown();
    }

    // The board's fault lifted, the next start puts the board back.
    void expect_next_start_puts_back()
    {
        board->set_fault(GovernorNode[0], Fault::None);
        start_with({});
        ASSERT_TRUE(tool->wait_for_rows(1));
        EXPECT_NE(tool->output().find("were put back."), std::string::npos) << tool->output();
        tool->send(SIGINT);
        EXPECT_TRUE(exited_with(tool->wait(), 0));
        EXPECT_EQ(board->policy_state(), before);
    }

    size_t records() const
    {
        std::string text = read_file(trace);
        size_t n = lines_of(text).size();
        return n > 0 ? n - 1 : 0;
    }

    std::string trace;
};

// ---- Descriptors ----

struct DescriptorCase {
    const char* name;
    int limit;
    bool with_trace;
    // Else it may instead say that it has no descriptor to hold for the
    // restore and change nothing: where that limit lies depends on what
    // else the test process hands down.
    bool must_switch;
};

const DescriptorCase kDescriptorCases[] = {
    {"limit_7", 7, false, false},
    {"limit_8", 8, false, false},
    {"limit_9", 9, false, true},
    {"limit_10", 10, false, true},
    {"limit_11", 11, false, true},
    {"limit_9_with_trace", 9, true, false},
    {"limit_10_with_trace", 10, true, true},
    {"limit_11_with_trace", 11, true, true},
    {"limit_12_with_trace", 12, true, true},
};

class FewDescriptors : public Resources, public testing::WithParamInterface<DescriptorCase> {};

// Whatever the limit, a monitor that switched puts the settings back; one
// that cannot be sure to has not switched.
TEST_P(FewDescriptors, ShutdownLeavesTheBoardAsFound)
{
    const char* command = getenv("GPU_TOOL_COMMAND");
    if (command && strchr(command, ' '))
        GTEST_SKIP() << "an emulator's own descriptors count against the limit";
    START_BOARD();
    std::vector<std::string> args;
    if (GetParam().with_trace)
        args = {"-o", trace};
    start_with(args, {"prlimit", "--nofile=" + std::to_string(GetParam().limit), "--"});
    ASSERT_TRUE(tool->wait_for_rows(2)) << tool->output() << tool->errors();
    tool->send(SIGTERM);
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status << "; " << tool->errors();
    EXPECT_EQ(board->policy_state(), before) << tool->output();
    EXPECT_EQ(board->state_text().value_or(""), "");
    bool refused = tool->output().find("Too few descriptors") != std::string::npos;
    EXPECT_EQ(board->journal().empty(), refused) << tool->output();
    EXPECT_TRUE(!GetParam().must_switch || !refused) << tool->output();
}

INSTANTIATE_TEST_SUITE_P(Limits, FewDescriptors, testing::ValuesIn(kDescriptorCases), CaseName());

// A restore that fails anyway says so with status 1, keeps the record and
// lets the guardian repair; the guardian waits for a board it cannot read.
// Whichever setting fails, the others the restore did put back leave a
// board the guardian still knows as its monitor's.
struct FailedRestoreCase {
    const char* name;
    const char* node;
};

const FailedRestoreCase kFailedRestoreCases[] = {
    {"governor", GovernorNode[0]},
    {"upper_limit", MaxFreqNode[0]},
    {"lower_limit", MinFreqNode[0]},
};

class FailedRestore : public Resources, public testing::WithParamInterface<FailedRestoreCase> {};

TEST_P(FailedRestore, KeepsTheRecordForTheGuardian)
{
    START_BOARD();
    start_with({});
    ASSERT_TRUE(tool->wait_for_rows(2));
    board->set_fault(GetParam().node, Fault::Refuse);
    tool->send(SIGTERM);
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_NE(tool->errors().find(RestoreFailedLine), std::string::npos) << tool->errors();
    EXPECT_NE(board->state_text().value_or(""), "") << "the record went with the failed restore";
    // The guardian cannot read the governor either; a second later it can.
    usleep(1000000);
    board->set_fault(GetParam().node, Fault::None);
    EXPECT_TRUE(eventually(10, [&] { return board->policy_state() == before; })) << tool->errors();
    EXPECT_TRUE(eventually(5, [&] { return board->state_text().value_or("") == ""; }));
}

INSTANTIATE_TEST_SUITE_P(Settings, FailedRestore, testing::ValuesIn(kFailedRestoreCases), CaseName());

// ---- Unreadable at repair time ----

struct UnreadableCase {
    const char* name;
    Fault fault;
    int descriptors; // the next start's limit; 0: none
};

const UnreadableCase kUnreadableCases[] = {
    {"read_error", Fault::ReadError, 0},
    {"refused", Fault::Refuse, 0},
    // The sampling nodes and the state file take the last descriptors.
    {"no_descriptor_left", Fault::None, 7},
};

class UnreadableAtRepair : public Resources, public testing::WithParamInterface<UnreadableCase> {};

// A board that cannot be read at the next start is not a changed board: the
// record stays, and a start that can read it repairs.
TEST_P(UnreadableAtRepair, NextStartKeepsTheRecordAndALaterOneRepairs)
{
    START_BOARD();
    start_with({});
    ASSERT_TRUE(tool->wait_for_rows(2));
    kill_with_guardian(tool->pid());
    tool->wait();
    std::string record = board->state_text().value_or("");
    ASSERT_NE(record, "");

    board->set_fault(GovernorNode[0], GetParam().fault);
    std::vector<std::string> wrapper;
    if (GetParam().descriptors) {
        const char* command = getenv("GPU_TOOL_COMMAND");
        if (command && strchr(command, ' '))
            GTEST_SKIP() << "an emulator's own descriptors count against the limit";
        wrapper = {"prlimit", "--nofile=" + std::to_string(GetParam().descriptors), "--"};
    }
    start_with({}, wrapper);
    ASSERT_TRUE(tool->wait_for_rows(1)) << tool->output();
    EXPECT_NE(tool->output().find("could not be read"), std::string::npos) << tool->output();
    EXPECT_EQ(tool->output().find("the board has changed since"), std::string::npos) << tool->output();
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(board->state_text().value_or(""), record);

    expect_next_start_puts_back();
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableAtRepair, testing::ValuesIn(kUnreadableCases), CaseName());

// A guardian that cannot read the board looks again for a few seconds, then
// leaves the record to the next start.
TEST_F(Resources, GuardianLeavesAnUnreadableBoardToTheNextStart)
{
    START_BOARD();
    start_with({});
    ASSERT_TRUE(tool->wait_for_rows(2));
    board->set_fault(GovernorNode[0], Fault::ReadError);
    pid_t monitor = tool->pid();
    kill(monitor, SIGKILL);
    tool->wait();
    std::string expected =
        "Settings of monitor " + std::to_string(monitor) +
        ", which ended without restoring them, could not be read: they stay recorded for the "
        "next start.\n";
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(15, [&] { return !tool->errors().empty(); }));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(tool->errors(), expected);
    EXPECT_GT(waited, 1.0) << "the guardian gave up at once";
    EXPECT_NE(board->state_text().value_or(""), "");

    expect_next_start_puts_back();
}

// ---- The trace: file-size limit, full disk, truncation ----

// Past the file-size limit the run goes on as on a full disk: EFBIG said
// once, the trace whole, the settings back at the end.
TEST_F(Resources, FileSizeLimitEndsNoRun)
{
    START_BOARD();
    start_with({"-i", "10", "-o", trace}, {"prlimit", "--fsize=4096", "--"});
    ASSERT_TRUE(eventually(10, [&] { return !tool->errors().empty() || !tool->running(); }))
        << tool->output();
    usleep(200000);
    ASSERT_TRUE(tool->running()) << "status " << tool->wait();
    tool->send(SIGINT);
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    EXPECT_EQ(count_of(tool->errors(), strerror(EFBIG)), 1u) << tool->errors();
    EXPECT_EQ(tool->errors().find(strerror(ENOSPC)), std::string::npos) << tool->errors();
    expect_whole_lines(read_file(trace));
    EXPECT_EQ(board->policy_state(), before);
}

// A full disk cuts a record short; the trace keeps only whole lines, and the
// records that follow once room comes free start on lines of their own:
// whether the tool opened the trace or the shell did (-o -), with or
// without O_APPEND, without a hole where the cut-off part was.
struct FullDiskCase {
    const char* name;
    const char* redirect; // the shell's, for -o -; null: -o names the trace
};

const FullDiskCase kFullDiskCases[] = {
    {"named_trace", nullptr},
    {"standard_output_truncated", ">"},
    {"standard_output_appended", ">>"},
};

class FullDisk : public Resources, public testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, LeavesOnlyWholeRecords)
{
    START_BOARD();
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
    std::string filler = dir + "/filler";
    {
        std::ofstream out(filler);
        out << std::string(12288, 'x');
    }
    if (GetParam().redirect)
        start_with({"-i", "10", "-o", "-"},
                   {"sh", "-c", std::string("exec \"$@\" ") + GetParam().redirect + trace, "sh"});
    else
        start_with({"-i", "10", "-o", trace});
    ASSERT_TRUE(eventually(10, [&] { return !tool->errors().empty(); })) << "the disk never filled";
    EXPECT_NE(tool->errors().find(strerror(ENOSPC)), std::string::npos) << tool->errors();
    usleep(100000);
    size_t full = read_file(trace).size();
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(eventually(10, [&] { return read_file(trace).size() > full + 1000; })) << "no records after";
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    expect_whole_lines(read_file(trace));
}

INSTANTIATE_TEST_SUITE_P(Opened, FullDisk, testing::ValuesIn(kFullDiskCases), CaseName());

// Emptied by someone else during the run (: > trace.csv), the trace goes on
// from its new start, without a hole of NUL bytes before it.
TEST_F(Resources, TraceEmptiedByOthersHasNoHole)
{
    START_BOARD();
    start_with({"-i", "10", "-o", trace});
    ASSERT_TRUE(eventually(10, [&] { return records() >= 20; }));
    ASSERT_EQ(truncate(trace.c_str(), 0), 0);
    ASSERT_TRUE(eventually(10, [&] { return records() >= 5; }));
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    std::string text = read_file(trace);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes";
    for (const std::string& line : lines_of(text))
        EXPECT_TRUE(std::regex_match(line, WholeCsvRecord)) << line;
}

// ---- A stalled reader of the live line ----

// A reader that stops reading (a full pipe, as a terminal stopped with
// Ctrl-S, or a full socket, as a service's log stream) holds no record
// back: rows are dropped, records keep time.
struct StalledCase {
    const char* name;
    bool socket; // else the test's own pipe, never read
};

const StalledCase kStalledCases[] = {{"pipe", false}, {"socket", true}};

// Standard output a stream socket with a small buffer whose other end
// stays open, unread.
const char StalledSocket[] = R"py(
import os, socket, sys
ours, theirs = socket.socketpair()
theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
os.dup2(theirs.fileno(), 1)
os.set_inheritable(ours.fileno(), True)
os.execvp(sys.argv[1], sys.argv[1:])
)py";

class StalledLiveLine : public Resources, public testing::WithParamInterface<StalledCase> {};

TEST_P(StalledLiveLine, KeepsTheRecordsSchedule)
{
    START_BOARD();
    if (GetParam().socket)
        start_with({"-i", "10", "-o", trace}, {"python3", "-c", StalledSocket});
    else
        start_with({"-i", "10", "-o", trace}, {}, 0);
    // The pipe holds a page: about 55 rows of 76 bytes, half a second. A
    // blocked row would hold the records there too.
    EXPECT_TRUE(eventually(10, [&] { return records() > 100 || !tool->running(); }));
    ASSERT_TRUE(tool->running());
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    std::vector<std::string> lines = lines_of(read_file(trace));
    ASSERT_GT(lines.size(), 1u);
    // Far past the rows the pipe could take: never stuck.
    EXPECT_GT(lines.size() - 1, 100u);
    uint64_t last = 0, widest = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        uint64_t mono = std::stoull(lines[i].substr(lines[i].find(',') + 1));
        if (last)
            widest = std::max(widest, mono - last);
        last = mono;
    }
    EXPECT_LT(widest, 1000000000u) << "a gap of " << widest << " ns between records";
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Readers, StalledLiveLine, testing::ValuesIn(kStalledCases), CaseName());

// An error said on a standard error stopped with Ctrl-S holds no row back:
// the line waits a moment at most, and the run goes on without it.
struct StoppedErrorCase {
    const char* name;
    bool metrics; // the metrics file taken by a directory mid-run; otherwise the trace on a full disk
};

const StoppedErrorCase kStoppedErrorCases[] = {{"metrics_refused", true}, {"trace_on_full_disk", false}};

class StoppedStandardError : public Resources, public testing::WithParamInterface<StoppedErrorCase> {};

TEST_P(StoppedStandardError, ErrorLineHoldsNoRowBack)
{
    START_BOARD();
    StoppedTerminal terminal;
    ASSERT_TRUE(terminal.stopped());
    std::string metrics = dir + "/gpu.prom";
    std::vector<std::string> args = {"-i", "10"};
    if (GetParam().metrics)
        args.insert(args.end(), {"-m", metrics});
    else
        args.insert(args.end(), {"-o", "/dev/full"});
    start_with(args, {"sh", "-c", "exec \"$@\" 2>" + terminal.path(), "sh"});
    if (GetParam().metrics) {
        struct stat st;
        ASSERT_TRUE(eventually(20, [&] { return stat(metrics.c_str(), &st) == 0; }));
        // A write landing between the two puts its file back: taken again.
        ASSERT_TRUE(eventually(5, [&] {
            unlink(metrics.c_str());
            return mkdir(metrics.c_str(), 0755) == 0;
        }));
    }
    size_t from = count_rows(tool->output());
    EXPECT_TRUE(eventually(20, [&] { return count_rows(tool->output()) > from + 60 || !tool->running(); }));
    ASSERT_TRUE(tool->running());
    size_t rows = count_rows(tool->output());
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    // A blocked error line would have held every row after it.
    EXPECT_GT(rows, from + 60);
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Errors, StoppedStandardError, testing::ValuesIn(kStoppedErrorCases), CaseName());

// A refusal at start, before anything is switched, waits for a terminal
// stopped with Ctrl-S as long as it takes: once started again (Ctrl-Q) it
// shows why the run ended.
struct RefusalCase {
    const char* name;
    const char* option;
    const char* said; // after the path
};

const RefusalCase kRefusalCases[] = {
    {"trace", "-o", "error: cannot open DIR/missing/out: No such file or directory"},
    {"metrics", "-m", "error: cannot write metrics DIR/missing/out: No such file or directory"},
};

class RefusalOnStoppedTerminal : public Resources, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalOnStoppedTerminal, ShownOnceStartedAgain)
{
    START_BOARD();
    StoppedTerminal terminal;
    ASSERT_TRUE(terminal.stopped());
    start_with({"-n", "3", GetParam().option, dir + "/missing/out"},
               {"sh", "-c", "exec \"$@\" 2>" + terminal.path(), "sh"});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    terminal.start();
    EXPECT_TRUE(exited_with(tool->wait(), 1));
    std::string said = std::regex_replace(GetParam().said, std::regex("DIR"), dir);
    EXPECT_NE(terminal.shown().find(said), std::string::npos) << said;
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalOnStoppedTerminal, testing::ValuesIn(kRefusalCases), CaseName());

// A terminal stopped with Ctrl-S holds no record back: the rows go out on a
// description of their own, so the terminal's shared one (the shell's) is
// never made non-blocking. Without the live line, the start-up notices held
// back for it go out just before the first sample: a stopped terminal there
// waits them out a moment at most. A watcher on the mainline board under
// performance, which does not poll, always has one to say.
struct StoppedNoticeCase {
    const char* name;
    bool mainline; // the mainline board as found, under performance; otherwise the fixed board
    std::vector<std::string> args;
    const char* redirect; // where the wrapper sends the tool's output; TERMINAL and TRACE stand for paths
};

const StoppedNoticeCase kStoppedNoticeCases[] = {
    {"rows", false, {"-i", "10", "-o", "TRACE"}, ">TERMINAL"},
    {"quiet_beside_a_trace", true, {"-w", "-q", "-i", "10", "-o", "TRACE"}, ">TERMINAL"},
    {"records_on_standard_output", true, {"-w", "-i", "10", "-o", "-"}, ">TRACE 2>TERMINAL"},
};

class StoppedTerminalNotice : public Resources, public testing::WithParamInterface<StoppedNoticeCase> {};

TEST_P(StoppedTerminalNotice, HoldsNoRecordBack)
{
    Config config = fixed_board();
    if (GetParam().mainline)
        config.platform = simboard::Platform::Mainline;
    START_BOARD(config);
    StoppedTerminal terminal; // Ctrl-S
    ASSERT_TRUE(terminal.stopped());
    auto fill = [&](std::string text) {
        text = std::regex_replace(text, std::regex("TERMINAL"), terminal.path());
        return std::regex_replace(text, std::regex("TRACE"), trace);
    };
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args)
        args.push_back(fill(arg));
    start_with(args, {"sh", "-c", "exec \"$@\" " + fill(GetParam().redirect), "sh"});
    EXPECT_TRUE(eventually(10, [&] { return records() > 60 || !tool->running(); }));
    ASSERT_TRUE(tool->running());
    size_t taken = records();
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    // A row or a notice waiting on the terminal would have held every record.
    EXPECT_GT(taken, 60u);
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Notices, StoppedTerminalNotice, testing::ValuesIn(kStoppedNoticeCases), CaseName());

// ---- Figures not read this tick ----

struct UnreadCase {
    const char* name;
    TraceFormat format;
    const char* node;
    // Indexes, in the record's columns, of the figures left out.
    std::vector<int> unread;
};

const UnreadCase kUnreadCases[] = {
    {"utilisation_csv", FormatCsv, UtilNode, {2, 3, 4, 5}},
    {"utilisation_json", FormatJson, UtilNode, {2, 3, 4, 5}},
    {"frequency_csv", FormatCsv, ClkNode[0], {5, 6, 7}},
    {"core_mask_json", FormatJson, CoreNode, {5, 6, 8, 9, 10}},
};

const char* const kColumns[] = {"utc",      "mono_ns",       "busy_time", "idle_time",
                                "util_pct", "norm_util_pct", "freq_mhz",  "cur_freq_hz",
                                "cores",    "max_cores",     "core_mask"};

// The columns of one record, as text: "" for an empty CSV field, "null" for
// a JSON null.
std::vector<std::string> columns_of(const std::string& line, TraceFormat format)
{
    std::vector<std::string> out;
    if (format == FormatCsv) {
        std::string field;
        std::istringstream in(line);
        while (std::getline(in, field, ','))
            out.push_back(field);
        if (!line.empty() && line.back() == ',')
            out.push_back("");
        // The temperature and cooling state close every record; this board
        // has neither.
        if (out.size() == std::size(kColumns) + 2 && out[out.size() - 1].empty() &&
            out[out.size() - 2].empty())
            out.resize(std::size(kColumns));
        return out;
    }
    for (const char* column : kColumns) {
        std::string key = std::string("\"") + column + "\":";
        size_t at = line.find(key);
        if (at == std::string::npos)
            return {};
        at += key.size();
        size_t end = line.find_first_of(",}", at);
        out.push_back(line.substr(at, end - at));
    }
    return out;
}

class UnreadFigures : public Resources, public testing::WithParamInterface<UnreadCase> {};

// A node that gives nothing this tick leaves its figures, and those computed
// from them, out of the record: never the last value under a new time.
TEST_P(UnreadFigures, AreLeftOutOfTheRecord)
{
    const UnreadCase& c = GetParam();
    START_BOARD();
    start_with({"-i", "10", "-f", c.format == FormatJson ? "json" : "csv", "-o", trace});
    ASSERT_TRUE(eventually(10, [&] { return records() >= 5; }));
    board->set_fault(c.node, Fault::ReadError);
    size_t at_fault = records();
    ASSERT_TRUE(eventually(10, [&] { return records() >= at_fault + 10; }));
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    std::vector<std::string> lines = lines_of(read_file(trace));
    std::string empty = c.format == FormatJson ? "null" : "";
    // The last records were all taken with the fault on.
    for (size_t i = lines.size() - 5; i < lines.size(); ++i) {
        std::vector<std::string> columns = columns_of(lines[i], c.format);
        ASSERT_EQ(columns.size(), std::size(kColumns)) << lines[i];
        for (size_t col = 0; col < columns.size(); ++col) {
            bool unread =
                std::find(c.unread.begin(), c.unread.end(), static_cast<int>(col)) != c.unread.end();
            EXPECT_EQ(columns[col] == empty, unread) << kColumns[col] << " in " << lines[i];
        }
    }
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Nodes, UnreadFigures, testing::ValuesIn(kUnreadCases), CaseName());

// ---- -o through a planted link ----

constexpr uid_t Other = 65534;
constexpr uid_t Me = 0;

struct PlantedCase {
    const char* name;
    mode_t dir_mode;
    uid_t dir_owner;
    bool link; // else an existing file
    uid_t entry_owner;
    const char* refusal; // null: the trace is written
};

const PlantedCase kPlantedCases[] = {
    {"link_of_another_user_in_sticky_dir", 01777, Me, true, Other, PlantedLinkReason},
    {"file_of_another_user_in_sticky_dir", 01777, Me, false, Other, PlantedFileReason},
    {"own_link_in_sticky_dir", 01777, Me, true, Me, nullptr},
    {"link_of_dir_owner_in_sticky_dir", 01777, Other, true, Other, nullptr},
    {"file_of_dir_owner_in_sticky_dir", 01777, Other, false, Other, nullptr},
    {"link_of_another_user_without_sticky_bit", 0777, Me, true, Other, nullptr},
};

class PlantedTrace : public Resources, public testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedTrace, IsRefusedAsTheKernelsProtectionsWould)
{
    const PlantedCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    START_BOARD();
    std::string shared = dir + "/shared";
    std::string victim = dir + "/victim";
    std::string entry = shared + "/trace.csv";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), c.dir_owner, 0), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.dir_mode), 0);
    {
        std::ofstream out(victim);
        out << "precious\n";
    }
    if (c.link) {
        ASSERT_EQ(symlink(victim.c_str(), entry.c_str()), 0);
        ASSERT_EQ(lchown(entry.c_str(), c.entry_owner, 0), 0);
    } else {
        std::ofstream out(entry);
        out << "precious\n";
        out.close();
        ASSERT_EQ(chown(entry.c_str(), c.entry_owner, 0), 0);
    }
    std::string target = c.link ? victim : entry;
    start_with({"-n", "2", "-o", entry});
    int status = tool->wait();
    if (c.refusal != nullptr) {
        EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
        EXPECT_EQ(tool->errors(), "error: cannot open " + entry + ": " + c.refusal + "\n");
        EXPECT_EQ(read_file(target), "precious\n");
        EXPECT_TRUE(board->journal().empty());
    } else {
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status << "; " << tool->errors();
        EXPECT_EQ(read_file(target).substr(0, strlen(CsvHeader)), CsvHeader);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, PlantedTrace, testing::ValuesIn(kPlantedCases), CaseName());

// A link of another user planted in the sticky directory as a directory of
// the path (-o /tmp/logs/trace.csv, /tmp/logs -> /etc) is refused too: the
// trace would otherwise be created, or an existing file truncated, where
// that user chose.
TEST_F(Resources, PlantedDirectoryLinkIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    START_BOARD();
    std::string shared = dir + "/shared";
    std::string victims = dir + "/victims";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(victims.c_str(), 0755), 0);
    {
        std::ofstream out(victims + "/trace.csv");
        out << "precious\n";
    }
    std::string planted = shared + "/logs";
    ASSERT_EQ(symlink(victims.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), Other, 0), 0);
    std::string entry = planted + "/trace.csv";
    start_with({"-n", "2", "-o", entry});
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_EQ(tool->errors(), "error: cannot open " + entry + ": " + PlantedLinkReason + "\n");
    EXPECT_EQ(read_file(victims + "/trace.csv"), "precious\n");
    EXPECT_TRUE(board->journal().empty());
}

} // namespace
