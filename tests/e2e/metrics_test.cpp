// The metrics file: the real binary on the simulated board, its file read as the collector reads it.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <cmath>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

namespace {

PRINT_CASES_BY_NAME

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
    std::istringstream lines(slurp(path));
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');)
            f.push_back(field);
        if (f.size() == 11)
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
    start_with(args);
    umask(old_mask);
    ASSERT_TRUE(exited_with(tool->wait(30), 0)) << tool->errors();
    EXPECT_EQ(tool->errors(), "");
    if (!GetParam().owns) {
        EXPECT_TRUE(board->journal().empty());
    }
    EXPECT_EQ(board->policy_state(), before);

    struct stat st;
    ASSERT_EQ(stat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(access((prom + ".tmp").c_str(), F_OK), 0) << "the temporary file was left behind";

    std::vector<TraceRow> rows = read_csv(csv);
    ASSERT_EQ(rows.size(), 120u);
    auto m = samples_of(slurp(prom));
    EXPECT_EQ(m[dt("mali_gpu_monitor_samples_total")], 120);
    EXPECT_EQ(m[dt("mali_gpu_monitor_owns_settings")], GetParam().owns ? 1 : 0);
    EXPECT_EQ(m["mali_gpu_monitor_info{device=\"15000000.gpu\",version=\"0.2.0\"}"], 1);
    EXPECT_EQ(m[dt("mali_gpu_shader_cores_in_use")], rows.back().cores);
    EXPECT_EQ(m[dt("mali_gpu_shader_cores_available")], 10);
    EXPECT_EQ(m[dt("mali_gpu_frequency_hertz")], rows.back().cur_freq_hz);
    // Read at the end, after the settings went back.
    EXPECT_EQ(m[dt("mali_gpu_min_frequency_limit_hertz")], 200000000);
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
    // at the board's own changes, the samples at their reads, so each change,
    // and each end of the run, may shift up to one period between the two.
    // Every available frequency has its series, used or not.
    double at_all = 0;
    for (uint64_t hz : {200000000u, 400000000u, 600000000u, 800000000u}) {
        std::string key =
            "mali_gpu_frequency_seconds_total{device=\"15000000.gpu\",hz=\"" + std::to_string(hz) + "\"}";
        ASSERT_TRUE(m.count(key)) << key;
        EXPECT_NEAR(m[key], at_freq[hz], 0.021 * static_cast<double>(changes + 2)) << hz;
        at_all += m[key];
    }
    EXPECT_NEAR(at_all, sampled, 0.05);
    // A change between two reads is the kernel's and not the samples'.
    EXPECT_GE(m[dt("mali_gpu_frequency_transitions_total")], changes);
    // 120 slots of 20 ms on an idle enough machine: few if any skipped,
    // and never more than the time allows.
    double slots = std::round((rows.back().mono_ns - rows.front().mono_ns) / 20e6) + 1;
    EXPECT_EQ(m[dt("mali_gpu_monitor_skipped_slots_total")], slots - 120);
}

INSTANTIATE_TEST_SUITE_P(Runs, MetricsRun, testing::ValuesIn(kRunCases), CaseName());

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
