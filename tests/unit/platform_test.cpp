// Detection and the snapshot against a tmpfs /sys in a private mount
// namespace: plain files, enough to show which paths are tested and what
// bytes go where. The simulated board covers the sysfs semantics.
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "freq_policy.h"
#include "platform_nodes.h"

namespace {

PRINT_CASES_BY_NAME

constexpr int SkipCode = 77;

void make_parents(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
}

void put_file(const std::string& path, const std::string& text)
{
    make_parents(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(90);
    close(fd);
}

std::string get_file(const std::string& path)
{
    char buf[256];
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<absent>";
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Runs body in a child with a fresh tmpfs on /sys in its own mount
// namespace; the child's exit code comes back. The body runs only once
// /sys is proven to be that tmpfs.
int run_on_tmpfs_sys(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            _exit(SkipCode);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(SkipCode);
        if (mount("sim-sys", "/sys", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            _exit(SkipCode);
        struct statfs fs;
        if (statfs("/sys", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
            _exit(91);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#define RUN_ON_TMPFS_SYS(body)                                                                               \
    do {                                                                                                     \
        int code_ = run_on_tmpfs_sys(body);                                                                  \
        if (code_ == SkipCode)                                                                               \
            GTEST_SKIP() << "no private mount namespace with a tmpfs on /sys here";                          \
        ASSERT_EQ(code_, 0);                                                                                 \
    } while (0)

struct DetectCase {
    const char* name;
    bool device_tree;
    bool acpi;
    int32_t platform;
};

const DetectCase kDetectCases[] = {
    {"both_prefers_device_tree", true, true, 0},
    {"device_tree_only", true, false, 0},
    {"acpi_only", false, true, 1},
    {"neither", false, false, static_cast<int32_t>(PlatformUnknown)},
};

class DetectTest : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, TestsGovernorPathsInOrder)
{
    DetectCase c = GetParam();
    RUN_ON_TMPFS_SYS([c] {
        if (c.device_tree)
            put_file(GovernorNode[0], "performance\n");
        if (c.acpi)
            put_file(GovernorNode[1], "performance\n");
        // The other nodes never decide: give the ACPI platform all of them.
        put_file(MaxFreqNode[1], "1\n");
        put_file(ClkNode[1], "1\n");
        return get_platform() == c.platform ? 0 : 1;
    });
}

TEST(Detect, UnreadableGovernorStillNamesThePlatform)
{
    RUN_ON_TMPFS_SYS([] {
        put_file(GovernorNode[1], "performance\n");
        chmod(GovernorNode[1], 0);
        chmod("/sys/class/misc/mali0/device/devfreq/QTRV5000:00", 0);
        return get_platform() == 1 ? 0 : 1;
    });
}

INSTANTIATE_TEST_SUITE_P(Platforms, DetectTest, testing::ValuesIn(kDetectCases), CaseName());

TEST(Snapshot, SavesAndWritesBackExactBytes)
{
    RUN_ON_TMPFS_SYS([] {
        route_compiled_layout(PlatformDeviceTree);
        put_file(GovernorNode[0], "performance\n");
        put_file(MaxFreqNode[0], "800000000\n");
        put_file(MinFreqNode[0], "200000000\n");
        store_status();
        if (std::string(Governor) != "performance" || std::string(MaxFreq) != "800000000" ||
            std::string(MinFreq) != "200000000")
            return 1;
        // Empty files show exactly the bytes the restore writes.
        put_file(GovernorNode[0], "");
        put_file(MaxFreqNode[0], "");
        put_file(MinFreqNode[0], "");
        restore_status();
        if (get_file(GovernorNode[0]) != "performance" || get_file(MaxFreqNode[0]) != "800000000" ||
            get_file(MinFreqNode[0]) != "200000000")
            return 2;
        return 0;
    });
}

TEST(Snapshot, MissingNodeIsEmptyAndNeverCreated)
{
    RUN_ON_TMPFS_SYS([] {
        route_compiled_layout(PlatformAcpi);
        put_file(GovernorNode[1], "simple_ondemand\n");
        put_file(MinFreqNode[1], "100000000");
        store_status();
        if (std::string(Governor) != "simple_ondemand" || MaxFreq[0] != '\0' ||
            std::string(MinFreq) != "10000000")
            return 1;
        restore_status();
        if (get_file(MaxFreqNode[1]) != "<absent>")
            return 2;
        return get_file(GovernorNode[1]) == "simple_ondemand\n" ? 0 : 3;
    });
}

} // namespace
