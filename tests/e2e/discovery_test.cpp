// Boards beyond the two known layouts: the GPU found by what sysfs says it
// is (its driver, its device-tree compatible, the vendor's misc device) or
// named with -d; its load read from the devfreq core's trace event where the
// vendor's node is missing, through a tracefs instance of each monitor's own
// (watchers' too), named after its pid: made at start, removed at the end,
// by its guardian, or by the next start once monitor and guardian are gone.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "trace_record.h"

namespace {

PRINT_CASES_BY_NAME

using simboard::Platform;
using simboard::Tracefs;

// The instance of an earlier version, one for every monitor.
constexpr const char* SharedInstance = "gpu_utilization_clock_tracing";

std::string instance_of(pid_t monitor)
{
    return std::string(SharedInstance) + "." + std::to_string(monitor);
}

std::string removed_line(pid_t monitor)
{
    return "Removed the tracefs instance " + instance_of(monitor) + " left by monitor pid " +
           std::to_string(monitor) + ".\n";
}

std::string class_node(const std::string& device, const char* node)
{
    return "/sys/class/devfreq/" + device + "/" + node;
}

std::string hist_trigger(const std::string& device)
{
    return "hist:keys=dev_name:vals=busy_time,total_time if dev_name == \"" + device + "\"";
}

// The switch and the restore of a found GPU, all through its class entry.
std::vector<Write> class_switch(const std::string& device, const std::string& top = "800000000")
{
    long n = static_cast<long>(top.size());
    return {{class_node(device, "governor"), "simple_ondemand", 15},
            {class_node(device, "min_freq"), "200000000", 9},
            {class_node(device, "max_freq"), top, n},
            {class_node(device, "min_freq"), top, n}};
}

std::vector<Write> class_restore(const std::string& device)
{
    return {{class_node(device, "governor"), "performance", 11},
            {class_node(device, "max_freq"), "800000000", 9},
            {class_node(device, "min_freq"), "200000000", 9}};
}

// The writes to devfreq settings, without those to tracefs.
std::vector<Write> setting_writes(const std::vector<Write>& journal)
{
    std::vector<Write> kept;
    for (const Write& w : journal)
        if (w.path.find("/tracing/") == std::string::npos)
            kept.push_back(w);
    return kept;
}

// The tracefs log of a run that made its instance on a clean board and took
// it away at the end.
std::vector<std::string> clean_trace_log(const std::string& device, pid_t monitor)
{
    const std::string name = instance_of(monitor);
    return {"mkdir " + name + " ok", "trigger " + name + " " + hist_trigger(device) + " ok",
            "trigger " + name + " !" + hist_trigger(device) + " ok", "rmdir " + name + " ok"};
}

Config board_of(Platform platform, const std::function<void(Config&)>& change = {})
{
    Config c = fixed_board();
    c.platform = platform;
    if (change)
        change(c);
    return c;
}

std::string trim(const std::string& text)
{
    size_t start = text.find_first_not_of(" \r");
    size_t end = text.find_last_not_of(" \r");
    return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

// The live row's six columns, blanks trimmed.
std::vector<std::string> columns(const std::string& row)
{
    std::vector<std::string> out;
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, '|');)
        out.push_back(trim(cell));
    return out;
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(text);
    while (std::getline(in, cell, sep))
        out.push_back(cell);
    if (!text.empty() && text.back() == sep)
        out.push_back("");
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    return split(text, '\n');
}

// A CSV record as field name -> text, by the header's names.
std::map<std::string, std::string> csv_fields(const std::string& record)
{
    std::string header(CsvHeader);
    header.pop_back();
    std::vector<std::string> names = split(header, ',');
    std::vector<std::string> values = split(record, ',');
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        out[names[i]] = values[i];
    return out;
}

// True once the live row's Instant Util reads `pct`.
std::function<bool(const std::string&)> util_shown(const std::string& pct)
{
    return [pct](const std::string& out) {
        std::vector<std::string> live = columns(last_row(out));
        return live.size() == 6 && live[0] == pct;
    };
}

long write_text(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text.data(), text.size());
    long result = n < 0 ? -errno : n;
    close(fd);
    return result;
}

class Discovery : public OnBoardWithDir {
protected:
    // A run that refuses to start: its status, its whole output, and not a
    // single write or tracefs change behind it.
    void expect_refusal(const std::vector<std::string>& args, const std::string& output)
    {
        start_with(args);
        int status = tool->wait();
        EXPECT_TRUE(exited_with(status, 1)) << status;
        EXPECT_EQ(tool->output(), output);
        EXPECT_TRUE(board->journal().empty());
        EXPECT_TRUE(board->tracefs_log().empty());
        EXPECT_EQ(board->policy_state(), before);
    }

    std::string monitor_file(const std::string& instance, const char* file)
    {
        return board->trace_root() + "/instances/" + instance + "/" + simboard::MonitorEventDir + "/" + file;
    }

    // The last whole record of the CSV trace.
    std::map<std::string, std::string> last_csv_record()
    {
        std::vector<std::string> lines = lines_of(read_file(dir + "/trace.csv"));
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        return lines.size() < 2 ? std::map<std::string, std::string>{} : csv_fields(lines.back());
    }
};

// ==== The simulated tracefs itself, as the real kernel's behaves ====

TEST_F(Discovery, BoardInstanceIsHeldByAnOpenFile)
{
    START_BOARD(board_of(Platform::Mainline));
    const std::string path = board->trace_root() + "/instances/held";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << strerror(errno);
    EXPECT_EQ(mkdir(path.c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    // Nowhere but in instances/.
    EXPECT_NE(mkdir((board->trace_root() + "/elsewhere").c_str(), 0755), 0);
    EXPECT_NE(rmdir("/sys/class/devfreq"), 0);

    int fd = open((path + "/" + simboard::MonitorEventDir + "/hist").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rmdir(path.c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    close(fd);
    // The release of the file reaches the board after close() returns.
    EXPECT_TRUE(eventually(10, [&] { return rmdir(path.c_str()) == 0; })) << strerror(errno);
    EXPECT_TRUE(board->trace_instances().empty());
    EXPECT_EQ(board->tracefs_log(),
              (std::vector<std::string>{"mkdir held ok", "rmdir held EBUSY", "rmdir held ok"}));
}

struct TriggerCase {
    const char* name;
    std::vector<std::string> writes; // in order; the last one's result is checked
    long last_errno;                 // 0: taken
    bool registered;                 // the trigger is there afterwards
};

const std::string Hist = hist_trigger(simboard::MainlineName);

const TriggerCase kTriggerCases[] = {
    {"exact_line", {Hist}, 0, true},
    {"with_newline", {Hist + "\n"}, 0, true},
    {"twice", {Hist, Hist}, EEXIST, true},
    {"removed", {Hist, "!" + Hist + "\n"}, 0, false},
    {"removing_none", {"!" + Hist}, 0, false},
    {"other_values", {"hist:keys=dev_name:vals=load if dev_name == \"fde60000.gpu\""}, EINVAL, false},
    {"no_filter", {"hist:keys=dev_name:vals=busy_time,total_time"}, EINVAL, false},
    {"other_command", {"traceon"}, EINVAL, false},
};

class BoardTrigger : public Discovery, public testing::WithParamInterface<TriggerCase> {};

TEST_P(BoardTrigger, TakesTheHistLineOnly)
{
    const TriggerCase& c = GetParam();
    START_BOARD(board_of(Platform::Mainline));
    board->make_instance("t", "");
    const std::string trigger =
        board->trace_root() + "/instances/t/" + simboard::MonitorEventDir + "/trigger";
    long result = 0;
    for (const std::string& w : c.writes)
        result = write_text(trigger, w);
    EXPECT_EQ(result, c.last_errno ? -c.last_errno : static_cast<long>(c.writes.back().size()));
    EXPECT_EQ(board->instance_trigger("t").has_value(), c.registered);
    std::string shown = read_file(trigger);
    if (c.registered) {
        EXPECT_EQ(shown, "hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048 "
                         "if dev_name == \"fde60000.gpu\" [active]\n");
    } else {
        EXPECT_EQ(shown.rfind("# Available triggers:\n", 0), 0u) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, BoardTrigger, testing::ValuesIn(kTriggerCases), CaseName());

struct PollingCase {
    const char* name;
    Platform platform;
    const char* device;
    int polling_ms;
};

const PollingCase kPollingCases[] = {
    {"vendor_driver_100ms", Platform::Vendor, simboard::VendorName, 100},
    {"mainline_driver_50ms", Platform::Mainline, simboard::MainlineName, 50},
};

class BoardMonitorEvent : public Discovery, public testing::WithParamInterface<PollingCase> {};

const std::regex
    HistEntry(R"(\{ dev_name: (\S+) +\} hitcount: +(\d+)  busy_time: +(\d+)  total_time: +(\d+)\n)");

// Events come each polling interval while simple_ondemand runs, and only then.
TEST_P(BoardMonitorEvent, OneEventEachIntervalWhilePolling)
{
    const PollingCase& c = GetParam();
    START_BOARD(board_of(c.platform));
    board->make_instance("t", c.device);
    const std::string hist = board->trace_root() + "/instances/t/" + simboard::MonitorEventDir + "/hist";
    usleep(300000);
    std::string text = read_file(hist);
    EXPECT_FALSE(std::regex_search(text, HistEntry)) << "an entry before any event:\n" << text;
    EXPECT_NE(text.find("\nTotals:\n    Hits: 0\n    Entries: 0\n    Dropped: 0\n"), std::string::npos)
        << text;

    // The board starts and counts its events at moments inside these calls,
    // which a busy machine can stretch: the count is bounded from each end.
    auto before_switch = std::chrono::steady_clock::now();
    ASSERT_EQ(write_text(class_node(c.device, "governor"), "simple_ondemand"), 15);
    auto after_switch = std::chrono::steady_clock::now();
    usleep(1000000);
    auto before_read = std::chrono::steady_clock::now();
    text = read_file(hist);
    auto after_read = std::chrono::steady_clock::now();
    auto due = [&](std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
        return static_cast<uint64_t>(std::chrono::duration<double>(to - from).count() * 1000 / c.polling_ms);
    };
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, HistEntry)) << text;
    EXPECT_EQ(m[1], c.device);
    uint64_t hits = std::stoull(m[2]), busy = std::stoull(m[3]), total = std::stoull(m[4]);
    EXPECT_GE(hits, due(after_switch, before_read) - 1);
    EXPECT_LE(hits, due(before_switch, after_read) + 1);
    // The board's fixed load, 375 busy in 1000, in ns as simple_ondemand
    // leaves them: divided by 128 past 2^24.
    const uint64_t interval_ns = static_cast<uint64_t>(c.polling_ms) * 1000000;
    EXPECT_EQ(total, hits * (interval_ns >> 7));
    EXPECT_EQ(busy, hits * (interval_ns * 375 / 1000 >> 7));

    ASSERT_EQ(write_text(class_node(c.device, "governor"), "performance"), 11);
    std::string stopped = read_file(hist);
    usleep(3 * 1000 * static_cast<useconds_t>(c.polling_ms));
    EXPECT_EQ(read_file(hist), stopped) << "events without a polling governor";
}

INSTANTIATE_TEST_SUITE_P(Drivers, BoardMonitorEvent, testing::ValuesIn(kPollingCases), CaseName());

// ==== Which device the tool takes ====

TEST_F(Discovery, KnownLayoutComesBeforeOtherDevfreqDevices)
{
    START_BOARD(board_of(Platform::DeviceTree, [](Config& c) { c.dmc = true; }));
    start_tool();
    stop_after_rows(2);
    EXPECT_EQ(tool->output().substr(0, Header.size()), Header);
    EXPECT_EQ(board->journal(), concat(switch_writes(0), restore_writes(0)));
    EXPECT_TRUE(board->tracefs_log().empty());
    EXPECT_EQ(board->policy_state(), before);
}

struct FoundCase {
    const char* name;
    Config config;
    std::vector<std::string> args;
    const char* device;
    bool traced; // its load comes from the trace event, not dvfs_utilization
};

const FoundCase kFoundCases[] = {
    {"by_driver_mali",
     board_of(Platform::Vendor, [](Config& c) { c.of_node = false; }),
     {},
     simboard::VendorName,
     false},
    {"by_driver_panfrost",
     board_of(Platform::Mainline, [](Config& c) { c.of_node = false; }),
     {},
     simboard::MainlineName,
     true},
    {"by_driver_panthor",
     board_of(Platform::Mainline,
              [](Config& c) {
                  c.of_node = false;
                  c.mainline_driver = "panthor";
              }),
     {},
     simboard::MainlineName,
     true},
    {"by_compatible", board_of(Platform::Renamed), {}, simboard::RenamedName, true},
    {"by_misc_link",
     board_of(Platform::Vendor,
              [](Config& c) {
                  c.of_node = false;
                  c.vendor_driver = "";
              }),
     {},
     simboard::VendorName,
     false},
    {"beside_a_memory_controller",
     board_of(Platform::Mainline, [](Config& c) { c.dmc = true; }),
     {},
     simboard::MainlineName,
     true},
    {"named_long_form",
     board_of(Platform::TwoGpus),
     {"--device", "fb000000.gpu"},
     simboard::VendorName,
     false},
    // The vendor's node speaks for the GPU its misc device is, not another.
    {"named_beside_vendor_node",
     board_of(Platform::TwoGpus),
     {"-d", "fde60000.gpu"},
     simboard::MainlineName,
     true},
    {"named_memory_controller",
     board_of(Platform::Mainline, [](Config& c) { c.dmc = true; }),
     {"-d", "dmc"},
     simboard::DmcName,
     true},
    {"named_ahead_of_known_layout",
     board_of(Platform::DeviceTree, [](Config& c) { c.dmc = true; }),
     {"-d", "dmc"},
     simboard::DmcName,
     true},
    {"older_kernel_rule",
     board_of(Platform::Mainline, [](Config& c) { c.rule = simboard::LimitRule::Legacy; }),
     {},
     simboard::MainlineName,
     true},
    // Every devfreq entry is looked at, however many sort ahead of the GPU.
    {"behind_many_devfreq_devices",
     board_of(Platform::Mainline, [](Config& c) { c.other_devfreq = 40; }),
     {},
     simboard::MainlineName,
     true},
    {"tracefs_under_debugfs",
     board_of(Platform::Mainline, [](Config& c) { c.tracefs = Tracefs::DebugTracing; }),
     {},
     simboard::MainlineName,
     true},
};

class Found : public Discovery, public testing::WithParamInterface<FoundCase> {};

TEST_P(Found, EverySettingThroughItsClassEntry)
{
    const FoundCase& c = GetParam();
    START_BOARD(c.config);
    start_with(c.args);
    ASSERT_TRUE(tool->wait_for_rows(3)) << tool->output();
    if (c.traced) {
        EXPECT_EQ(board->instance_trigger(instance_of(tool_pid)), hist_trigger(c.device));
        EXPECT_EQ(board->trace_instances(), std::vector<std::string>{instance_of(tool_pid)});
    }
    stop_after_rows(3);
    EXPECT_EQ(tool->output().substr(0, Header.size()), Header);
    EXPECT_EQ(setting_writes(board->journal()), concat(class_switch(c.device), class_restore(c.device)));
    EXPECT_EQ(board->tracefs_log(),
              c.traced ? clean_trace_log(c.device, tool_pid) : std::vector<std::string>{});
    EXPECT_TRUE(board->trace_instances().empty());
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Boards, Found, testing::ValuesIn(kFoundCases), CaseName());

// ==== Refusals ====

struct RefusalCase {
    const char* name;
    Config config;
    std::vector<std::string> args;
    const char* output;
};

// A name too long to be a device's is refused all the same, and said whole.
const std::string kLongName(300, 'x');
const std::string kLongNameRefusal = "error: no devfreq device " + kLongName + "\n";

const RefusalCase kRefusalCases[] = {
    {"named_missing",
     board_of(Platform::Mainline),
     {"-d", "fb000000.gpu"},
     "error: no devfreq device fb000000.gpu\n"},
    {"named_up_a_level", board_of(Platform::Mainline), {"-d", "../x"}, "error: no devfreq device ../x\n"},
    // There is a device at the end of each of these paths; the names are
    // still not plain names.
    {"named_through_parent",
     board_of(Platform::Mainline),
     {"-d", "../devfreq/fde60000.gpu"},
     "error: no devfreq device ../devfreq/fde60000.gpu\n"},
    {"named_with_slash", board_of(Platform::Mainline), {"-d", "a/b"}, "error: no devfreq device a/b\n"},
    {"named_trailing_slash",
     board_of(Platform::Mainline),
     {"-d", "fde60000.gpu/"},
     "error: no devfreq device fde60000.gpu/\n"},
    {"named_dot", board_of(Platform::Mainline), {"-d", "."}, "error: no devfreq device .\n"},
    {"named_too_long", board_of(Platform::Mainline), {"-d", kLongName}, kLongNameRefusal.c_str()},
    {"named_dot_dot", board_of(Platform::Mainline), {"-d", ".."}, "error: no devfreq device ..\n"},
    {"none_but_a_memory_controller",
     board_of(Platform::NoGpu, [](Config& c) { c.dmc = true; }),
     {},
     "error: unknown platform\n"
     "devfreq devices seen, none a Mali GPU: dmc (driver rockchip-dmc, compatible rockchip,rk3399-dmc)\n"},
    {"no_devfreq_device",
     board_of(Platform::NoGpu),
     {},
     "error: unknown platform\nno devfreq device under /sys/class/devfreq\n"},
    {"several",
     board_of(Platform::TwoGpus),
     {},
     "error: several Mali GPUs: fb000000.gpu, fde60000.gpu; pick one with -d NAME\n"},
    {"several_beside_a_memory_controller",
     board_of(Platform::TwoGpus, [](Config& c) { c.dmc = true; }),
     {},
     "error: several Mali GPUs: fb000000.gpu, fde60000.gpu; pick one with -d NAME\n"},
};

class Refused : public Discovery, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refused, SaysWhyAndTouchesNothing)
{
    START_BOARD(GetParam().config);
    expect_refusal(GetParam().args, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Boards, Refused, testing::ValuesIn(kRefusalCases), CaseName());

// ==== What a found GPU shows ====

TEST_F(Discovery, VendorBoardReadsItsOwnNode)
{
    START_BOARD(board_of(Platform::Vendor));
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    EXPECT_EQ(last_row(tool->output()), FixedRow);
    stop_after_rows(2);
    EXPECT_TRUE(board->tracefs_log().empty());
}

TEST_F(Discovery, VendorBoardWithoutNodeReadsTheTraceEvent)
{
    START_BOARD(board_of(Platform::Vendor, [](Config& c) { c.dvfs_utilization = false; }));
    start_tool();
    // The core mask is there: only the utilisation comes another way.
    EXPECT_TRUE(tool->wait_for([](const std::string& out) { return last_row(out) == FixedRow; }))
        << testing::PrintToString(last_row(tool->output()));
    stop_after_rows(1);
    EXPECT_EQ(board->tracefs_log(), clean_trace_log(simboard::VendorName, tool_pid));
}

TEST_F(Discovery, TracedLoadFollowsTheBoard)
{
    START_BOARD(board_of(Platform::Mainline));
    start_with({"-i", "100", "-o", dir + "/trace.csv"});
    auto util_is = [&](const std::string& pct) {
        return [this, pct] { return last_csv_record()["util_pct"] == pct; };
    };
    EXPECT_TRUE(eventually(10, util_is("37.50"))) << read_file(dir + "/trace.csv");
    board->set_load(1, 3);
    EXPECT_TRUE(eventually(10, util_is("25.00"))) << read_file(dir + "/trace.csv");
    board->set_load(1, 0);
    EXPECT_TRUE(eventually(10, util_is("100.00"))) << read_file(dir + "/trace.csv");
    // The record and the row of one tick leave at different moments: the row
    // is waited for on its own.
    EXPECT_TRUE(tool->wait_for(util_shown("100.00%"))) << testing::PrintToString(last_row(tool->output()));
    std::vector<std::string> live = columns(last_row(tool->output()));
    ASSERT_EQ(live.size(), 6u) << last_row(tool->output());
    EXPECT_EQ(live[0], "100.00%");
    stop_after_rows(1);

    // No record has cores.
    std::vector<std::string> lines = lines_of(read_file(dir + "/trace.csv"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0] + "\n", CsvHeader);
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        std::map<std::string, std::string> f = csv_fields(lines[i]);
        EXPECT_EQ(f["cores"] + f["max_cores"] + f["core_mask"], "") << lines[i];
        EXPECT_EQ(f["freq_mhz"], "800") << lines[i];
    }
}

// A monitor polling every 500 ms raises its first event 500 ms after the
// switch: ticks every 10 ms find no event before it.
TEST_F(Discovery, NoFigureBeforeTheFirstEvent)
{
    START_BOARD(board_of(Platform::Vendor, [](Config& c) {
        c.dvfs_utilization = false;
        c.polling_ms = 500;
    }));
    const std::string trace = dir + "/trace.csv";
    start_with({"-i", "10", "-o", trace});
    EXPECT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    stop_after_rows(1);
    std::string out = tool->output();
    ASSERT_GT(out.size(), Header.size());
    std::string first_row = out.substr(Header.size(), out.find('\r', Header.size() + 1) - Header.size());
    // No figure yet: "-" on the row, as the record leaves it empty.
    EXPECT_EQ(columns(first_row)[0], "-") << first_row;
    EXPECT_EQ(columns(first_row)[1], "-") << first_row;
    std::vector<std::string> lines = lines_of(read_file(trace));
    ASSERT_GE(lines.size(), 2u);
    std::map<std::string, std::string> first = csv_fields(lines[1]);
    EXPECT_EQ(first["busy_time"] + first["idle_time"] + first["util_pct"] + first["norm_util_pct"], "")
        << lines[1];
    EXPECT_EQ(first["core_mask"], "0xf") << lines[1];
}

// Without a core mask the frequency is the plain one, and the normalised
// utilisation scales by the frequency alone: a cooling device's cap, come
// after the start, halves it against the upper limit saved then.
TEST_F(Discovery, MainlineBoardRowWithoutCores)
{
    START_BOARD(board_of(Platform::Mainline));
    start_tool();
    EXPECT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    EXPECT_EQ(columns(last_row(tool->output())),
              (std::vector<std::string>{"37.50%", "37.50%", "800 MHz", "-", "-", "-"}));
    set_other_cap(400000000);
    EXPECT_TRUE(tool->wait_for([](const std::string& out) {
        return columns(last_row(out)) ==
               std::vector<std::string>{"37.50%", "18.75%", "400 MHz", "-", "-", "-"};
    })) << testing::PrintToString(last_row(tool->output()));
    set_other_cap(0);
    stop_after_rows(1);
}

struct UnreadCase {
    const char* name;
    Config config;
    std::vector<std::string> args;
    const char* notice;
    bool writes; // the run switches the GPU
};

const UnreadCase kUnreadCases[] = {
    {"watch_only_no_tracefs",
     board_of(Platform::Mainline, [](Config& c) { c.tracefs = Tracefs::Absent; }),
     {"-w"},
     "No utilisation figures: the GPU has no dvfs_utilization node, and tracefs is not there.\n",
     false},
    {"no_tracefs",
     board_of(Platform::Mainline, [](Config& c) { c.tracefs = Tracefs::Absent; }),
     {},
     "No utilisation figures: the GPU has no dvfs_utilization node, and tracefs is not there.\n",
     true},
};

class Unread : public Discovery, public testing::WithParamInterface<UnreadCase> {};

TEST_P(Unread, SaysWhyOnceAndLeavesTheFiguresOut)
{
    const UnreadCase& c = GetParam();
    START_BOARD(c.config);
    for (const char* format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = c.args;
        const std::string trace = dir + "/trace." + format;
        args.insert(args.end(), {"-f", format, "-o", trace});
        start_with(args);
        stop_after_rows(3);
        const std::string notice = c.notice;
        EXPECT_EQ(tool->output().substr(0, notice.size() + Header.size()), notice + Header);
        std::vector<std::string> live = columns(last_row(tool->output()));
        ASSERT_EQ(live.size(), 6u);
        EXPECT_EQ(live[0], "-");
        EXPECT_EQ(live[1], "-");
        std::string records = read_file(trace);
        std::vector<std::string> lines = lines_of(records);
        ASSERT_GE(lines.size(), 3u) << records;
        for (size_t i = std::string(format) == "csv" ? 1 : 0; i < lines.size(); ++i) {
            if (lines[i].empty())
                continue;
            if (std::string(format) == "csv") {
                std::map<std::string, std::string> f = csv_fields(lines[i]);
                EXPECT_EQ(f["busy_time"] + f["idle_time"] + f["util_pct"] + f["norm_util_pct"], "")
                    << lines[i];
            } else {
                for (const char* key : {"busy_time", "idle_time", "util_pct", "norm_util_pct"})
                    EXPECT_NE(lines[i].find(std::string("\"") + key + "\":null"), std::string::npos)
                        << key << " in " << lines[i];
            }
        }
    }
    if (c.writes) {
        // Two runs, each a switch and a restore.
        EXPECT_EQ(setting_writes(board->journal()).size(),
                  2 * (switch_writes().size() + restore_writes().size()));
    } else {
        EXPECT_TRUE(board->journal().empty());
    }
    EXPECT_TRUE(board->tracefs_log().empty());
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Boards, Unread, testing::ValuesIn(kUnreadCases), CaseName());

TEST_F(Discovery, GovernorThatDoesNotPollLeavesTheFiguresOut)
{
    START_BOARD(board_of(Platform::Mainline));
    // The governor keeps reading "performance", whatever is written to it.
    board->set_text(class_node(simboard::MainlineName, "governor"), "performance\n");
    start_tool();
    stop_after_rows(2);
    const std::string notice =
        "No utilisation figures: the GPU has no dvfs_utilization node, and its governor does not poll.\n";
    EXPECT_EQ(tool->output().substr(0, notice.size() + Header.size()), notice + Header);
    EXPECT_EQ(columns(last_row(tool->output()))[0], "-");
    EXPECT_TRUE(board->tracefs_log().empty());
}

TEST_F(Discovery, JsonRecordsHoldNullCores)
{
    START_BOARD(board_of(Platform::Mainline));
    const std::string trace = dir + "/trace.json";
    start_with({"-f", "json", "-o", trace});
    const std::regex traced("\"util_pct\":37\\.50?[,}]");
    EXPECT_TRUE(eventually(10, [&] { return std::regex_search(read_file(trace), traced); }))
        << read_file(trace);
    stop_after_rows(1);
    std::vector<std::string> lines = lines_of(read_file(trace));
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        if (!line.empty()) {
            EXPECT_NE(line.find("\"cores\":null,\"max_cores\":null,\"core_mask\":null"), std::string::npos)
                << line;
        }
    }
}

// ==== Each monitor's own instance ====

// The usual mainline board: its governor already polls, so an owner
// switches nothing.
Config polling_board()
{
    return board_of(Platform::Mainline, [](Config& c) { c.governor = "simple_ondemand"; });
}

std::vector<std::string> sorted_instances(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

struct SideBySideCase {
    const char* name;
    std::vector<std::string> first_args;
    std::vector<std::string> second_args;
    bool first_ends; // the first to start is the first to end
};

const SideBySideCase kSideBySideCases[] = {
    {"owner_ends_before_watcher", {}, {"-w"}, true},
    {"watcher_ends_before_owner", {}, {"-w"}, false},
    {"watcher_started_first_ends_first", {"-w"}, {}, true},
    {"owner_ends_before_viewer", {}, {}, true},
    {"viewer_ends_before_owner", {}, {}, false},
    {"two_watchers", {"-w"}, {"-w"}, true},
};

class SideBySide : public Discovery, public testing::WithParamInterface<SideBySideCase> {};

// Each reads the load through an instance of its own, and keeps reading it
// when the other has ended and taken its instance away.
TEST_P(SideBySide, BothReadTheLoadAndEachKeepsIt)
{
    const SideBySideCase& c = GetParam();
    START_BOARD(polling_board());
    start_with(c.first_args);
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    std::unique_ptr<ToolRun> first = std::move(tool);
    start_with(c.second_args);
    std::unique_ptr<ToolRun> second = std::move(tool);
    EXPECT_TRUE(second->wait_for(util_shown("37.50%"))) << testing::PrintToString(second->output());
    EXPECT_EQ(second->output().find("No utilisation figures"), std::string::npos) << second->output();
    EXPECT_EQ(board->trace_instances(),
              sorted_instances({instance_of(first->pid()), instance_of(second->pid())}));

    std::unique_ptr<ToolRun>& ending = c.first_ends ? first : second;
    std::unique_ptr<ToolRun>& staying = c.first_ends ? second : first;
    const pid_t staying_pid = staying->pid();
    ending->send(SIGINT);
    EXPECT_TRUE(exited_with(ending->wait(), 0));
    EXPECT_EQ(board->trace_instances(), std::vector<std::string>{instance_of(staying_pid)});
    board->set_load(1, 3);
    EXPECT_TRUE(staying->wait_for(util_shown("25.00%")))
        << testing::PrintToString(last_row(staying->output()));
    tool = std::move(staying);
    stop_after_rows(1);
    EXPECT_TRUE(board->trace_instances().empty()) << testing::PrintToString(board->tracefs_log());
    EXPECT_TRUE(setting_writes(board->journal()).empty());
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Monitors, SideBySide, testing::ValuesIn(kSideBySideCases), CaseName());

// A switching owner and a watcher: the watcher's load comes from the
// governor the owner set, through its own instance all the same.
TEST_F(Discovery, WatcherReadsTheLoadBesideASwitchingOwner)
{
    START_BOARD(board_of(Platform::Mainline));
    start_tool();
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    std::unique_ptr<ToolRun> owner = std::move(tool);
    start_with({"-w", "-q", "-f", "json", "-o", dir + "/watch.json"});
    const std::regex traced("\"util_pct\":37\\.50?[,}]");
    EXPECT_TRUE(eventually(10, [&] { return std::regex_search(read_file(dir + "/watch.json"), traced); }))
        << read_file(dir + "/watch.json");
    tool->send(SIGINT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    tool = std::move(owner);
    stop_after_rows(1);
    EXPECT_TRUE(board->trace_instances().empty());
    EXPECT_EQ(board->policy_state(), before);
}

// Someone else's trigger in this monitor's instance: its histogram comes
// first, as the kernel lists the newest first, and is never taken for the
// monitor's own.
struct ForeignCase {
    const char* name;
    simboard::ForeignTrigger trigger;
};

const ForeignCase kForeignCases[] = {
    {"paused_sorted_otherwise",
     {"hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=busy_time:size=2048 if dev_name == "
      "\"fde60000.gpu\"",
      simboard::MainlineName, 900, 1000, true, 0}},
    {"counting_under_a_narrower_filter",
     {"hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048 if dev_name == "
      "\"fde60000.gpu\" && busy_time > 0",
      simboard::MainlineName, 900, 1000, true, 0}},
    // Every device's entry ahead of the monitor's own: a histogram of
    // several kilobytes, read whole.
    {"unfiltered_kilobytes_ahead",
     {"hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048", simboard::MainlineName,
      900, 1000, true, 40}},
};

class ForeignTriggerInInstance : public Discovery, public testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignTriggerInInstance, ReadsOnlyItsOwnHistogram)
{
    START_BOARD(board_of(Platform::Mainline));
    start_tool();
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    // The monitor's one instance, whatever its name.
    std::vector<std::string> instances = board->trace_instances();
    ASSERT_EQ(instances.size(), 1u);
    board->add_foreign_trigger(instances.front(), GetParam().trigger);
    ASSERT_GT(read_file(monitor_file(instances.front(), "hist")).size(),
              GetParam().trigger.padding ? 4096u : 0u);
    board->set_load(1, 3);
    EXPECT_TRUE(tool->wait_for(util_shown("25.00%"))) << testing::PrintToString(last_row(tool->output()));
    board->set_load(1, 0);
    EXPECT_TRUE(tool->wait_for(util_shown("100.00%"))) << testing::PrintToString(last_row(tool->output()));
    stop_after_rows(1);
    EXPECT_EQ(tool->output().find("90.00%"), std::string::npos);
    EXPECT_TRUE(board->trace_instances().empty());
}

INSTANTIATE_TEST_SUITE_P(Instances, ForeignTriggerInInstance, testing::ValuesIn(kForeignCases), CaseName());

// ---- What earlier runs and other programs left ----

struct LeftOverCase {
    const char* name;
    std::function<pid_t()> monitor; // whose pid the instance is named after
    bool held;                      // a file of it is open elsewhere: it cannot go
    std::vector<std::string> args;
};

const LeftOverCase kLeftOverCases[] = {
    {"dead_monitor", dead_pid, false, {}},
    {"dead_monitor_watching_start", dead_pid, false, {"-w"}},
    // The pid lives on in a process that is not a monitor.
    {"pid_now_another_programs", [] { return getpid(); }, false, {}},
    {"held_open", dead_pid, true, {"-w"}},
};

class LeftOverInstance : public Discovery, public testing::WithParamInterface<LeftOverCase> {};

TEST_P(LeftOverInstance, IsRemovedAtStartWithALine)
{
    const LeftOverCase& c = GetParam();
    START_BOARD(polling_board());
    const pid_t left_by = c.monitor();
    const std::string name = instance_of(left_by);
    board->make_instance(name, simboard::MainlineName);
    int held = c.held ? open(monitor_file(name, "hist").c_str(), O_RDONLY) : -1;
    if (c.held) {
        ASSERT_GE(held, 0);
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-n", "3"});
    start_with(args);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    if (held >= 0)
        close(held);
    const std::string out = tool->output();
    if (c.held) {
        EXPECT_EQ(out.find("Removed"), std::string::npos) << out;
        EXPECT_EQ(board->trace_instances(), std::vector<std::string>{name});
        ASSERT_FALSE(board->tracefs_log().empty());
        EXPECT_EQ(board->tracefs_log().front(), "rmdir " + name + " EBUSY");
    } else {
        EXPECT_EQ(out.substr(0, removed_line(left_by).size() + Header.size()),
                  removed_line(left_by) + Header);
        EXPECT_TRUE(board->trace_instances().empty());
        ASSERT_FALSE(board->tracefs_log().empty());
        EXPECT_EQ(board->tracefs_log().front(), "rmdir " + name + " ok");
    }
    EXPECT_EQ(out.find("Settings"), std::string::npos) << out;
    EXPECT_TRUE(setting_writes(board->journal()).empty());
}

INSTANTIATE_TEST_SUITE_P(Instances, LeftOverInstance, testing::ValuesIn(kLeftOverCases), CaseName());

// Instances whose names are not a monitor's, and a live monitor's, are
// neither read nor touched, whatever they hold.
TEST_F(Discovery, OthersInstancesAreLeftAlone)
{
    START_BOARD(polling_board());
    start_with({"-w"});
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    std::unique_ptr<ToolRun> watcher = std::move(tool);
    const std::vector<std::string> others = {"other_tool",
                                             "gpu_utilization_clock_tracing.12x",
                                             "gpu_utilization_clock_tracing_2",
                                             "gpu_utilization_clock_tracing.0",
                                             "gpu_utilization_clock_tracing.2147483647",
                                             "gpu_utilization_clock_tracing.4194304"};
    for (const std::string& name : others)
        board->make_instance(name, simboard::MainlineName);
    board->add_foreign_trigger("other_tool",
                               {"hist:keys=dev_name:vals=hitcount,busy_time:sort=hitcount:size=2048",
                                simboard::MainlineName, 900, 1000, true, 0});
    const size_t logged = board->tracefs_log().size();
    start_with({"-n", "3"});
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(tool->output().find("Removed"), std::string::npos) << tool->output();
    std::vector<std::string> log = board->tracefs_log();
    for (size_t i = logged; i < log.size(); ++i)
        EXPECT_NE(log[i].find(instance_of(tool_pid)), std::string::npos) << log[i];
    tool = std::move(watcher);
    stop_after_rows(1);
    std::vector<std::string> expected = others;
    EXPECT_EQ(board->trace_instances(), sorted_instances(expected));
    for (const std::string& name : others)
        EXPECT_EQ(board->instance_trigger(name), hist_trigger(simboard::MainlineName)) << name;
}

// The one instance an earlier version shared among its monitors goes once
// no other monitor runs that could be one of that version.
TEST_F(Discovery, EarlierVersionsInstanceGoesWhenNoOtherMonitorRuns)
{
    // A process namespace of its own: the monitors of tests that run beside
    // this one are out of its sight.
    const std::vector<std::string> alone = {"unshare", "--pid", "--fork", "--mount-proc"};
    if (system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no process namespace here";
    START_BOARD(polling_board());
    board->make_instance(SharedInstance, simboard::MainlineName);
    start_with({"-w", "-n", "3"}, alone);
    EXPECT_TRUE(exited_with(tool->wait(), 0)) << tool->output();
    const std::string line =
        "Removed the tracefs instance gpu_utilization_clock_tracing left by an earlier version.\n";
    EXPECT_EQ(tool->output().substr(0, line.size() + Header.size()), line + Header);
    EXPECT_TRUE(board->trace_instances().empty());
}

TEST_F(Discovery, EarlierVersionsInstanceStaysWhileAnotherMonitorRuns)
{
    START_BOARD(polling_board());
    board->make_instance(SharedInstance, simboard::MainlineName);
    // A process under the tool's name, as a monitor of the earlier version
    // shows: its name is what the kernel took from the file run.
    std::string file = tool_command().front();
    std::string comm = file.substr(file.rfind('/') + 1).substr(0, 15);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t earlier = fork();
    if (earlier == 0) {
        prctl(PR_SET_NAME, comm.c_str(), 0, 0, 0);
        close(ready[0]);
        close(ready[1]);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 0);
    close(ready[0]);
    start_with({"-w", "-n", "3"});
    EXPECT_TRUE(exited_with(tool->wait(), 0)) << tool->output();
    kill(earlier, SIGKILL);
    waitpid(earlier, nullptr, 0);
    EXPECT_EQ(tool->output().find("Removed"), std::string::npos) << tool->output();
    EXPECT_EQ(board->trace_instances(), std::vector<std::string>{SharedInstance});
}

// ---- A run killed outright ----

struct KilledCase {
    const char* name;
    std::vector<std::string> args;
};

// Neither switches anything: the instance is all they leave.
const KilledCase kKilledCases[] = {
    {"watcher", {"-w"}},
    {"unswitched_owner", {}},
};

class KilledRun : public Discovery, public testing::WithParamInterface<KilledCase> {};

TEST_P(KilledRun, GuardianRemovesItsInstanceAtOnce)
{
    START_BOARD(polling_board());
    start_with(GetParam().args);
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    const pid_t monitor = tool->pid();
    EXPECT_EQ(children_of(monitor).size(), 1u);
    ASSERT_EQ(board->trace_instances(), std::vector<std::string>{instance_of(monitor)});
    kill(monitor, SIGKILL);
    tool->wait();
    EXPECT_TRUE(eventually(20, [&] { return board->trace_instances().empty(); }))
        << testing::PrintToString(board->tracefs_log());
    EXPECT_TRUE(eventually(20, [&] { return tool->errors() == removed_line(monitor); })) << tool->errors();
    EXPECT_TRUE(setting_writes(board->journal()).empty());
    EXPECT_EQ(board->policy_state(), before);
}

TEST_P(KilledRun, NextStartRemovesItsInstance)
{
    START_BOARD(polling_board());
    start_with(GetParam().args);
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    const pid_t monitor = tool->pid();
    kill_with_guardian(monitor);
    tool->wait();
    ASSERT_EQ(board->trace_instances(), std::vector<std::string>{instance_of(monitor)});

    start_with({"-w", "-n", "3"});
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(tool->output().substr(0, removed_line(monitor).size() + Header.size()),
              removed_line(monitor) + Header);
    EXPECT_TRUE(board->trace_instances().empty());
    // An owner that switched nothing is not said to have had settings put back.
    start_with({"-n", "3"});
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(tool->output().substr(0, Header.size()), Header);
    EXPECT_TRUE(setting_writes(board->journal()).empty());
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledRun, testing::ValuesIn(kKilledCases), CaseName());

// A file of the killed watcher's instance held open elsewhere: the kernel
// refuses its removal (EBUSY). Let go within the guardian's few seconds of
// looking, the guardian removes it and says so; held longer, the guardian
// says nothing and the next start removes it, with the line.
struct HeldCase {
    const char* name;
    useconds_t held_us;
    bool guardian_removes;
};

const HeldCase kHeldCases[] = {
    {"let_go_at_once", 1000000, true},
    {"held_past_the_guardian", 4500000, false},
};

class HeldInstance : public Discovery, public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldInstance, GoesOnceLetGo)
{
    const HeldCase& c = GetParam();
    START_BOARD(polling_board());
    start_with({"-w"});
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    const pid_t monitor = tool->pid();
    const std::string name = instance_of(monitor);
    int held = open(monitor_file(name, "hist").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    std::vector<pid_t> guardian = children_of(monitor);
    kill(monitor, SIGKILL);
    tool->wait();
    usleep(c.held_us);
    EXPECT_EQ(board->trace_instances(), std::vector<std::string>{name});
    close(held);
    if (c.guardian_removes) {
        EXPECT_TRUE(eventually(20, [&] { return board->trace_instances().empty(); }))
            << testing::PrintToString(board->tracefs_log());
        EXPECT_TRUE(eventually(20, [&] { return tool->errors() == removed_line(monitor); })) << tool->errors();
        return;
    }
    // The guardian has given up, without a word.
    EXPECT_EQ(guardian.size(), 1u);
    EXPECT_TRUE(eventually(20, adopted_guardians_ended));
    EXPECT_EQ(tool->errors(), "");
    EXPECT_EQ(board->trace_instances(), std::vector<std::string>{name});
    start_with({"-w", "-n", "3"});
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(tool->output().substr(0, removed_line(monitor).size() + Header.size()),
              removed_line(monitor) + Header);
    EXPECT_TRUE(board->trace_instances().empty());
}

INSTANTIATE_TEST_SUITE_P(Held, HeldInstance, testing::ValuesIn(kHeldCases), CaseName());

// ---- A switching owner's instance goes with its settings ----

TEST_F(Discovery, GuardianRemovesTheInstanceAndRestores)
{
    START_BOARD(board_of(Platform::Mainline));
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    const pid_t monitor = tool->pid();
    ASSERT_EQ(board->trace_instances(), std::vector<std::string>{instance_of(monitor)});
    std::string record = board->state_text().value_or("");
    EXPECT_NE(record.find("\nplatform 2\ndevice fde60000.gpu\n"), std::string::npos) << record;
    kill(monitor, SIGKILL);
    tool->wait();
    EXPECT_TRUE(eventually(20, [&] { return board->policy_state() == before; }));
    EXPECT_TRUE(eventually(20, [&] { return board->trace_instances().empty(); }));
    EXPECT_EQ(board->tracefs_log().back(), "rmdir " + instance_of(monitor) + " ok");
    EXPECT_TRUE(eventually(20, [&] {
        return tool->errors() == removed_line(monitor) + "Settings of monitor " + std::to_string(monitor) +
                                     ", which ended without restoring them, were put back.\n";
    })) << tool->errors();
}

// A board whose settings cannot be read keeps its record for a later start,
// but the trace is no setting: the guardian takes it away all the same.
TEST_F(Discovery, GuardianRemovesTheInstanceOfAnUnreadableBoard)
{
    START_BOARD(board_of(Platform::Mainline));
    start_tool();
    ASSERT_TRUE(tool->wait_for(util_shown("37.50%"))) << testing::PrintToString(last_row(tool->output()));
    ASSERT_EQ(board->trace_instances(), std::vector<std::string>{instance_of(tool_pid)});
    board->set_fault(std::string("/sys/class/devfreq/") + simboard::MainlineName + "/governor",
                     Fault::ReadError);
    kill(tool->pid(), SIGKILL);
    tool->wait();
    EXPECT_TRUE(eventually(8, [&] { return board->trace_instances().empty(); }))
        << testing::PrintToString(board->tracefs_log());
    EXPECT_NE(board->state_text().value_or("").find("\nplatform 2\ndevice fde60000.gpu\n"),
              std::string::npos);
}

struct RepairCase {
    const char* name;
    Config config;
    std::vector<std::string> first_args;  // the run that is killed
    std::vector<std::string> second_args; // the next start
    const char* device;                   // the one the first run switched
};

const RepairCase kRepairCases[] = {
    {"discovered", board_of(Platform::Mainline), {}, {}, simboard::MainlineName},
    // The record names the device, whichever the next start takes.
    {"named_then_known_layout",
     board_of(Platform::DeviceTree, [](Config& c) { c.dmc = true; }),
     {"-d", "dmc"},
     {},
     simboard::DmcName},
};

class RepairNamed : public Discovery, public testing::WithParamInterface<RepairCase> {};

TEST_P(RepairNamed, NextStartPutsBackTheRecordedDevice)
{
    const RepairCase& c = GetParam();
    START_BOARD(c.config);
    start_with(c.first_args);
    ASSERT_TRUE(tool->wait_for_rows(2));
    pid_t first = tool->pid();
    std::string record = board->state_text(c.device).value_or("");
    EXPECT_NE(record.find(std::string("\nplatform 2\ndevice ") + c.device + "\n"), std::string::npos)
        << record;
    kill_with_guardian(first);
    tool->wait();
    ASSERT_NE(board->policy_state(), before);

    start_with(c.second_args);
    ASSERT_TRUE(tool->wait_for_rows(1));
    // The instance the killed run left goes first, whether or not the next
    // start traces; then the settings.
    const std::string notice = removed_line(first) + "Settings left by an earlier run (pid " +
                               std::to_string(first) + ") were put back.\n";
    EXPECT_EQ(tool->output().substr(0, notice.size()), notice);
    stop_after_rows(1);
    EXPECT_EQ(board->policy_state(), before);
    for (const std::string& name : board->trace_instances())
        EXPECT_NE(name, instance_of(first));
}

INSTANTIATE_TEST_SUITE_P(Records, RepairNamed, testing::ValuesIn(kRepairCases), CaseName());

// A record kept for a later try keeps no trace: the instance is the dead
// owner's, and nothing reads it.
TEST_F(Discovery, NextStartRemovesTheTraceOfAnUnreadableBoard)
{
    START_BOARD(board_of(Platform::Mainline));
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    pid_t first = tool->pid();
    kill_with_guardian(first);
    tool->wait();
    ASSERT_EQ(board->trace_instances(), std::vector<std::string>{instance_of(first)});
    board->set_fault(std::string("/sys/class/devfreq/") + simboard::MainlineName + "/governor",
                     Fault::ReadError);

    start_with({"-n", "2"});
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 0)) << status << tool->output();
    EXPECT_NE(tool->output().find("could not be read"), std::string::npos) << tool->output();
    EXPECT_NE(tool->output().find(removed_line(first)), std::string::npos) << tool->output();
    EXPECT_TRUE(board->trace_instances().empty()) << testing::PrintToString(board->tracefs_log());
    EXPECT_NE(board->state_text().value_or("").find("\nplatform 2\ndevice fde60000.gpu\n"),
              std::string::npos);
}

} // namespace
