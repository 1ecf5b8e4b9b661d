// The metrics file: the real binary on the simulated board, its file read as the collector reads it.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace {

PRINT_CASES_BY_NAME

// "name{labels}" -> value, for every sample line.
std::map<std::string, double> samples_of(const std::string& text)
{
    std::map<std::string, double> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.rfind(' ');
        values[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return values;
}

std::string dt(const std::string& name)
{
    return name + "{device=\"15000000.gpu\"}";
}

struct TraceRow {
    uint64_t mono_ns;
    double util_pct;
    uint64_t cur_freq_hz;
    uint32_t cores;
};

std::vector<TraceRow> read_csv(const std::string& path)
{
    std::vector<TraceRow> rows;
    std::istringstream lines(read_file(path));
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');)
            f.push_back(field);
        if (!line.empty() && line.back() == ',')
            f.emplace_back();
        if (f.size() == 13)
            rows.push_back({std::stoull(f[1]), std::stod(f[4]), std::stoull(f[7]),
                            static_cast<uint32_t>(std::stoul(f[8]))});
    }
    return rows;
}

class Metrics : public OnBoardWithDir {
protected:
    void TearDown() override
    {
        umount2((dir + "/ro").c_str(), MNT_DETACH);
        umount2((dir + "/gpu.prom").c_str(), MNT_DETACH);
        OnBoardWithDir::TearDown();
    }

    // The names in the test's directory, "." and ".." left out.
    std::set<std::string> entries()
    {
        std::set<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

    // The monitor's own temporary file beside `file` in the test's directory.
    std::string temporary_of(const std::string& file, pid_t pid)
    {
        return dir + "/." + file + "." + std::to_string(pid) + ".tmp";
    }

    Config lively()
    {
        Config config;
        config.load = simboard::Load::Lively;
        return config;
    }
};

// ---- A file that cannot be written: refused before anything is touched ----

struct RefusedCase {
    const char* name;
    const char* path; // below the test's directory
    const char* reason;
};

const RefusedCase kRefusedCases[] = {
    {"no_such_directory", "/absent/gpu.prom", "No such file or directory"},
    {"a_directory", "", "Is a directory"},
    {"read_only_directory", "/ro/gpu.prom", "Read-only file system"},
};

class MetricsRefused : public Metrics, public testing::WithParamInterface<RefusedCase> {};

TEST_P(MetricsRefused, StatusOneAndNothingTouched)
{
    START_BOARD();
    // Root writes wherever permissions say no: a read-only mount refuses
    // even root, and this process has a mount namespace of its own.
    ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", (dir + "/ro").c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << strerror(errno);
    std::string path = dir + GetParam().path;
    start_with({"-q", "-m", path, "-o", dir + "/trace.csv"});
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 1)) << status;
    EXPECT_EQ(tool->errors(), "error: cannot write metrics " + path + ": " + GetParam().reason + "\n");
    EXPECT_EQ(tool->output(), "");
    EXPECT_TRUE(board->journal().empty());
    EXPECT_EQ(board->state_text(), std::nullopt);
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_EQ(entries(), std::set<std::string>{"ro"}) << "something was left in the directory";
}

INSTANTIATE_TEST_SUITE_P(Paths, MetricsRefused, testing::ValuesIn(kRefusedCases), CaseName());

// ---- FILE is a regular file or nothing: anything else stays as it is ----

struct NotRegularCase {
    const char* name;
    // Makes it at `path` in the directory `dir`; false where this machine cannot.
    bool (*plant)(const std::string& path, const std::string& dir);
    const char* reason;
    mode_t type; // what stays at the path
};

const NotRegularCase kNotRegularCases[] = {
    {"fifo", [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0644) == 0; },
     "not a regular file", S_IFIFO},
    // As /dev/null is, where root runs the tool: made here, not taken from /dev.
    {"character_device",
     [](const std::string& path, const std::string&) {
         return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     },
     "not a regular file", S_IFCHR},
    {"link_to_a_file",
     [](const std::string& path, const std::string& dir) {
         std::ofstream(dir + "/target") << "the user's own";
         return symlink("target", path.c_str()) == 0;
     },
     "a symbolic link, not a regular file", S_IFLNK},
    // As /dev/stdout is.
    {"link_to_standard_output",
     [](const std::string& path, const std::string&) {
         return symlink("/proc/self/fd/1", path.c_str()) == 0;
     },
     "a symbolic link, not a regular file", S_IFLNK},
};

class MetricsNotRegular : public Metrics, public testing::WithParamInterface<NotRegularCase> {
protected:
    void expect_left_alone(const std::string& path, const std::set<std::string>& planted)
    {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, GetParam().type);
        if (planted.count("target")) {
            EXPECT_EQ(read_file(dir + "/target"), "the user's own");
        }
        EXPECT_EQ(entries(), planted) << "a temporary file was left behind";
    }
};

TEST_P(MetricsNotRegular, RefusedAtStartWithStatusOneAndNothingTouched)
{
    START_BOARD();
    std::string path = dir + "/gpu.prom";
    if (!GetParam().plant(path, dir))
        GTEST_SKIP() << "cannot make it here: " << strerror(errno);
    std::set<std::string> planted = entries();
    start_with({"-q", "-n", "3", "-i", "10", "-m", path});
    EXPECT_TRUE(exited_with(tool->wait(), 1));
    EXPECT_EQ(tool->errors(), "error: cannot write metrics " + path + ": " + GetParam().reason + "\n");
    EXPECT_EQ(tool->output(), "");
    EXPECT_TRUE(board->journal().empty());
    EXPECT_EQ(board->state_text(), std::nullopt);
    EXPECT_EQ(board->policy_state(), before);
    expect_left_alone(path, planted);
}

TEST_P(MetricsNotRegular, PutThereDuringTheRunNeverReplacedAndSaidOnce)
{
    START_BOARD();
    std::string path = dir + "/gpu.prom";
    start_with({"-w", "-q", "-i", "10", "-m", path});
    ASSERT_TRUE(eventually(5, [&] { return access(path.c_str(), F_OK) == 0; }));
    // The monitor may put a new file there between the two: planted again.
    bool planted_it = false;
    for (int i = 0; i < 5 && !planted_it; ++i) {
        unlink(path.c_str());
        planted_it = GetParam().plant(path, dir);
        if (!planted_it && errno != EEXIST)
            break;
    }
    if (!planted_it) {
        tool->send(SIGTERM);
        tool->wait();
        GTEST_SKIP() << "cannot make it here: " << strerror(errno);
    }
    // A write under way at the plant holds its temporary file until it has
    // looked at the name: that file is the monitor's, not the plant's, and
    // must be gone at the end.
    std::set<std::string> planted = entries();
    planted.erase(".gpu.prom." + std::to_string(tool_pid) + ".tmp");
    const std::string said = "error: cannot write metrics " + path + ": " + GetParam().reason + "\n";
    EXPECT_TRUE(eventually(5, [&] { return tool->errors() == said; })) << tool->errors();
    // Two more seconds: two more tries, not another word.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    tool->send(SIGTERM);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(tool->errors(), said);
    expect_left_alone(path, planted);
}

INSTANTIATE_TEST_SUITE_P(Entries, MetricsNotRegular, testing::ValuesIn(kNotRegularCases), CaseName());

// ---- The temporary file is the monitor's own ----

TEST_F(Metrics, TemporaryFileIsItsOwnAndAKilledMonitorsIsRemoved)
{
    START_BOARD();
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // Another program's name for a file of its own, a live monitor's
    // temporary file, a killed one's, and a killed one's beside another FILE.
    const std::map<std::string, std::string> kept = {
        {"gpu.prom.tmp", "another program's"},
        {".gpu.prom." + std::to_string(getpid()) + ".tmp", "a live monitor's"},
        {".other.prom." + std::to_string(dead) + ".tmp", "for the other file's next start"},
    };
    for (const auto& [name, text] : kept)
        std::ofstream(dir + "/" + name) << text;
    const std::string killed = ".gpu.prom." + std::to_string(dead) + ".tmp";
    std::ofstream(dir + "/" + killed) << "a killed monitor's";
    std::string prom = dir + "/gpu.prom";
    start_with({"-w", "-q", "-n", "3", "-i", "10", "-m", prom});
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
    EXPECT_EQ(tool->errors(), "");
    for (const auto& [name, text] : kept)
        EXPECT_EQ(read_file(dir + "/" + name), text) << name;
    std::set<std::string> expected = {"gpu.prom"};
    for (const auto& entry : kept)
        expected.insert(entry.first);
    EXPECT_EQ(entries(), expected);
    EXPECT_NE(read_file(prom).find("mali_gpu_monitor_samples_total{device=\"15000000.gpu\"} 3\n"),
              std::string::npos);
}

// ---- A write that fails is said once, and tried again ----

struct FailedWriteCase {
    const char* name;
    const char* reason;
    // Breaks and mends the next write of `prom`, whose temporary file is `temp`.
    std::function<void(const std::string&dir, const std::string&prom, const std::string&temp)> fail, mend;
};

const FailedWriteCase kFailedWriteCases[] = {
    {"file_bind_mounted", "Device or resource busy",
     [](const std::string& dir, const std::string& prom, const std::string&) {
         std::ofstream(dir + "/served") << "mounted over";
         ASSERT_EQ(mount((dir + "/served").c_str(), prom.c_str(), nullptr, MS_BIND, nullptr), 0)
             << strerror(errno);
     },
     [](const std::string&, const std::string& prom, const std::string&) {
         ASSERT_EQ(umount2(prom.c_str(), MNT_DETACH), 0);
     }},
    {"directory_at_the_temporary_name", "Is a directory",
     [](const std::string&, const std::string&, const std::string& temp) {
         ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
     },
     [](const std::string&, const std::string&, const std::string& temp) {
         ASSERT_EQ(rmdir(temp.c_str()), 0);
     }},
};

class MetricsFailedWrite : public Metrics, public testing::WithParamInterface<FailedWriteCase> {};

TEST_P(MetricsFailedWrite, SaidOnceAndTriedAgainEverySecond)
{
    START_BOARD(lively());
    std::string prom = dir + "/gpu.prom";
    start_with({"-w", "-q", "-i", "10", "-m", prom});
    std::string temp = temporary_of("gpu.prom", tool_pid);
    ASSERT_TRUE(eventually(5, [&] { return !read_file(prom).empty(); }));
    GetParam().fail(dir, prom, temp);
    const std::string said = "error: cannot write metrics " + prom + ": " + GetParam().reason + "\n";
    EXPECT_TRUE(eventually(5, [&] { return tool->errors() == said; })) << tool->errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(tool->errors(), said);
    GetParam().mend(dir, prom, temp);
    // Mended, the next second's write goes through.
    std::string last = read_file(prom);
    EXPECT_TRUE(eventually(5, [&] { return read_file(prom) != last; }));
    tool->send(SIGTERM);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(tool->errors(), said);
    EXPECT_EQ(access(temp.c_str(), F_OK), -1) << "the temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Faults, MetricsFailedWrite, testing::ValuesIn(kFailedWriteCases), CaseName());

// ---- Any device name, the widest file ----

// promtool's word on a metrics file and its status; nullopt where it is not installed.
std::optional<std::string> promtool_check(const std::string& path)
{
    if (system("command -v promtool >/dev/null 2>&1") != 0)
        return std::nullopt;
    std::string command = "promtool check metrics <'" + path + "' 2>&1; echo \"status $?\"";
    FILE* p = popen(command.c_str(), "r");
    std::string said;
    char buf[512];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        said.append(buf, n);
    if (p)
        pclose(p);
    return said;
}

// U+FFFD, for each byte that is not part of UTF-8.
const std::string Replacement = "\xEF\xBF\xBD";

std::string repeat(const std::string& text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

struct DeviceNameCase {
    const char* name;
    std::string device;
    uint32_t frequencies;
    std::string label; // the device label's value as the file holds it
};

const DeviceNameCase kDeviceNameCases[] = {
    {"longest_name_with_32_frequencies", std::string(100, 'g'), 32, std::string(100, 'g')},
    {"not_utf8", "gpu\xff@fb\xc3(000000", 4, "gpu" + Replacement + "@fb" + Replacement + "(000000"},
    {"longest_not_utf8_with_32_frequencies", std::string(100, '\xff'), 32, repeat(Replacement, 100)},
};

class MetricsDeviceName : public Metrics, public testing::WithParamInterface<DeviceNameCase> {};

TEST_P(MetricsDeviceName, FileIsWholeAndItsLabelsValid)
{
    const DeviceNameCase& c = GetParam();
    Config config = fixed_board();
    config.platform = simboard::Platform::Vendor;
    config.vendor_name = c.device;
    config.available_frequencies.clear();
    // Ten digits each, as wide as a frequency gets.
    for (uint32_t i = 0; i < c.frequencies; ++i)
        config.available_frequencies.push_back(1000000000u + i * 100000000u);
    config.min_freq = std::to_string(config.available_frequencies.front());
    config.max_freq = std::to_string(config.available_frequencies.back());
    START_BOARD(config);
    std::string prom = dir + "/gpu.prom";
    start_with({"-w", "-q", "-n", "3", "-i", "10", "-m", prom});
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
    EXPECT_EQ(tool->errors(), "");
    std::string text = read_file(prom);
    ASSERT_FALSE(text.empty()) << "no file";
    size_t samples = 0, at_frequency = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line[0] == '#')
            continue;
        ++samples;
        EXPECT_NE(line.find("{device=\"" + c.label + "\""), std::string::npos) << line;
        at_frequency += line.find(",hz=\"") != std::string::npos;
    }
    EXPECT_EQ(at_frequency, c.frequencies);
    EXPECT_NE(text.find("mali_gpu_monitor_info{device=\""), std::string::npos);
    EXPECT_GE(samples, 13 + c.frequencies);
    if (auto said = promtool_check(prom))
        EXPECT_EQ(*said, "status 0\n");
    else
        RecordProperty("promtool", "not installed: the labels' validity is not checked by it");
}

INSTANTIATE_TEST_SUITE_P(Devices, MetricsDeviceName, testing::ValuesIn(kDeviceNameCases), CaseName());

// ---- The figures agree with the trace of the same run ----

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    bool owns;
};

const RunCase kRunCases[] = {
    // The exporter: changes nothing on the board.
    {"watch_only_quiet", {"-w", "-q"}, false},
    {"owner_with_live_line", {}, true},
};

class MetricsRun : public Metrics, public testing::WithParamInterface<RunCase> {};

TEST_P(MetricsRun, FiguresAgreeWithTheTrace)
{
    START_BOARD(lively());
    std::string prom = dir + "/gpu.prom", csv = dir + "/trace.csv";
    std::vector<std::string> args = {"-i", "20", "-n", "120", "-m", prom, "-o", csv};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // The file is for the collector's user whatever the umask.
    mode_t old_mask = umask(077);
    auto started = std::chrono::steady_clock::now();
    start_with(args);
    umask(old_mask);
    ASSERT_TRUE(exited_with(tool->wait(30), 0)) << tool->errors();
    auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(tool->errors(), "");
    if (!GetParam().owns) {
        EXPECT_TRUE(board->journal().empty());
    }
    EXPECT_EQ(board->policy_state(), before);

    struct stat st;
    ASSERT_EQ(stat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(), (std::set<std::string>{"gpu.prom", "trace.csv"}))
        << "a temporary file was left behind";

    std::vector<TraceRow> rows = read_csv(csv);
    ASSERT_EQ(rows.size(), 120u);
    auto m = samples_of(read_file(prom));
    EXPECT_EQ(m[dt("mali_gpu_monitor_samples_total")], 120);
    EXPECT_EQ(m[dt("mali_gpu_monitor_owns_settings")], GetParam().owns ? 1 : 0);
    EXPECT_EQ(m["mali_gpu_monitor_info{device=\"15000000.gpu\",version=\"" PACKAGE_VERSION "\"}"], 1);
    EXPECT_EQ(m[dt("mali_gpu_shader_cores_in_use")], rows.back().cores);
    EXPECT_EQ(m[dt("mali_gpu_shader_cores_available")], 10);
    EXPECT_EQ(m[dt("mali_gpu_frequency_hertz")], rows.back().cur_freq_hz);
    // As last read before the settings went back: pinned to the top by a
    // monitor that owns them.
    EXPECT_EQ(m[dt("mali_gpu_min_frequency_limit_hertz")], GetParam().owns ? 800000000 : 200000000);
    EXPECT_EQ(m[dt("mali_gpu_max_frequency_limit_hertz")], 800000000);

    // Each sample after the first covers the time since the one before.
    double sampled = 0, busy = 0;
    std::map<uint64_t, double> at_freq;
    uint64_t changes = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        double interval = (rows[i].mono_ns - rows[i - 1].mono_ns) / 1e9;
        sampled += interval;
        busy += interval * rows[i].util_pct / 100;
        at_freq[rows[i].cur_freq_hz] += interval;
        changes += rows[i].cur_freq_hz != rows[i - 1].cur_freq_hz;
    }
    EXPECT_NEAR(m[dt("mali_gpu_sampled_seconds_total")], sampled, 1e-5);
    // The trace rounds each percentage to two places.
    EXPECT_NEAR(m[dt("mali_gpu_busy_seconds_total")], busy, sampled * 0.00005 + 1e-5);
    EXPECT_GT(m[dt("mali_gpu_busy_seconds_total")], 0.05 * sampled);
    EXPECT_LE(m[dt("mali_gpu_normalised_busy_seconds_total")], m[dt("mali_gpu_busy_seconds_total")] + 1e-6);
    // The board keeps a trans_stat, so the kernel's count is taken: it moves
    // at the board's own changes, the samples at their reads, so each change
    // may shift up to one period between the two. The count also runs from
    // the tool's first read of it, before the first sample, to its last,
    // after the restore: at each end a period, or as long as a busy machine
    // kept the tool outside its samples, as seen from here.
    auto ns = [](std::chrono::steady_clock::time_point t) {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    double outside = (static_cast<double>(rows.front().mono_ns) - ns(started) + ns(ended) -
                      static_cast<double>(rows.back().mono_ns)) /
                     1e9;
    double ends = std::max(0.042, outside + 0.005);
    // Every available frequency has its series, used or not.
    double at_all = 0;
    for (uint64_t hz : {200000000u, 400000000u, 600000000u, 800000000u}) {
        std::string key =
            "mali_gpu_frequency_seconds_total{device=\"15000000.gpu\",hz=\"" + std::to_string(hz) + "\"}";
        ASSERT_TRUE(m.count(key)) << key;
        EXPECT_NEAR(m[key], at_freq[hz], 0.021 * static_cast<double>(changes) + ends) << hz;
        at_all += m[key];
    }
    EXPECT_NEAR(at_all, sampled, std::max(0.05, ends)) << outside << " s outside the samples";
    // A change between two reads is the kernel's and not the samples'.
    EXPECT_GE(m[dt("mali_gpu_frequency_transitions_total")], changes);
    // 120 slots of 20 ms on an idle enough machine: few if any skipped,
    // and never more than the time allows.
    double slots = std::round((rows.back().mono_ns - rows.front().mono_ns) / 20e6) + 1;
    EXPECT_EQ(m[dt("mali_gpu_monitor_skipped_slots_total")], slots - 120);
}

INSTANTIATE_TEST_SUITE_P(Runs, MetricsRun, testing::ValuesIn(kRunCases), CaseName());

// ---- Counters never go back, whatever trans_stat does ----

// Two resets of the kernel's table during a run: every counter of every
// file the collector could read only grows, and the time at all
// frequencies stays the time sampled.
TEST_F(Metrics, CountersNeverGoBackAcrossResets)
{
    START_BOARD(lively());
    std::string prom = dir + "/gpu.prom";
    start_with({"-q", "-i", "50", "-m", prom});
    std::map<std::string, double> last;
    auto check = [&](const std::string& text) {
        for (const auto& [key, value] : samples_of(text)) {
            if (key.find("_total") == std::string::npos)
                continue;
            auto was = last.find(key);
            if (was != last.end()) {
                EXPECT_GE(value, was->second) << key;
            }
            last[key] = value;
        }
    };
    auto started = std::chrono::steady_clock::now();
    int resets = 0;
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(4600)) {
        auto since = std::chrono::steady_clock::now() - started;
        if ((resets == 0 && since > std::chrono::milliseconds(1300)) ||
            (resets == 1 && since > std::chrono::milliseconds(2700))) {
            board->reset_trans_stat(TransStatNode[0]);
            ++resets;
        }
        check(read_file(prom));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    tool->send(SIGINT);
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
    std::string text = read_file(prom);
    check(text);
    auto m = samples_of(text);
    double at_all = 0;
    for (const auto& [key, value] : m)
        if (key.rfind("mali_gpu_frequency_seconds_total{", 0) == 0)
            at_all += value;
    EXPECT_NEAR(at_all, m[dt("mali_gpu_sampled_seconds_total")], 0.15);
}

// A sample without a load (a traced GPU whose governor does not poll yet)
// is neither busy nor idle: busy over sampled stays the load of the samples
// that had one.
TEST_F(Metrics, SamplesWithoutALoadAreNotCountedIdle)
{
    START_BOARD([] {
        Config c = fixed_board();
        c.platform = simboard::Platform::Mainline;
        return c;
    }());
    std::string prom = dir + "/gpu.prom";
    const std::string device = std::string("{device=\"") + simboard::MainlineName + "\"}";
    start_with({"-w", "-q", "-i", "50", "-m", prom});
    ASSERT_TRUE(eventually(10, [&] {
        return samples_of(read_file(prom))["mali_gpu_monitor_samples_total" + device] >= 20;
    }));
    write_setting((std::string("/sys/class/devfreq/") + simboard::MainlineName + "/governor").c_str(),
                  "simple_ondemand");
    ASSERT_TRUE(eventually(10, [&] {
        return samples_of(read_file(prom))["mali_gpu_busy_seconds_total" + device] >= 0.4;
    }));
    tool->send(SIGINT);
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
    auto m = samples_of(read_file(prom));
    double busy = m["mali_gpu_busy_seconds_total" + device];
    double sampled = m["mali_gpu_sampled_seconds_total" + device];
    ASSERT_GT(sampled, 0) << read_file(prom);
    EXPECT_NEAR(busy / sampled, 0.375, 0.04) << read_file(prom);
}

// ---- Replaced whole ----

TEST_F(Metrics, ReaderPollingTheFileNeverSeesPartOfOne)
{
    START_BOARD(lively());
    std::string prom = dir + "/gpu.prom";
    start_with({"-w", "-q", "-i", "10", "-m", prom});
    const std::string first = "# HELP mali_gpu_busy_seconds_total ";
    const std::regex last("mali_gpu_monitor_info\\{device=\"15000000.gpu\",version=\"[^\"]+\"\\} 1\n$");
    std::set<std::string> seen;
    size_t reads = 0;
    // The window opens with the first file, however long the start took.
    ASSERT_TRUE(eventually(10, [&] { return access(prom.c_str(), F_OK) == 0; })) << "no metrics file";
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    while (std::chrono::steady_clock::now() < until) {
        int fd = open(prom.c_str(), O_RDONLY);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOENT);
            continue;
        }
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        ++reads;
        ASSERT_EQ(text.compare(0, first.size(), first), 0) << text;
        ASSERT_TRUE(std::regex_search(text, last)) << text;
        seen.insert(text);
    }
    tool->send(SIGTERM);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    // At most once a second: four or five files in 4.5 s, each read whole
    // many times over.
    EXPECT_GE(seen.size(), 3u);
    EXPECT_LE(seen.size(), 6u);
    EXPECT_GT(reads, 10 * seen.size());
    RecordProperty("reads", static_cast<int>(reads));
}

} // namespace
