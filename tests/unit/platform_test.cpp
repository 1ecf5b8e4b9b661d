// Detection and the snapshot against a tmpfs /sys in a private mount
// namespace: plain files, enough to show which paths are tested and what
// bytes go where. The simulated board covers the sysfs semantics.
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <vector>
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

// Creates the directories above a path but not its last part: for "/sys/a/b" these are "/sys" and
// "/sys/a". The search starts at index 1 to pass over the leading slash. Results are ignored
// because a directory is often there already; a real failure shows when the caller opens or links
// the path.
void make_parents(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
}

// Replaces the file's whole content, with NUL bytes written like others because the length comes
// from the string. On failure it ends the process with code 90, so it belongs in the forked child
// and not in the test process.
void put_file(const std::string& path, const std::string& text)
{
    make_parents(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(90);
    close(fd);
}

// Reads at most 256 bytes, enough for the short values used here. A file that can't be opened
// gives "<absent>", so a missing node differs from an empty one.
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
    // The mounts are made in a child so that the test process keeps its own view of /sys, and so
    // that a crash in the body is reported as an exit code rather than ending the run.
    pid_t pid = fork();
    if (pid == 0) {
        // Needs a privilege that many build machines don't grant, so a refusal counts as a skip
        // and not as a failure.
        if (unshare(CLONE_NEWNS) != 0)
            _exit(SkipCode);
        // A new namespace starts as a copy whose mounts may still be shared with the original.
        // Without this step the tmpfs below could propagate back and cover the /sys of the whole
        // machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(SkipCode);
        if (mount("sim-sys", "/sys", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            _exit(SkipCode);
        struct statfs fs;
        if (statfs("/sys", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
            _exit(91);
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent, which would print its pending output twice. An exit status keeps eight bits, so
        // bodies return small numbers, and must avoid SkipCode.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, as in a shell: signal 11 comes back as
    // 139 and fails the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A macro rather than a function because GTEST_SKIP and ASSERT_EQ return from the function they
// stand in, which has to be the test itself. The preprocessor splits arguments at commas unless
// they are inside parentheses, and braces don't count, so a body passed here can't hold a bare
// comma such as in a declaration of two variables.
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
    // The expected result of get_platform. 0 and 1 are also the indexes of the device tree and the
    // ACPI entries in the node arrays.
    int32_t platform;
};

const DetectCase kDetectCases[] = {
    {"both_prefers_device_tree", true, true, 0},
    {"device_tree_only", true, false, 0},
    {"acpi_only", false, true, 1},
    {"neither", false, false, static_cast<int32_t>(PlatformUnknown)},
};

class DetectTest : public testing::TestWithParam<DetectCase> {};

// The body adds further ACPI nodes whatever the case. "device_tree_only" must still give 0 and
// "neither" must still be unknown, so code that looked at one of those nodes would fail here.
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

// The governor file exists but its permission bits are cleared, and the platform must still come
// out as 1.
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
        // The layout is chosen before the snapshot, so that store_status and restore_status work
        // on the device tree nodes filled in below.
        route_compiled_layout(PlatformDeviceTree);
        put_file(GovernorNode[0], "performance\n");
        put_file(MaxFreqNode[0], "800000000\n");
        put_file(MinFreqNode[0], "200000000\n");
        store_status();
        // The files end in a newline and the saved strings don't. The restore then writes the
        // values without one, which is what the second comparison expects.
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
        // Written without the newline the other values have. The snapshot is expected to drop the
        // last byte whatever it is, so 100000000 is held as 10000000 in the check below.
        put_file(MinFreqNode[1], "100000000");
        store_status();
        if (std::string(Governor) != "simple_ondemand" || MaxFreq[0] != '\0' ||
            std::string(MinFreq) != "10000000")
            return 1;
        restore_status();
        // A restore that opened its nodes with O_CREAT would leave a file here, although the
        // snapshot found none.
        if (get_file(MaxFreqNode[1]) != "<absent>")
            return 2;
        // The newline was not part of the saved value. It survives if the restore puts its 15
        // bytes over the old ones, but would be lost if the file were truncated first.
        return get_file(GovernorNode[1]) == "simple_ondemand\n" ? 0 : 3;
    });
}

// ---- Finding the GPU among the devfreq devices ----

// A devfreq device laid out as sysfs has it: the class entry a link to the
// device's devfreq directory, whose `device` link leads to the parent with
// its driver and device tree node.
struct FakeDevice {
    std::string name;
    std::string driver;     // empty: none bound
    std::string compatible; // NUL-separated; empty: no device tree node
    bool misc_mali = false; // the vendor driver's misc device is this one
    bool core_mask = false;
};

// Takes its arguments in the order of symlink: what the link says, then where it stands. The
// target need not exist yet. An existing entry at the link's place ends the child with code 92, so
// at most one device in a case can set misc_mali.
void link_to(const std::string& target, const std::string& at)
{
    make_parents(at);
    if (symlink(target.c_str(), at.c_str()) != 0)
        _exit(92);
}

void add_device(const FakeDevice& d)
{
    // The parent's name differs from the devfreq device's, so a name taken from the wrong
    // directory can't pass for the right one. For "dmc" the parent is dmc-parent and the class
    // link leads to dmc-parent/devfreq/dmc.
    const std::string dev = "/sys/devices/platform/" + d.name + "-parent";
    const std::string devfreq = dev + "/devfreq/" + d.name;
    put_file(devfreq + "/governor", "simple_ondemand\n");
    link_to(devfreq, "/sys/class/devfreq/" + d.name);
    link_to(dev, devfreq + "/device");
    if (!d.driver.empty()) {
        mkdir("/sys/bus", 0755);
        put_file("/sys/bus/platform/drivers/" + d.driver + "/bind", "");
        link_to("../../bus/platform/drivers/" + d.driver, dev + "/driver");
    }
    // Without a compatible string there is no of_node link at all, which is how a device missing
    // from the device tree looks.
    if (!d.compatible.empty()) {
        const std::string node = "/sys/firmware/devicetree/base/" + d.name;
        put_file(node + "/compatible", d.compatible);
        link_to(node, dev + "/of_node");
    }
    // Leads to the parent device and not to its devfreq directory, so matching it to a class entry
    // means comparing with where that entry's own device link ends.
    if (d.misc_mali)
        link_to(dev, "/sys/class/misc/mali0/device");
    if (d.core_mask)
        put_file(dev + "/core_mask", "Available core mask : 0xf\n");
}

struct FindCase {
    const char* name;
    std::vector<FakeDevice> devices;
    const char* requested; // -d NAME; null: none
    bool compiled_layout;  // the device tree layout's nodes are there too
    bool vendor_util;      // /sys/kernel/debug/mali0/dvfs_utilization is there
    // Also decides the expected return value: empty means find_gpu must succeed, anything else
    // that it must fail.
    const char* printed;   // what find_gpu says; empty when it finds one
    // With an empty printed text, null stands for the compiled layout being used instead of a
    // discovered device.
    const char* found;     // the device used, or null
    bool util, core;       // whether the found GPU has the vendor's node and a core mask
};

// The length is given because a std::string built from a plain literal would stop at the first
// NUL. Here it is 19 characters plus the NUL; in the next device it is 20 + 1 + 20 + 1 = 42. A
// changed string needs its length counted again.
const FakeDevice Dmc = {"dmc", "rockchip-dmc", std::string("rockchip,rk3399-dmc\0", 20)};
const FakeDevice Panthor = {"fb000000.gpu", "panthor", std::string("rockchip,rk3588-mali\0arm,mali-valhall-csf\0", 42)};
// This and the devices below each lack some of the marks of a GPU. This one has a driver but no
// device tree node, Renamed has a compatible string but no driver, and MiscOnly has neither and is
// known by the mali0 link.
const FakeDevice Panfrost = {"fde60000.gpu", "panfrost", ""};
const FakeDevice Renamed = {"gpu-mali@ff9a0000", "", std::string("rockchip,rk3399-mali\0arm,malit860\0", 34)};
const FakeDevice Vendor = {"13040000.gpu", "mali", "", true, true};
const FakeDevice MiscOnly = {"2d000000.gpu", "", "", true, true};

// Where several devices are listed in a message they come in order of name, not of creation: "bus"
// is printed before "dmc" though it was added second. A requested name is taken as a single entry,
// so "../devfreq/fb000000.gpu" is refused although that path would resolve. Bytes that can't be
// printed, such as the escape in a driver's name, appear as '?'. A requested device wins over the
// compiled layout, and the compiled layout wins over discovery.
const FindCase kFindCases[] = {
    {"by_driver_beside_a_memory_controller", {Dmc, Panthor}, nullptr, false, false, "", "fb000000.gpu", false, false},
    {"by_compatible_alone", {Renamed}, nullptr, false, false, "", "gpu-mali@ff9a0000", false, false},
    {"by_misc_link_alone", {Dmc, MiscOnly}, nullptr, false, true, "", "2d000000.gpu", true, true},
    {"vendor_board_under_another_name", {Vendor}, nullptr, false, true, "", "13040000.gpu", true, true},
    {"vendor_board_without_its_debugfs_node", {Vendor}, nullptr, false, false, "", "13040000.gpu", false, true},
    // mali0's figures are the other GPU's.
    {"vendor_node_of_the_other_gpu", {Vendor, Panfrost}, "fde60000.gpu", false, true, "", "fde60000.gpu", false,
     false},
    {"none_but_a_memory_controller", {Dmc}, nullptr, false, false,
     "error: unknown platform\n"
     "devfreq devices seen, none a Mali GPU: dmc (driver rockchip-dmc, compatible rockchip,rk3399-dmc)\n",
     nullptr, false, false},
    {"none_says_what_is_missing", {Dmc, {"bus", "", ""}}, nullptr, false, false,
     "error: unknown platform\n"
     "devfreq devices seen, none a Mali GPU: bus (no driver, no compatible), "
     "dmc (driver rockchip-dmc, compatible rockchip,rk3399-dmc)\n",
     nullptr, false, false},
    {"no_devfreq_device", {}, nullptr, false, false,
     "error: unknown platform\nno devfreq device under /sys/class/devfreq\n", nullptr, false, false},
    {"unprintable_bytes_shown_as_such", {{"dmc", "d\x1b[2J", std::string("a\tb\0", 4)}}, nullptr, false, false,
     "error: unknown platform\n"
     "devfreq devices seen, none a Mali GPU: dmc (driver d?[2J, compatible a?b)\n",
     nullptr, false, false},
    {"several", {Panthor, Dmc, Panfrost}, nullptr, false, false,
     "error: several Mali GPUs: fb000000.gpu, fde60000.gpu; pick one with -d NAME\n", nullptr, false, false},
    {"several_picked_with_d", {Panthor, Dmc, Panfrost}, "fde60000.gpu", false, false, "", "fde60000.gpu", false,
     false},
    {"d_takes_what_discovery_would_not", {Dmc, Panthor}, "dmc", false, false, "", "dmc", false, false},
    {"d_ahead_of_the_compiled_layout", {{"15000000.gpu", "", ""}}, "15000000.gpu", true, false, "",
     "15000000.gpu", false, false},
    {"compiled_layout_ahead_of_discovery", {Panthor}, nullptr, true, false, "", nullptr, true, true},
    {"d_names_nothing", {Panthor}, "fde60000.gpu", false, false, "error: no devfreq device fde60000.gpu\n", nullptr,
     false, false},
    {"d_climbs_out", {Panthor}, "../devfreq/fb000000.gpu", false, false,
     "error: no devfreq device ../devfreq/fb000000.gpu\n", nullptr, false, false},
    {"d_dot_dot", {Panthor}, "..", false, false, "error: no devfreq device ..\n", nullptr, false, false},
};

class FindTest : public testing::TestWithParam<FindCase> {};

// Runs find_gpu with standard output in memory; fails the child with the
// first difference, told on standard error.
TEST_P(FindTest, FindsTheGpuOrSaysWhy)
{
    const FindCase c = GetParam();
    RUN_ON_TMPFS_SYS([c] {
        for (const FakeDevice& d : c.devices)
            add_device(d);
        if (c.compiled_layout)
            put_file(GovernorNode[0], "performance\n");
        if (c.vendor_util)
            put_file(UtilNode, "busy_time: 1 idle_time: 1\n");
        int out = memfd_create("out", 0);
        // The buffer may hold output inherited from the parent at the fork. It has to go to the
        // old standard output, or it would land in the memory file and be taken for text from
        // find_gpu.
        fflush(stdout);
        dup2(out, STDOUT_FILENO);
        bool found = find_gpu(c.requested);
        // Output may still sit in the stdio buffer, so without this the memory file could look
        // empty.
        fflush(stdout);
        char printed[512] = {};
        // Both descriptors share one file offset, which the writes moved to the end, so a plain
        // read would return nothing. Reading one byte less than the zeroed buffer keeps it
        // terminated.
        pread(out, printed, sizeof printed - 1, 0);
        // Returns 1 so that a check can report and fail the child in one statement. It writes to
        // standard error because standard output now leads to the memory file.
        auto differs = [](const char* what, const std::string& got, const std::string& want) {
            fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what, got.c_str(), want.c_str());
            return 1;
        };
        if (std::string(printed) != c.printed)
            return differs("printed", printed, c.printed);
        if (found != (c.printed[0] == '\0'))
            return differs("found", found ? "yes" : "no", "the other");
        // A refusal whose message matched is complete, since there is no route to check.
        if (!found)
            return 0;
        if (!c.found)
            return PF == PlatformDeviceTree && std::string(Gpu.governor) == GovernorNode[0] ? 0 : 3;
        const std::string dir = std::string("/sys/class/devfreq/") + c.found + "/";
        if (PF != PlatformFound || std::string(Gpu.name) != c.found)
            return differs("device", Gpu.name, c.found);
        // The first pair names its type for the deduction and the others follow it. The nodes must
        // be reached through the class directory, such as /sys/class/devfreq/dmc/governor, and not
        // through the resolved device path.
        for (auto [path, node] : {std::pair{Gpu.governor, "governor"}, {Gpu.max_freq, "max_freq"},
                                  {Gpu.min_freq, "min_freq"}, {Gpu.avail_freq, "available_frequencies"},
                                  {Gpu.cur_freq, "cur_freq"}, {Gpu.trans_stat, "trans_stat"}})
            if (std::string(path) != dir + node)
                return differs("route", path, dir + node);
        // Whether there is a path is what counts here and for the core mask; the expected path
        // serves the message. With two GPUs, the one without the mali0 link must have none, even
        // though the vendor's node exists.
        if ((Gpu.util[0] != '\0') != c.util)
            return differs("util", Gpu.util, c.util ? UtilNode : "");
        if ((Gpu.core[0] != '\0') != c.core)
            return differs("core", Gpu.core, c.core ? dir + "device/core_mask" : "");
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Discovery, FindTest, testing::ValuesIn(kFindCases), CaseName());

} // namespace
