// Serves a simulated sysfs, debugfs and tracefs tree through FUSE, and can mount a tmpfs beside it
// for the run directory. The constructor builds a map from path to node, while a second map finds
// nodes by the route tests name. The callbacks run on the session's loop thread and share their
// state with the test's calls under one mutex. No timer drives the board: residencies and monitor
// events are caught up when a call touches the devices, so a change of state has such a call
// before and after it. A mounted board must be unmounted before it goes, which the destructor
// does.
#define FUSE_USE_VERSION 35
#include "board.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace simboard {

namespace {

// The kind of a node picks the text render makes for it and the rules store applies to a write.
enum class Kind {
    Dir,
    Link,
    Governor,
    AvailableGovernors,
    MaxFreq,
    MinFreq,
    AvailableFrequencies,
    CurFreq,
    CoreMask,
    Utilization,
    TransStat,
    Marker,
    Static,      // a fixed text: a device-tree property
    Trigger,     // tracefs: an instance's event trigger
    Hist,        // tracefs: the event's histograms
    EventEnable, // tracefs: the event's enable switch
    EventFilter, // tracefs: the event's filter
    PollingInterval,
    RuntimeStatus,        // power/: the GPU's runtime PM state
    RuntimeSuspendedTime, // power/: ms runtime-suspended, up to the read
    RuntimeActiveTime,    // power/: ms active, up to the read
    Profiling,            // the mainline driver's profiling switch
};

constexpr const char* Governors[] = {"performance", "simple_ondemand", "powersave", "userspace"};
// The f_type that statfs reports for a FUSE mount.
constexpr long FuseSuperMagic = 0x65735546;

// Random words as well as the pid, so that two boards of one process differ. The prefix, 16 hex
// digits, a dash and at most ten digits make 36 characters, which fit the buffer.
std::string make_token()
{
    std::random_device rd;
    char buf[40];
    snprintf(buf, sizeof buf, "simboard-%08x%08x-%d", rd(), rd(), static_cast<int>(getpid()));
    return buf;
}

// Stricter than scan_ulong: the whole text must be digits. Nineteen of them stay below 2^64, so no
// overflow check is needed. On false `value` is untouched, and callers rely on the 0 they put
// there.
bool parse_hz(const std::string& text, uint64_t* value)
{
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

std::string strip_newline(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A space, or tab, newline, vertical tab, form feed and carriage return, which are consecutive
// codes.
bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The kernel's sscanf("%lu"): white space, then decimal digits (no sign),
// wrapping in 64 bits; whatever follows the digits is ignored.
bool scan_ulong(const std::string& text, uint64_t* value)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9')
        return false;
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    *value = v;
    return true;
}

// PM QoS keeps a request as a signed 32-bit kHz value, and -1 stands for
// the constraint's default.
constexpr int32_t QosDefault = -1;
// limits() looks for this value and then applies no ceiling from the user's request.
constexpr int32_t NoUpperLimit = INT32_MAX;

// A ceiling in kHz: 800000001 Hz becomes 800001, and 0 lifts the limit. The result is cut to 32
// bits, and one that lands on -1 counts as no limit, the default of a ceiling.
int32_t upper_request(uint64_t hz)
{
    // Rounded up, so that the accepted interval never shrinks.
    int32_t khz = hz ? static_cast<int32_t>(static_cast<uint32_t>((hz + 999) / 1000)) : NoUpperLimit;
    return khz == QosDefault ? NoUpperLimit : khz;
}

// A floor in kHz, rounded down so that it never exceeds what was asked: 200000999 Hz becomes
// 200000. Here the default that -1 stands for is no floor.
int32_t lower_request(uint64_t hz)
{
    int32_t khz = static_cast<int32_t>(static_cast<uint32_t>(hz / 1000));
    return khz == QosDefault ? 0 : khz;
}

// The kernel's sscanf("%16s") of a governor name: the first word, at most
// the 16 characters of a devfreq name.
std::string first_word(const std::string& text)
{
    size_t start = 0;
    while (start < text.size() && is_blank(text[start]))
        ++start;
    size_t end = start;
    while (end < text.size() && !is_blank(text[end]) && end - start < 16)
        ++end;
    return text.substr(start, end - start);
}

} // namespace

// tree_ owns the node; by_route_ and the handles of open files hold plain pointers to it.
struct Board::Node {
    Kind kind = Kind::Dir;
    int device = 0;
    std::string link;  // for Kind::Link
    std::string route; // the node table's path, for attributes
    bool writable = false;
    Fault fault = Fault::None;
    // Set by a test, it replaces the computed text until it is cleared.
    std::optional<std::string> text;
    // Counts opens before any refusal; the hook receives the number of the current one.
    int opens = 0;
    std::function<void(int)> open_hook;
    int stall_ms = 0;     // the next read waits this long first
    std::string content;  // for Kind::Static
    std::string instance; // the tracefs instance the file belongs to
};

namespace {

std::unique_ptr<Board::Node> node_of(Kind kind, std::string route = {}, bool writable = false, int device = 0)
{
    auto node = std::make_unique<Board::Node>();
    node->kind = kind;
    node->route = std::move(route);
    node->writable = writable;
    node->device = device;
    return node;
}

std::unique_ptr<Board::Node> link_to(std::string target)
{
    auto node = node_of(Kind::Link);
    node->link = std::move(target);
    return node;
}

// An older kernel shows the stored text, unless the frequencies another
// request left enabled hold the limit in: min(stored, cap) for the upper
// one, max(stored, floor) for the lower one, as numbers.
std::string legacy_limit(const std::string& stored, uint64_t other, bool upper)
{
    uint64_t value = 0;
    // Without another request, or with stored text that is not a plain number, the text is shown
    // as written.
    if (other == 0 || !parse_hz(stored, &value))
        return stored;
    // With 800000000 stored as the upper limit and another request at 600000000, the node shows
    // 600000000. With 500000000 stored, the stored text stays.
    bool held = upper ? value > other : value < other;
    return held ? std::to_string(other) : stored;
}

} // namespace

// The thread uses the handle until its loop ends, so unmount joins it before it destroys the
// handle.
struct Board::Session {
    struct fuse* fuse = nullptr;
    std::thread loop;
};

// Builds the tree before any mount, when no callback can run yet, and therefore takes no lock. The
// four layouts named below are built here, the rest in add_other_layouts.
Board::Board(Config config) : config_(std::move(config)), token_(make_token())
{
    tree_["/"] = node_of(Kind::Dir);
    tree_["/.simulated-board"] = node_of(Kind::Marker);

    Platform p = config_.platform;
    const bool known =
        p == Platform::DeviceTree || p == Platform::Acpi || p == Platform::Both || p == Platform::Neither;
    if (!known) {
        add_other_layouts();
        return;
    }
    const std::string dt_dir = std::string("/devices/platform/soc@0/") + DeviceTreeName;
    const std::string acpi_dir = std::string("/devices/platform/") + AcpiName;
    if (p == Platform::DeviceTree || p == Platform::Both)
        add_device(0, DeviceTreeName, dt_dir);
    if (p == Platform::Acpi || p == Platform::Both)
        add_device(1, AcpiName, acpi_dir);
    // The link lies in the devfreq directory of a device below soc@0, so three steps up lead to
    // /devices/platform, where the ACPI device is.
    if (p == Platform::Both) {
        // One misc device can point at one platform device; the ACPI
        // governor route is reached through a link beside the other.
        tree_[dt_dir + "/devfreq/" + AcpiName] =
            link_to(std::string("../../../") + AcpiName + "/devfreq/" + AcpiName);
    }

    // The GPU driver's nodes exist whatever devfreq offers.
    const std::string& gpu_dir = p == Platform::Acpi ? acpi_dir : dt_dir;
    // On Platform::Neither no device has made this directory yet. On the others it exists, and the
    // call changes nothing.
    add_dirs(gpu_dir);
    add_node(gpu_dir + "/core_mask", node_of(Kind::CoreMask, "/sys/class/misc/mali0/device/core_mask"));
    add_dirs("/class/misc/mali0");
    tree_["/class/misc/mali0/device"] = link_to("../../.." + gpu_dir);
    add_dirs("/kernel/debug/mali0");
    add_node("/kernel/debug/mali0/dvfs_utilization",
             node_of(Kind::Utilization, "/sys/kernel/debug/mali0/dvfs_utilization"));
    add_thermal(gpu_dir, p == Platform::Acpi ? AcpiName : DeviceTreeName);
    // Nothing else on the known layouts, unless a memory controller is asked
    // for beside them.
    if (config_.dmc) {
        add_dmc();
        add_tracefs();
    }
}

namespace {

// Device-tree properties hold their strings NUL-terminated, one after the other.
std::string compatible_of(std::initializer_list<const char*> names)
{
    std::string text;
    // The NUL is appended as a character of its own, so it counts in the length: "ab" and "c" give
    // five bytes.
    for (const char* n : names)
        text += std::string(n) + '\0';
    return text;
}

std::string compatible_of(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += n + '\0';
    return text;
}

} // namespace

void Board::add_other_layouts()
{
    Platform p = config_.platform;
    add_dirs("/class/devfreq");
    const std::string of_base = "/firmware/devicetree/base/";
    if (p == Platform::Vendor || p == Platform::TwoGpus) {
        const std::string& name = config_.vendor_name;
        const std::string dir = "/devices/platform/" + name;
        std::string compatible = config_.vendor_compatible.empty() ? compatible_of({"arm,mali-bifrost"})
                                                                    : compatible_of(config_.vendor_compatible);
        // An empty `compatible` makes add_class_device leave out the of_node link and its
        // directory. The 100 ms at the end holds unless the configuration gives an interval.
        add_class_device(0, name, dir, config_.vendor_driver, config_.of_node ? compatible : "",
                         config_.vendor_of_name.empty() ? "gpu@fb000000" : config_.vendor_of_name, 100);
        add_misc(dir);
        add_node(dir + "/core_mask",
                 node_of(Kind::CoreMask, "/sys/class/devfreq/" + name + "/device/core_mask"));
        if (config_.dvfs_utilization) {
            add_dirs("/kernel/debug/mali0");
            add_node("/kernel/debug/mali0/dvfs_utilization",
                     node_of(Kind::Utilization, "/sys/kernel/debug/mali0/dvfs_utilization"));
        }
        // The driver's memory per context: the device's line alone until a
        // test lists contexts.
        add_dirs("/kernel/debug/mali0");
        auto memory = node_of(Kind::Static, "/sys/kernel/debug/mali0/gpu_memory");
        memory->content = "mali0                      0\n";
        add_node("/kernel/debug/mali0/gpu_memory", std::move(memory));
    }
    if (p == Platform::Mainline || p == Platform::TwoGpus) {
        // panfrost and panthor run the devfreq monitor every 50 ms.
        const std::string& name = config_.mainline_name;
        std::string compatible = config_.mainline_compatible.empty()
                                     ? compatible_of({"rockchip,rk3568-mali", "arm,mali-bifrost"})
                                     : compatible_of(config_.mainline_compatible);
        // Device state is kept by index: beside a vendor GPU, which holds 0, this one takes 1. The
        // memory controller has 2, so it can be added to either.
        add_class_device(p == Platform::TwoGpus ? 1 : 0, name, "/devices/platform/" + name,
                         config_.mainline_driver, config_.of_node ? compatible : "",
                         config_.mainline_of_name.empty() ? "gpu@fde60000" : config_.mainline_of_name, 50);
        if (config_.drm_nodes)
            add_drm("/devices/platform/" + name);
        int device = p == Platform::TwoGpus ? 1 : 0;
        devices_[device].profiling = config_.profiling;
        add_node("/devices/platform/" + name + "/profiling",
                 node_of(Kind::Profiling, "/sys/class/devfreq/" + name + "/device/profiling", true, device));
    }
    if (p == Platform::Renamed) {
        // A vendor kernel's own name for the devfreq device, with no driver
        // link: kbase's 100 ms interval.
        add_class_device(0, RenamedName, "/devices/platform/ff9a0000.gpu", "",
                         compatible_of({"rockchip,rk3399-mali", "arm,malit860"}), "gpu@ff9a0000", 100);
    }
    // On a board of two GPUs the thermal nodes go with the vendor one.
    if (p == Platform::Vendor || p == Platform::TwoGpus)
        add_thermal("/devices/platform/" + config_.vendor_name, config_.vendor_name);
    else if (p == Platform::Mainline)
        add_thermal("/devices/platform/" + config_.mainline_name, config_.mainline_name);
    else if (p == Platform::Renamed)
        add_thermal("/devices/platform/ff9a0000.gpu", RenamedName);
    if (config_.dmc)
        add_dmc();
    // These are bare directories, bus00, bus01 and so on, without any attribute: they appear in
    // the class listing, but opening a governor or frequency file in them fails.
    for (uint32_t i = 0; i < config_.other_devfreq; ++i) {
        char name[16];
        snprintf(name, sizeof name, "bus%02u", i);
        add_dirs(std::string("/class/devfreq/") + name);
    }
    add_tracefs();
}

void Board::add_dmc()
{
    add_class_device(2, DmcName, std::string("/devices/platform/") + DmcName, "rockchip-dmc",
                     compatible_of({"rockchip,rk3399-dmc"}), DmcName, 200);
}

// A device's settings as the board's configuration starts them, whatever
// its layout.
void Board::init_device(int device, const std::string& name, int polling_ms)
{
    Device& d = devices_[device];
    d.name = name;
    d.polling_ms = polling_ms;
    d.governor = config_.governor;
    d.max_freq = config_.max_freq;
    d.min_freq = config_.min_freq;
    uint64_t hz = 0;
    // Each limit is kept in two forms: the text for the legacy rule and the kHz request for the
    // modern one. Text that does not begin with a number sets no limit in the second form.
    d.max_khz = scan_ulong(config_.max_freq, &hz) ? upper_request(hz) : NoUpperLimit;
    d.min_khz = scan_ulong(config_.min_freq, &hz) ? lower_request(hz) : 0;
    size_t n = config_.available_frequencies.size();
    d.stat_ns.assign(n, 0);
    // stat_counts[i][j] counts the moves from frequency i to frequency j, in the order the
    // configuration lists them.
    d.stat_counts.assign(n, std::vector<uint32_t>(n, 0));
    // The start of the current runtime PM phase; set_resting moves it at each change, and a read
    // adds the time since.
    d.pm_since = std::chrono::steady_clock::now();
}

// The files lie below the platform device and the class entry links to that directory, so they are
// reached by either path. The route given to each node is the class one, which tests use as its
// name.
void Board::add_class_device(int device, const std::string& name, const std::string& platform_dir,
                             const std::string& driver, const std::string& compatible,
                             const std::string& of_name, int polling_ms)
{
    // A positive interval in the configuration applies to every device of this kind, in place of
    // the caller's default.
    init_device(device, name, config_.polling_ms > 0 ? config_.polling_ms : polling_ms);
    const std::string devfreq = platform_dir + "/devfreq/" + name;
    const std::string route = "/sys/class/devfreq/" + name + "/";
    add_dirs(devfreq);
    struct Attr {
        const char* file;
        Kind kind;
        bool writable;
    };
    const Attr attrs[] = {
        {"governor", Kind::Governor, true},
        {"available_governors", Kind::AvailableGovernors, false},
        {"max_freq", Kind::MaxFreq, true},
        {"min_freq", Kind::MinFreq, true},
        {"available_frequencies", Kind::AvailableFrequencies, false},
        {"cur_freq", Kind::CurFreq, false},
        {"trans_stat", Kind::TransStat, false},
        {"polling_interval", Kind::PollingInterval, true},
    };
    for (const Attr& a : attrs)
        add_node(devfreq + "/" + a.file, node_of(a.kind, route + a.file, a.writable, device));
    // The device's runtime PM, on the GPU that devfreq's parent is.
    const Attr power[] = {
        {"runtime_status", Kind::RuntimeStatus, false},
        {"runtime_suspended_time", Kind::RuntimeSuspendedTime, false},
        {"runtime_active_time", Kind::RuntimeActiveTime, false},
    };
    add_dirs(platform_dir + "/power");
    for (const Attr& a : power)
        add_node(platform_dir + "/power/" + a.file,
                 node_of(a.kind, route + "device/power/" + a.file, a.writable, device));
    const std::string base = platform_dir.substr(platform_dir.rfind('/') + 1);
    // The link lies in the platform device's devfreq directory, two levels below the device. Three
    // steps up therefore reach the device's parent, and `base` leads down to the device again.
    tree_[devfreq + "/device"] = link_to("../../../" + base);
    if (!driver.empty()) {
        add_dirs("/bus/platform/drivers/" + driver);
        // Three steps up reach the root only from a directory three levels deep, as
        // /devices/platform/x is. The of_node link below counts on the same depth.
        tree_[platform_dir + "/driver"] = link_to("../../../bus/platform/drivers/" + driver);
    }
    if (!compatible.empty()) {
        const std::string of_dir = "/firmware/devicetree/base/" + of_name;
        add_dirs(of_dir);
        auto node = node_of(Kind::Static, route + "device/of_node/compatible");
        node->content = compatible;
        add_node(of_dir + "/compatible", std::move(node));
        tree_[platform_dir + "/of_node"] = link_to("../../.." + of_dir);
    }
    tree_["/class/devfreq/" + name] = link_to("../.." + devfreq);
    // touch_devices walks this list, so a device left out of it would gain neither residency nor
    // events.
    active_.push_back(device);
    // Finds the frequency in effect and sets the moment its time is counted from. It needs the
    // governor and limits that init_device has set.
    update_trans_stat(device);
}

// The vendor driver's misc device, as sysfs shows it: a class entry linking
// to the device below the GPU, whose `device` leads back to the GPU.
void Board::add_misc(const std::string& platform_dir)
{
    const std::string base = platform_dir.substr(platform_dir.rfind('/') + 1);
    add_dirs(platform_dir + "/misc/mali0");
    // Three steps up from misc/mali0 are the GPU's parent directory; `base` names the GPU within
    // it.
    tree_[platform_dir + "/misc/mali0/device"] = link_to("../../../" + base);
    add_dirs("/class/misc");
    tree_["/class/misc/mali0"] = link_to("../.." + platform_dir + "/misc/mali0");
}

// A DRM driver's nodes below the GPU, as sysfs shows them: each with its
// `dev` numbers and a `device` link back to the GPU, and a class entry.
void Board::add_drm(const std::string& platform_dir)
{
    const std::string base = platform_dir.substr(platform_dir.rfind('/') + 1);
    // 226 is the major number Linux reserves for DRM, whose render nodes take their minors from
    // 128 up.
    const std::pair<std::string, std::string> nodes[] = {{"card0", "226:0\n"}, {"renderD128", "226:128\n"}};
    add_dirs("/class/drm");
    for (const auto& [name, dev] : nodes) {
        const std::string dir = platform_dir + "/drm/" + name;
        add_dirs(dir);
        auto node = node_of(Kind::Static, "/sys/class/drm/" + name + "/dev");
        node->content = dev;
        add_node(dir + "/dev", std::move(node));
        tree_[dir + "/device"] = link_to("../../../" + base);
        tree_["/class/drm/" + name] = link_to("../.." + dir);
    }
    // The DRM core's list of the device's open files, in its primary node's
    // debugfs directory: its header alone until a test lists clients.
    add_dirs("/kernel/debug/dri/0");
    auto clients = node_of(Kind::Static, "/sys/kernel/debug/dri/0/clients");
    clients->content = "             command   pid dev master a   uid      magic\n";
    add_node("/kernel/debug/dri/0/clients", std::move(clients));
}

Board::Node* Board::add_static(const std::string& path, const std::string& route, std::string content)
{
    auto node = node_of(Kind::Static, route);
    node->content = std::move(content);
    // Taken before the move leaves `node` empty. The tree keeps the object at the same address, so
    // the pointer can be given to set_content later.
    Node* held = node.get();
    add_node(path, std::move(node));
    return held;
}

void Board::add_link(const std::string& path, const std::string& target)
{
    tree_[path] = link_to(target);
}

void Board::set_content(Node* node, std::string content)
{
    node->content = std::move(content);
}

void Board::add_tracefs()
{
    // trace_dir_ then stays empty, which mkdir, rmdir, make_instance and trace_root take as the
    // sign that there is no tracefs.
    if (config_.tracefs == Tracefs::Absent)
        return;
    trace_dir_ = config_.tracefs == Tracefs::Tracing ? "/kernel/tracing" : "/kernel/debug/tracing";
    add_dirs(trace_dir_ + "/instances");
}

// The plainer form of add_class_device: no power files, no driver or of_node link, no
// polling_interval. The routes differ from file to file here, the governor's going through the
// misc device, so each entry of the table spells out its own.
void Board::add_device(int device, const std::string& name, const std::string& platform_dir)
{
    init_device(device, name, 100); // kbase's interval
    const std::string devfreq = platform_dir + "/devfreq/" + name;
    add_dirs(devfreq);
    struct Attr {
        const char* file;
        Kind kind;
        bool writable;
        std::string route;
    };
    const Attr attrs[] = {
        {"governor", Kind::Governor, true, "/sys/class/misc/mali0/device/devfreq/" + name + "/governor"},
        {"available_governors", Kind::AvailableGovernors, false, "/sys" + devfreq + "/available_governors"},
        {"max_freq", Kind::MaxFreq, true, "/sys" + devfreq + "/max_freq"},
        {"min_freq", Kind::MinFreq, true, "/sys" + devfreq + "/min_freq"},
        {"available_frequencies", Kind::AvailableFrequencies, false,
         "/sys" + devfreq + "/available_frequencies"},
        {"cur_freq", Kind::CurFreq, false, "/sys/class/devfreq/" + name + "/cur_freq"},
        {"trans_stat", Kind::TransStat, false, "/sys/class/devfreq/" + name + "/trans_stat"},
    };
    for (const Attr& a : attrs)
        add_node(devfreq + "/" + a.file, node_of(a.kind, a.route, a.writable, device));
    add_dirs("/class/devfreq");
    tree_["/class/devfreq/" + name] = link_to("../.." + devfreq);
    active_.push_back(device);
    update_trans_stat(device);
}

// Charges the time since the last call to the row that held until now, then finds the present row
// and counts a move if it differs. Called on both sides of a change, the first call charges the
// old frequency and the second records the move. After 3 ms at 400 MHz and a new cap of 200 MHz,
// the 400 MHz row gains 3 ms and one transition to 200 MHz.
void Board::update_trans_stat(int device)
{
    Device& d = devices_[device];
    const std::vector<uint32_t>& freqs = config_.available_frequencies;
    auto now = std::chrono::steady_clock::now();
    if (d.stat_row >= 0)
        d.stat_ns[static_cast<size_t>(d.stat_row)] += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - d.stat_since).count());
    d.stat_since = now;
    uint32_t hz = current_frequency(device);
    // Stays -1 where the frequency is not listed, as with an empty table; no time is charged until
    // a listed one is in effect.
    int row = -1;
    for (size_t i = 0; i < freqs.size(); ++i)
        if (freqs[i] == hz)
            row = static_cast<int>(i);
    if (row >= 0 && d.stat_row >= 0 && row != d.stat_row)
        ++d.stat_counts[static_cast<size_t>(d.stat_row)][static_cast<size_t>(row)];
    d.stat_row = row;
}

// As devfreq's trans_stat_show prints it, with its format strings: the
// '*' on the frequency in effect, the time in ms, the total last.
std::string Board::render_trans_stat(int device)
{
    const Device& d = devices_[device];
    const std::vector<uint32_t>& freqs = config_.available_frequencies;
    if (freqs.empty())
        return "Not Supported.\n";
    std::string s = "     From  :   To\n           :";
    char field[64];
    for (uint32_t hz : freqs) {
        // A 32-bit frequency has at most ten digits, so each column is exactly ten wide, which
        // parsers that cut by width depend on.
        snprintf(field, sizeof field, "%10lu", static_cast<unsigned long>(hz));
        s += field;
    }
    s += "   time(ms)\n";
    uint64_t total = 0;
    for (size_t i = 0; i < freqs.size(); ++i) {
        s += static_cast<int>(i) == d.stat_row ? "*" : " ";
        snprintf(field, sizeof field, "%10lu:", static_cast<unsigned long>(freqs[i]));
        s += field;
        for (uint32_t c : d.stat_counts[i]) {
            snprintf(field, sizeof field, "%10u", c);
            s += field;
            total += c;
        }
        // Cut to whole milliseconds for display only: 1999999 ns prints as 1, and the remainder
        // stays in stat_ns to count towards the next one.
        snprintf(field, sizeof field, "%10llu\n", static_cast<unsigned long long>(d.stat_ns[i] / 1000000));
        s += field;
    }
    snprintf(field, sizeof field, "Total transition : %llu\n", static_cast<unsigned long long>(total));
    return s + field;
}

// The raw pointer is stored before the move empties `node`, and its route must be set by then. A
// second node with the same route takes over the lookup by route.
void Board::add_node(const std::string& path, std::unique_ptr<Node> node)
{
    by_route_[node->route] = node.get();
    tree_[path] = std::move(node);
}

void Board::add_dirs(const std::string& path)
{
    // For "/class/drm" the first pass cuts at the second slash and adds "/class"; the next finds
    // no slash and adds the whole path. Entries that exist are kept, so calls may overlap.
    for (size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        std::string prefix = path.substr(0, at);
        if (!tree_.count(prefix))
            tree_[prefix] = node_of(Kind::Dir);
    }
}

Board::~Board()
{
    unmount();
}

namespace {

// The masks are in the order core_mask prints them: debug, desired, in use, available.
struct Activity {
    uint32_t busy, idle;
    uint32_t masks[4];
};

// The configured figures as they stand, or under Load::Lively a load computed from the time since
// `start`. Nothing is stored, so two calls at one instant agree.
Activity current_load(const Config& config, std::chrono::steady_clock::time_point start)
{
    Activity load{config.busy_time,
                  config.idle_time,
                  {config.masks[0], config.masks[1], config.masks[2], config.masks[3]}};
    if (config.load == simboard::Load::Lively) {
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The two waves swing by at most 0.47 together, which keeps the level between 0.03 and
        // 0.97. At 0.5 the load is 50000 busy and 50000 idle.
        double level = 0.5 + 0.35 * std::sin(t * 1.1) + 0.12 * std::sin(t * 4.7);
        level = std::clamp(level, 0.02, 1.0);
        load.busy = static_cast<uint32_t>(level * 100000);
        load.idle = 100000 - load.busy;
        // With no available mask configured, eight cores are assumed.
        uint32_t available = config.masks[3] ? config.masks[3] : 0xff;
        int total = __builtin_popcount(available);
        // Rounded up and never below one: a level of 0.5 on eight cores uses 4, and 0.51 uses 5.
        // The loop takes the lowest available bits first, so 4 of 0xff are 0x0f.
        int in_use = std::max(1, static_cast<int>(std::ceil(level * total)));
        uint32_t mask = 0;
        for (int bit = 0; bit < 32 && in_use > 0; ++bit)
            if (available & (1u << bit)) {
                mask |= 1u << bit;
                --in_use;
            }
        load.masks[1] = available;
        load.masks[2] = mask;
        load.masks[3] = available;
    }
    return load;
}

// One epoch for the whole process, so that the frequency, the core mask, the utilisation and the
// events follow the same curve.
const auto BoardEpoch = std::chrono::steady_clock::now();

} // namespace

// Derives the frequency from the governor, the limits and the load on each call; there is no
// stored current value. Governors without a branch of their own, performance among them, aim at
// the upper limit.
uint32_t Board::current_frequency(int device)
{
    std::vector<uint32_t> freqs = config_.available_frequencies;
    if (freqs.empty())
        return 0;
    // The choice at the end needs ascending order, while the configured list may run either way
    // and its order is what the nodes show. Hence a sorted copy.
    std::sort(freqs.begin(), freqs.end());
    const Device& d = devices_[device];
    auto [lo, hi] = limits(d);
    uint64_t target = hi;
    if (d.governor == "powersave") {
        target = lo;
    } else if (d.governor == "simple_ondemand") {
        Activity load = current_load(config_, BoardEpoch);
        double share = load.busy + load.idle ? double(load.busy) / (double(load.busy) + load.idle) : 0.0;
        // Linear between the limits: from 200 to 800 MHz, a load that is busy a quarter of the
        // time aims at 350 MHz. With 200, 400 and 800 in the table, 200 is then picked.
        target = lo + static_cast<uint64_t>((hi - lo) * share);
    } else if (d.governor == "userspace" && d.userspace_freq) {
        // Clamped on each call and not when stored, so the requested value comes back once a
        // tighter limit is lifted.
        target = std::clamp<uint64_t>(d.userspace_freq, lo, hi);
    }
    // The lowest frequency stands where the target lies below all of them.
    uint32_t pick = freqs.front();
    for (uint32_t f : freqs)
        if (f <= target)
            pick = f;
    return pick;
}

// Raises the events that have fallen due since the last call. With an interval of 50 ms and a call
// 170 ms after the start, those of 50, 100 and 150 ms are raised and the next is set for 200. All
// of them are given the load at the time of the call, so a change of load must be preceded by one.
void Board::update_monitor(int device)
{
    Device& d = devices_[device];
    auto now = std::chrono::steady_clock::now();
    // devfreq starts its monitor with a polling governor and stops it with
    // any other, or while the device is suspended; the first event comes
    // one interval after the start.
    if (d.governor != "simple_ondemand" || d.polling_ms <= 0 || d.resting) {
        d.polling = false;
        return;
    }
    const auto interval = std::chrono::milliseconds(d.polling_ms);
    if (!d.polling) {
        d.polling = true;
        d.next_event = now + interval;
        return;
    }
    for (; d.next_event <= now; d.next_event += interval) {
        ++d.events;
        // The driver's busy and total time of the interval, in ns as
        // panfrost and panthor count them.
        Activity load = current_load(config_, BoardEpoch);
        uint64_t total = static_cast<uint64_t>(d.polling_ms) * 1000000;
        uint64_t sum = uint64_t{load.busy} + load.idle;
        // A load of 0 busy and 0 idle counts as an idle interval, which also avoids dividing by
        // zero.
        uint64_t busy = sum ? total * load.busy / sum : 0;
        // simple_ondemand "prevents overflow" in place, and the event
        // shows the counts as it left them.
        if (busy >= (1u << 24) || total >= (1u << 24)) {
            // An interval of 50 ms is 50000000 ns, above 2^24 = 16777216, and becomes 390625. Busy
            // time is shifted with it even when it is small itself, so the ratio holds. An
            // interval of 16 ms stays in nanoseconds.
            busy >>= 7;
            total >>= 7;
        }
        for (auto& [name, inst] : instances_) {
            // A histogram sums only the events of the device its trigger names. A paused foreign
            // one takes none and keeps the sums it has.
            if (inst.trigger && inst.key == d.name) {
                ++inst.hits;
                inst.busy += busy;
                inst.total += total;
            }
            for (ForeignTrigger& f : inst.foreign)
                if (!f.paused && f.device == d.name) {
                    f.busy += busy;
                    f.total += total;
                }
        }
    }
}

// Starts from the range of the frequency table and narrows it by the user's limits and those of
// another request, returning the lower and upper limit in Hz. An empty table gives 0 for both.
std::pair<uint64_t, uint64_t> Board::limits(const Device& d)
{
    uint64_t lo = 0, hi = 0;
    if (!config_.available_frequencies.empty()) {
        auto [low, high] =
            std::minmax_element(config_.available_frequencies.begin(), config_.available_frequencies.end());
        lo = *low;
        hi = *high;
    }
    if (config_.rule == LimitRule::Legacy) {
        // Text that parse_hz refuses leaves the 0, which stands for no limit.
        uint64_t max_value = 0, min_value = 0;
        parse_hz(d.max_freq, &max_value);
        parse_hz(d.min_freq, &min_value);
        if (max_value != 0)
            hi = std::min(max_value, hi);
        lo = std::max(min_value, lo);
        // An older kernel caps by disabling frequencies, which its limits
        // show combined with the stored text.
        if (config_.other_max_freq != 0)
            hi = std::min(hi, config_.other_max_freq);
        if (config_.other_min_freq != 0)
            lo = std::max(lo, config_.other_min_freq);
    } else {
        // As C converts a signed kHz value to unsigned long before scaling it.
        auto hz = [](int32_t khz) {
            // A negative request becomes a value near 2^64. As a ceiling it caps nothing; as a
            // floor it exceeds the upper limit and is brought down to it below.
            return uint64_t{1000} * static_cast<uint64_t>(static_cast<int64_t>(khz));
        };
        lo = std::max(lo, hz(d.min_khz));
        if (d.max_khz != NoUpperLimit)
            hi = std::min(hi, hz(d.max_khz));
        // Every request counts, each kept in kHz as the user's is.
        if (config_.other_max_freq != 0)
            hi = std::min(hi, hz(upper_request(config_.other_max_freq)));
        if (config_.other_min_freq != 0)
            lo = std::max(lo, hz(lower_request(config_.other_min_freq)));
    }
    if (lo > hi)
        lo = hi; // the upper limit wins
    return {lo, hi};
}

// g++ 12 at -O2 and above reports -Wrestrict inside libstdc++'s char_traits
// for the string concatenations below: a known false positive of that
// compiler, which no other place shows, so it is silenced here alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Makes the text that a read of the node gives now. The caller holds mutex_, and calls
// touch_devices first where residencies, events or histogram sums must be current, since nothing
// here updates them.
std::string Board::render(Node& node)
{
    // The replacement hides only what is shown: a write still goes to store and changes the state
    // behind it.
    if (node.text)
        return *node.text;
    const Device& d = devices_[node.device];
    switch (node.kind) {
    case Kind::Governor:
        return d.governor + "\n";
    case Kind::AvailableGovernors: {
        std::string out;
        for (const char* g : Governors)
            out += std::string(out.empty() ? "" : " ") + g;
        return out + "\n";
    }
    case Kind::MaxFreq:
        // The legacy rule gives back what was written, the modern one the limit in effect. After a
        // write of 900000000 to a table that ends at 800000000, the first shows 900000000 and the
        // second 800000000.
        if (config_.rule == LimitRule::Legacy)
            return legacy_limit(d.max_freq, config_.other_max_freq, true) + "\n";
        return std::to_string(limits(d).second) + "\n";
    case Kind::MinFreq:
        if (config_.rule == LimitRule::Legacy)
            return legacy_limit(d.min_freq, config_.other_min_freq, false) + "\n";
        return std::to_string(limits(d).first) + "\n";
    case Kind::AvailableFrequencies: {
        std::string out;
        for (uint32_t f : config_.available_frequencies)
            out += (out.empty() ? "" : " ") + std::to_string(f);
        return out + "\n";
    }
    case Kind::CurFreq:
        return std::to_string(current_frequency(node.device)) + "\n";
    case Kind::TransStat:
        return render_trans_stat(node.device);
    case Kind::CoreMask: {
        Activity load = current_load(config_, BoardEpoch);
        char buf[200];
        snprintf(buf, sizeof buf,
                 "Current debug core mask : 0x%x\nCurrent desired core mask : 0x%x\n"
                 "Current in use core mask : 0x%x\nAvailable core mask : 0x%x\n",
                 load.masks[0], load.masks[1], load.masks[2], load.masks[3]);
        return buf;
    }
    case Kind::Utilization: {
        // The last text repeats once the script has run out. The position is moved on in the read
        // callback and not here, so Board::text looks without using an entry up.
        if (!util_script_.empty())
            return util_script_[std::min(util_next_, util_script_.size() - 1)];
        Activity load = current_load(config_, BoardEpoch);
        return "busy_time: " + std::to_string(load.busy) + " idle_time: " + std::to_string(load.idle) + "\n";
    }
    case Kind::Marker:
        return token_ + "\n";
    case Kind::Static:
        return node.content;
    case Kind::Trigger:
        return render_trigger(node.instance);
    case Kind::Hist:
        return render_hist(node.instance);
    case Kind::EventEnable:
        return instances_[node.instance].enable;
    case Kind::EventFilter:
        return instances_[node.instance].filter;
    case Kind::PollingInterval:
        return std::to_string(d.polling_ms) + "\n";
    case Kind::Profiling:
        return std::to_string(d.profiling) + "\n";
    case Kind::RuntimeStatus:
        return d.resting ? "suspended\n" : "active\n";
    case Kind::RuntimeSuspendedTime:
    case Kind::RuntimeActiveTime: {
        // Brought up to date by the read, as the kernel's accounting is.
        auto now_in = std::chrono::steady_clock::now() - d.pm_since;
        bool suspended = node.kind == Kind::RuntimeSuspendedTime;
        auto held = suspended ? d.suspended : d.active;
        // Only the total of the state the device is in now grows with time; the other stands still
        // until the next change.
        if (d.resting == suspended)
            held += now_in;
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()) + "\n";
    }
    case Kind::Dir:
    case Kind::Link:
        break;
    }
    return "";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Returns the number of bytes taken or a negative errno, as a sysfs store does. The state is left
// as it was on a refusal. The caller holds mutex_ and touches the devices on both sides of the
// call.
long Board::store(Node& node, const std::string& bytes)
{
    Device& d = devices_[node.device];
    const std::string value = strip_newline(bytes);
    uint64_t hz = 0;
    switch (node.kind) {
    case Kind::Governor: {
        const std::string name = first_word(bytes);
        if (name.empty())
            return -EINVAL;
        for (const char* g : Governors)
            if (name == g) {
                d.governor = name;
                if (name == "userspace")
                    d.userspace_freq = current_frequency(node.device);
                return static_cast<long>(bytes.size());
            }
        // The kernel asks its module loader for an unknown governor and says
        // ENOENT where there is none to ask; EINVAL stands for both here.
        return -EINVAL;
    }
    case Kind::MaxFreq:
    case Kind::MinFreq: {
        // A modern kernel accepts limits that cross and lets limits() settle them, so this branch
        // compares nothing with the other limit.
        if (config_.rule == LimitRule::Modern) {
            if (!scan_ulong(bytes, &hz))
                return -EINVAL;
            if (node.kind == Kind::MaxFreq)
                d.max_khz = upper_request(hz);
            else
                d.min_khz = lower_request(hz);
            return static_cast<long>(bytes.size());
        }
        if (!parse_hz(value, &hz))
            return -EINVAL;
        uint64_t other = 0;
        if (node.kind == Kind::MaxFreq) {
            parse_hz(d.min_freq, &other);
            // With a minimum of 400000000 stored, a maximum of 300000000 is refused. Zero lifts
            // the limit and passes whatever the minimum is.
            if (hz != 0 && hz < other)
                return -EINVAL;
        } else {
            parse_hz(d.max_freq, &other);
            // A stored maximum of 0 means no limit, so it must not be taken as a bound.
            if (hz != 0 && other != 0 && hz > other)
                return -EINVAL;
        }
        (node.kind == Kind::MaxFreq ? d.max_freq : d.min_freq) = value;
        return static_cast<long>(bytes.size());
    }
    case Kind::Trigger:
        return store_trigger(node, bytes);
    case Kind::EventEnable:
        if (value != "0" && value != "1")
            return -EINVAL;
        instances_[node.instance].enable = value + "\n";
        return static_cast<long>(bytes.size());
    case Kind::EventFilter:
        // Writing 0 clears a filter, and the node then reads "none", as the kernel shows an event
        // without one.
        instances_[node.instance].filter = value == "0" || value.empty() ? "none\n" : value + "\n";
        return static_cast<long>(bytes.size());
    case Kind::PollingInterval: {
        // 0 stops the monitor; another interval restarts it.
        uint64_t ms = 0;
        if (!scan_ulong(bytes, &ms) || ms > INT32_MAX)
            return -EINVAL;
        d.polling_ms = static_cast<int>(ms);
        return static_cast<long>(bytes.size());
    }
    case Kind::Profiling: {
        // panfrost takes a boolean (kstrtobool), panthor a mask of its two
        // bits, cycles and timestamps.
        uint64_t v = 0;
        if (config_.mainline_driver == "panthor") {
            if (!scan_ulong(value, &v) || v > 3)
                return -EINVAL;
        } else if (value == "1" || value == "y" || value == "Y") {
            v = 1;
        } else if (value != "0" && value != "n" && value != "N") {
            return -EINVAL;
        }
        d.profiling = static_cast<uint32_t>(v);
        return static_cast<long>(bytes.size());
    }
    // Kinds without a store method. The open callback already turns away write opens of nodes not
    // marked writable.
    default:
        return -EACCES;
    }
}

namespace {

// The one hist trigger the board's tracefs takes, up to the device's name,
// and how the kernel lists it once registered: with hitcount as the first
// value, its default sort and size.
constexpr const char* HistHead = "hist:keys=dev_name:vals=busy_time,total_time if dev_name == \"";
constexpr const char* HistShown =
    "hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048";

std::string trim_blanks(const std::string& text)
{
    size_t start = 0, end = text.size();
    while (start < end && is_blank(text[start]))
        ++start;
    while (end > start && is_blank(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

// Takes the result of a call, a count or a negative errno. Counts and 0 match no case and give
// "ok", so the log reads the same however many bytes were written.
std::string errno_name(long result)
{
    switch (-result) {
    case EBUSY:
        return "EBUSY";
    case EEXIST:
        return "EEXIST";
    case EINVAL:
        return "EINVAL";
    case ENOENT:
        return "ENOENT";
    case EPERM:
        return "EPERM";
    default:
        return result >= 0 ? "ok" : strerror(static_cast<int>(-result));
    }
}

} // namespace

// As the kernel parses a trigger command: surrounding blanks dropped, a
// leading '!' removes a trigger (one that is not there is no error), a
// second identical trigger is refused.
long Board::store_trigger(Node& node, const std::string& bytes)
{
    Instance& inst = instances_[node.instance];
    std::string text = trim_blanks(bytes);
    const bool remove = !text.empty() && text[0] == '!';
    if (remove)
        text.erase(0, 1);
    const std::string head = HistHead;
    // `head` ends with the opening quote, so two more characters are the least possible: one of
    // the name and the closing quote.
    if (text.size() < head.size() + 2 || text.compare(0, head.size(), head) != 0 || text.back() != '"')
        return -EINVAL;
    // What lies between the quotes is the device name, which update_monitor compares with each
    // event's device.
    const std::string key = text.substr(head.size(), text.size() - head.size() - 1);
    if (key.find('"') != std::string::npos)
        return -EINVAL;
    const long taken = static_cast<long>(bytes.size());
    if (remove) {
        // A removal must repeat the stored command exactly. One that names another device changes
        // nothing and still reports success.
        if (inst.trigger == text) {
            inst.trigger.reset();
            inst.key.clear();
        }
        return taken;
    }
    // An instance holds one trigger of this kind: while it stands, any further command is refused,
    // whatever device it names.
    if (inst.trigger)
        return -EEXIST;
    inst.trigger = text;
    inst.key = key;
    // A new trigger begins an empty histogram, even where an earlier one in the same instance had
    // collected sums.
    inst.hits = inst.busy = inst.total = 0;
    return taken;
}

std::string Board::render_trigger(const std::string& instance)
{
    const Instance& inst = instances_[instance];
    if (!inst.trigger && inst.foreign.empty())
        return "# Available triggers:\n"
               "# traceon traceoff snapshot stacktrace enable_event disable_event enable_hist disable_hist "
               "hist\n";
    std::string out;
    // Foreign triggers are kept newest first and listed before the instance's own.
    for (const ForeignTrigger& f : inst.foreign)
        out += f.shown + (f.paused ? " [paused]\n" : " [active]\n");
    if (inst.trigger)
        out += std::string(HistShown) + " if dev_name == \"" + inst.key + "\" [active]\n";
    return out;
}

namespace {

std::string hist_entry(const std::string& key, uint64_t hits, uint64_t busy, uint64_t total)
{
    char line[256];
    snprintf(line, sizeof line,
             "{ dev_name: %-50s } hitcount: %10llu  busy_time: %10llu  total_time: %10llu\n", key.c_str(),
             static_cast<unsigned long long>(hits), static_cast<unsigned long long>(busy),
             static_cast<unsigned long long>(total));
    return line;
}

std::string hist_totals(uint64_t hits, unsigned entries)
{
    return "\nTotals:\n    Hits: " + std::to_string(hits) + "\n    Entries: " + std::to_string(entries) +
           "\n    Dropped: 0\n";
}

} // namespace

// As the kernel's hist file shows its triggers' histograms, newest first and
// two blank lines apart: each a header naming its trigger, no entry until the
// first event, then one per key with the running sums.
std::string Board::render_hist(const std::string& instance)
{
    const Instance& inst = instances_[instance];
    std::vector<std::string> sections;
    for (const ForeignTrigger& f : inst.foreign) {
        std::string out = "# event histogram\n#\n# trigger info: " + f.shown +
                          (f.paused ? " [paused]\n" : " [active]\n") + "#\n\n";
        unsigned entries = 0;
        // Padding puts entries of other devices ahead of the wanted one, so a reader has to search
        // by name and may have to read a longer text.
        for (int i = 0; i < f.padding; ++i, ++entries) {
            char key[32];
            snprintf(key, sizeof key, "bus%02d", i);
            out += hist_entry(key, 1, 1, 2);
        }
        if (f.total) {
            out += hist_entry(f.device, 1, f.busy, f.total);
            ++entries;
        }
        // Each entry of a foreign histogram has a hitcount of 1, so the number of entries is also
        // the number of hits.
        sections.push_back(out + hist_totals(entries, entries));
    }
    if (inst.trigger) {
        std::string out = "# event histogram\n#\n# trigger info: " + std::string(HistShown) +
                          " if dev_name == \"" + inst.key + "\" [active]\n#\n\n";
        // Without a hit there is no entry line and the totals say 0 entries; a reader must tell
        // this from an entry with sums of 0.
        if (inst.hits)
            out += hist_entry(inst.key, inst.hits, inst.busy, inst.total);
        sections.push_back(out + hist_totals(inst.hits, inst.hits ? 1u : 0u));
    }
    std::string out;
    // Each section ends with a newline of its own, so two more leave two blank lines between
    // neighbours.
    for (size_t i = 0; i < sections.size(); ++i)
        out += (i ? "\n\n" : "") + sections[i];
    return out;
}

// Adds the instance's directory, the event's directories within it and the four files, then an
// empty state. The caller holds mutex_ and has made sure that the name is free.
void Board::create_instance(const std::string& instance)
{
    const std::string dir = trace_dir_ + "/instances/" + instance;
    const std::string events = dir + "/" + MonitorEventDir;
    add_dirs(events);
    struct File {
        const char* name;
        Kind kind;
        bool writable;
    };
    const File files[] = {{"trigger", Kind::Trigger, true},
                          {"hist", Kind::Hist, false},
                          {"enable", Kind::EventEnable, true},
                          {"filter", Kind::EventFilter, true}};
    for (const File& f : files) {
        auto node = node_of(f.kind, "/sys" + events + "/" + f.name, f.writable);
        node->instance = instance;
        // Placed in the tree alone and not in by_route_, so removing the instance leaves no stale
        // pointer there. Setters that look up a route cannot reach these files.
        tree_[events + "/" + f.name] = std::move(node);
    }
    instances_[instance] = Instance{};
}

// FUSE callbacks. Every answer is computed under the board's lock, so the
// test thread can change the board between two reads of the tool.
struct Board::Fs {
    // The board that mount passed to fuse_new. The context belongs to the request being served, so
    // the call has a meaning only inside a callback.
    static Board* board()
    {
        return static_cast<Board*>(fuse_get_context()->private_data);
    }

    // An absent node is treated as if it had never been there. The caller holds mutex_ for the
    // lookup and for as long as it uses the result.
    static Node* find(Board* b, const char* path)
    {
        auto it = b->tree_.find(path);
        if (it == b->tree_.end() || it->second->fault == Fault::Absent)
            return nullptr;
        return it->second.get();
    }

    static void* init(struct fuse_conn_info*, struct fuse_config* cfg)
    {
        // sysfs hands out fresh text on every read: no caching of data,
        // attributes, names or misses.
        cfg->direct_io = 1;
        cfg->kernel_cache = 0;
        cfg->attr_timeout = 0;
        cfg->entry_timeout = 0;
        cfg->negative_timeout = 0;
        // libfuse makes the returned value the private data of later requests, so returning null
        // here would lose the board.
        return fuse_get_context()->private_data;
    }

    static int getattr(const char* path, struct stat* st, struct fuse_file_info*)
    {
        Board* b = board();
        std::lock_guard lock(b->mutex_);
        Node* n = find(b, path);
        if (!n)
            return -ENOENT;
        memset(st, 0, sizeof *st);
        st->st_uid = getuid();
        st->st_gid = getgid();
        if (n->kind == Kind::Dir) {
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
        } else if (n->kind == Kind::Link) {
            st->st_mode = S_IFLNK | 0777;
            st->st_nlink = 1;
            st->st_size = static_cast<off_t>(n->link.size());
        } else {
            st->st_mode = S_IFREG | (n->writable ? 0644 : 0444);
            st->st_nlink = 1;
            st->st_size = 4096; // as sysfs reports, whatever the text
        }
        return 0;
    }

    static int readlink(const char* path, char* buf, size_t size)
    {
        Board* b = board();
        std::lock_guard lock(b->mutex_);
        Node* n = find(b, path);
        if (!n || n->kind != Kind::Link)
            return -EINVAL;
        // FUSE expects a terminated string and counts the terminator in `size`; snprintf cuts a
        // longer target to fit.
        snprintf(buf, size, "%s", n->link.c_str());
        return 0;
    }

    static int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
                       enum fuse_readdir_flags)
    {
        Board* b = board();
        std::lock_guard lock(b->mutex_);
        Node* n = find(b, path);
        if (!n || n->kind != Kind::Dir)
            return -ENOTDIR;
        filler(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
        filler(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
        std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
        // The map is sorted, so everything below a directory lies in one run from its prefix on,
        // and the first key without the prefix ends it. For "/class", the key "/class/devfreq" is
        // listed and "/class/devfreq/x" is passed over because of its further slash.
        for (auto it = b->tree_.lower_bound(prefix); it != b->tree_.end(); ++it) {
            const std::string& key = it->first;
            if (key.compare(0, prefix.size(), prefix) != 0)
                break;
            std::string rest = key.substr(prefix.size());
            if (rest.empty() || rest.find('/') != std::string::npos || it->second->fault == Fault::Absent)
                continue;
            filler(buf, rest.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
        }
        return 0;
    }

    static int open(const char* path, struct fuse_file_info* fi)
    {
        Board* b = board();
        // Copied under the lock and called without it, so that a hook may itself use the board's
        // methods, which take the same mutex.
        std::function<void(int)> hook;
        int nth = 0;
        {
            std::lock_guard lock(b->mutex_);
            if (Node* n = find(b, path)) {
                nth = ++n->opens;
                hook = n->open_hook;
            }
        }
        if (hook)
            hook(nth);
        std::lock_guard lock(b->mutex_);
        // Looked up again, since the hook may have changed the node or its fault in the meantime.
        Node* n = find(b, path);
        if (!n)
            return -ENOENT;
        // Recorded before the refusals below, so an attempt to open for writing counts even when
        // it fails.
        if ((fi->flags & O_ACCMODE) != O_RDONLY)
            b->write_opens_.push_back({fuse_get_context()->pid, n->route.empty() ? path : n->route});
        if (n->fault == Fault::Refuse)
            return -EACCES;
        // kernfs refuses a write open of an attribute without a store
        // method, whoever asks.
        if ((fi->flags & O_ACCMODE) != O_RDONLY && !n->writable)
            return -EACCES;
        fi->direct_io = 1;
        fi->keep_cache = 0;
        // Read, write and release take the node from this handle and do no lookup by path.
        fi->fh = reinterpret_cast<uint64_t>(n);
        if (!n->instance.empty()) {
            Instance& inst = b->instances_[n->instance];
            ++inst.open_files;
            // instance_held asks whether these processes still live, as the count alone may lag
            // behind a process that has ended.
            inst.openers.push_back(fuse_get_context()->pid);
        }
        return 0;
    }

    // A process that has ended has closed its files, though FUSE may tell
    // the board of it only later: the kernel's own files are closed before
    // the process can be waited for.
    static bool process_alive(pid_t pid)
    {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE* f = fopen(path, "re");
        // Without a /proc entry the process has ended and been waited for.
        if (!f)
            return false;
        char state = 'Z';
        int got = fscanf(f, "%*d (%*[^)]) %c", &state);
        fclose(f);
        // Z is a zombie and X a dead process: either has closed its files already.
        return got == 1 && state != 'Z' && state != 'X';
    }

    // `openers` is not shortened on a release, so the count is tested first. While files are
    // counted as open, one living opener is enough to hold the instance.
    static bool instance_held(const Instance& inst)
    {
        if (inst.open_files <= 0)
            return false;
        return std::any_of(inst.openers.begin(), inst.openers.end(), process_alive);
    }

    static int release(const char*, struct fuse_file_info* fi)
    {
        Board* b = board();
        std::lock_guard lock(b->mutex_);
        Node* n = reinterpret_cast<Node*>(fi->fh);
        if (!n->instance.empty())
            --b->instances_[n->instance].open_files;
        return 0;
    }

    // tracefs makes an instance on a mkdir in its instances directory, and
    // nowhere else; sysfs makes nothing.
    static int mkdir(const char* path, mode_t)
    {
        Board* b = board();
        std::lock_guard lock(b->mutex_);
        const std::string p = path;
        const std::string parent = b->trace_dir_ + "/instances/";
        // Only a direct child of the instances directory can be made. Other paths are answered
        // here and leave no line in the log.
        if (b->trace_dir_.empty() || p.compare(0, parent.size(), parent) != 0 ||
            p.find('/', parent.size()) != std::string::npos)
            return b->tree_.count(p) ? -EEXIST : -EPERM;
        const std::string name = p.substr(parent.size());
        long result = b->tree_.count(p) ? -EEXIST : 0;
        if (result == 0)
            b->create_instance(name);
        // Attempts on an instance are logged with their outcome, an EEXIST as well as a success.
        b->trace_log_.push_back("mkdir " + name + " " + errno_name(result));
        return static_cast<int>(result);
    }

    // An instance goes with everything in it, unless one of its files is
    // open: the kernel holds the instance for the file and says EBUSY.
    static int rmdir(const char* path)
    {
        Board* b = board();
        std::lock_guard lock(b->mutex_);
        const std::string p = path;
        const std::string parent = b->trace_dir_ + "/instances/";
        if (b->trace_dir_.empty() || p.compare(0, parent.size(), parent) != 0 ||
            p.find('/', parent.size()) != std::string::npos || !b->instances_.count(p.substr(parent.size())))
            return b->tree_.count(p) ? -EPERM : -ENOENT;
        const std::string name = p.substr(parent.size());
        long result = instance_held(b->instances_[name]) ? -EBUSY : 0;
        if (result == 0) {
            // The run of keys that begin with p may include a neighbour: removing "run" meets
            // "run2" too. Only p itself and keys that go on with a slash are erased.
            for (auto it = b->tree_.lower_bound(p);
                 it != b->tree_.end() && it->first.compare(0, p.size(), p) == 0;)
                if (it->first.size() == p.size() || it->first[p.size()] == '/')
                    it = b->tree_.erase(it);
                else
                    ++it;
            b->instances_.erase(name);
        }
        b->trace_log_.push_back("rmdir " + name + " " + errno_name(result));
        return static_cast<int>(result);
    }

    static int read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
    {
        Board* b = board();
        Node* n = reinterpret_cast<Node*>(fi->fh);
        int stall = 0;
        {
            std::lock_guard lock(b->mutex_);
            // Taken and cleared in one step, so a stall applies to one read. The sleep comes after
            // the lock is released, and the test can go on calling the board meanwhile.
            stall = std::exchange(n->stall_ms, 0);
        }
        if (stall > 0)
            usleep(static_cast<useconds_t>(stall) * 1000);
        std::lock_guard lock(b->mutex_);
        // Tested after the stall and on each read, so a fault set while the file is open takes
        // effect at once.
        if (n->fault == Fault::Absent)
            return -ENODEV;
        if (n->fault == Fault::ReadError)
            return -EIO;
        // Brings residencies and events up to the moment of the read, so that the text agrees with
        // the time it is read at.
        b->touch_devices();
        std::string text = b->render(*n);
        // The kernel refuses a table longer than a page, from any offset.
        if (n->kind == Kind::TransStat && text.size() >= 4096 - 1)
            return -EFBIG;
        // Only a read from the start uses up an entry of the script; the read with which a reader
        // finds the end of the text does not.
        if (n->kind == Kind::Utilization && offset == 0 && !b->util_script_.empty())
            ++b->util_next_;
        // A position at or past the end reads as the end of the file.
        if (offset < 0 || static_cast<size_t>(offset) >= text.size())
            return 0;
        size_t count = std::min(size, text.size() - static_cast<size_t>(offset));
        memcpy(buf, text.data() + offset, count);
        return static_cast<int>(count);
    }

    static int write(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi)
    {
        // sysfs ignores the file position on a store: every write is a
        // whole new value.
        Board* b = board();
        std::lock_guard lock(b->mutex_);
        Node* n = reinterpret_cast<Node*>(fi->fh);
        std::string bytes(buf, size);
        // Charges the time and the events up to now to the old setting, before the store replaces
        // it.
        b->touch_devices();
        long result = n->fault == Fault::Absent ? -ENODEV : b->store(*n, bytes);
        // A new limit or governor takes effect at once, as devfreq's
        // notifiers make it.
        b->touch_devices();
        // Refused writes are recorded as well, with their error. journal_ and writers_ grow
        // together, so equal positions in them belong to the same write.
        b->journal_.push_back({n->route, bytes, result});
        b->writers_.push_back(fuse_get_context()->pid);
        if (n->kind == Kind::Trigger)
            b->trace_log_.push_back("trigger " + n->instance + " " + trim_blanks(bytes) + " " +
                                    errno_name(result));
        return static_cast<int>(result);
    }

    static int truncate(const char* path, off_t, struct fuse_file_info*)
    {
        // A shell's "echo x > node" truncates first; sysfs shrugs.
        Board* b = board();
        std::lock_guard lock(b->mutex_);
        Node* n = find(b, path);
        return !n ? -ENOENT : n->writable ? 0 : -EACCES;
    }
};

namespace {

// Gives an empty text for a file that cannot be opened as well as for an empty one; a read error
// ends the text early.
std::string read_file(const std::string& path)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Fills the tmpfs on `run` up to its last page, as a /run that logs or
// sockets have filled would be.
bool fill_run(const std::string& run)
{
    int fd = ::open((run + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    char block[4096] = {};
    // A short write counts as progress, and the next one then fails, which ends the loop.
    while (::write(fd, block, sizeof block) > 0) {
    }
    // errno still belongs to the write that ended the loop, so it is read before close can change
    // it. Another error than a full file system counts as failure.
    bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// A tmpfs of the board's own on `run`, marked with its token, so that no
// monitor on the board ever sees the machine's /run.
std::string mount_run(const std::string& run, const std::string& token, RunDir kind)
{
    // At 1 MiB the file system holds at most 256 blocks of 4096 bytes, so filling it is quick.
    if (::mount("simboard-run", run.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0)
        return "cannot mount a tmpfs on " + run + ": " + strerror(errno);
    std::string marker = run + "/.simulated-board";
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 &&
              ::write(fd, (token + "\n").data(), token.size() + 1) == static_cast<ssize_t>(token.size() + 1);
    if (fd >= 0)
        ::close(fd);
    // Filling and the read-only remount come after the marker is written, as neither state would
    // let it be created.
    if (ok && kind == RunDir::Full)
        ok = fill_run(run);
    // A remount replaces the flags, so nosuid and nodev are given again.
    if (ok && kind == RunDir::ReadOnly)
        ok = ::mount(nullptr, run.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) ==
             0;
    if (!ok) {
        umount2(run.c_str(), MNT_DETACH);
        return "cannot prepare the board's " + run;
    }
    return "";
}

} // namespace

// Returns an empty string on success, otherwise the reason. On failure everything done so far is
// undone, and the board can be mounted again.
std::string Board::mount(const std::string& where, const std::string& run)
{
    if (session_)
        return "already mounted";
    static const fuse_operations ops = [] {
        fuse_operations o = {};
        o.init = Fs::init;
        o.getattr = Fs::getattr;
        o.readlink = Fs::readlink;
        o.readdir = Fs::readdir;
        o.open = Fs::open;
        o.read = Fs::read;
        o.write = Fs::write;
        o.truncate = Fs::truncate;
        o.release = Fs::release;
        o.mkdir = Fs::mkdir;
        o.rmdir = Fs::rmdir;
        return o;
    }();
    const char* argv[] = {"simboard", "-o", "fsname=simboard,subtype=simboard"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    auto session = std::make_unique<Session>();
    session->fuse = fuse_new(&args, &ops, sizeof ops, this);
    // fuse_new has read the options by now, so they can be freed whether or not it succeeded.
    fuse_opt_free_args(&args);
    if (!session->fuse)
        return "fuse_new failed";
    if (fuse_mount(session->fuse, where.c_str()) != 0) {
        fuse_destroy(session->fuse);
        return "cannot mount a FUSE file system on " + where + " (needs /dev/fuse and mount rights)";
    }
    struct fuse* f = session->fuse;
    // fuse_loop serves one request at a time, so a hook that blocks or a stalled read also holds
    // up the requests behind it. The thread must run before anyone touches the mount point, as an
    // access waits for its answer.
    session->loop = std::thread([f] { fuse_loop(f); });
    // Stored before the tmpfs is mounted, so that unmount can end the loop if that step fails.
    session_ = std::move(session);
    mountpoint_ = where;
    if (!run.empty()) {
        std::string why = mount_run(run, token_, config_.run);
        if (!why.empty()) {
            // run_ is still empty here, so only the FUSE part is taken down; mount_run has already
            // detached a tmpfs it could not prepare.
            unmount();
            return why;
        }
        run_ = run;
    }
    return "";
}

void Board::unmount()
{
    // Each part is cleared once it is gone, so a second call, such as the destructor's after an
    // explicit unmount, does nothing.
    if (!run_.empty()) {
        umount2(run_.c_str(), MNT_DETACH);
        run_.clear();
    }
    if (!session_)
        return;
    fuse_exit(session_->fuse);
    // The unmount ends the connection, which ends the loop's wait for the
    // next request.
    fuse_unmount(session_->fuse);
    // The loop uses the handle until it returns, so the thread is joined before the handle is
    // destroyed.
    session_->loop.join();
    fuse_destroy(session_->fuse);
    session_.reset();
}

// The file system type alone would accept any FUSE mount, and the token alone an ordinary file
// holding it, so both must match. Reading the token goes through the board's own callbacks, which
// take mutex_: the caller must not hold it.
bool Board::proven_mounted(const std::string& where)
{
    struct statfs fs;
    if (statfs(where.c_str(), &fs) != 0 || fs.f_type != FuseSuperMagic)
        return false;
    if (read_file(where + "/.simulated-board") != token_ + "\n")
        return false;
    return run_.empty() || (statfs(run_.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
                            read_file(run_ + "/.simulated-board") == token_ + "\n");
}

// Empty where no single GPU stands out, as on Platform::Neither and Platform::TwoGpus.
std::string Board::default_gpu() const
{
    switch (config_.platform) {
    case Platform::DeviceTree:
    case Platform::Both:
        return DeviceTreeName;
    case Platform::Acpi:
        return AcpiName;
    case Platform::Vendor:
        return config_.vendor_name;
    case Platform::Mainline:
        return config_.mainline_name;
    case Platform::Renamed:
        return RenamedName;
    default:
        return "";
    }
}

std::map<std::string, std::string> Board::state_files()
{
    std::map<std::string, std::string> files;
    DIR* dir = run_.empty() ? nullptr : opendir(run_.c_str());
    if (!dir)
        return files;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // A search backwards from position 0 can match only at the start, so the two tests ask for
        // the prefix and for the ending.
        if (name.rfind("gpu_utilization_clock_tracing", 0) != 0 || name.size() < 6 ||
            name.compare(name.size() - 6, 6, ".state") != 0)
            continue;
        std::string text = read_file(run_ + "/" + name);
        // An empty or unreadable file is left out of the result, where state_text returns an empty
        // string for it.
        if (!text.empty())
            files[name] = text;
    }
    closedir(dir);
    return files;
}

// No value means that no run directory is mounted or that the file does not exist. An empty device
// name stands for the board's default GPU.
std::optional<std::string> Board::state_text(const std::string& device)
{
    std::string path = run_ + "/" + state_file_name(device.empty() ? default_gpu() : device);
    if (run_.empty() || access(path.c_str(), F_OK) != 0)
        return std::nullopt;
    return read_file(path);
}

void Board::set_fault(const std::string& path, Fault fault)
{
    std::lock_guard lock(mutex_);
    // at() throws for a route the layout lacks, so a mistyped path stops the test instead of
    // changing nothing. The other setters that take a path behave alike.
    by_route_.at(path)->fault = fault;
}

void Board::set_text(const std::string& path, std::string text)
{
    std::lock_guard lock(mutex_);
    by_route_.at(path)->text = std::move(text);
}

void Board::clear_text(const std::string& path)
{
    std::lock_guard lock(mutex_);
    by_route_.at(path)->text.reset();
}

// Starts from the first text. An empty list ends the script, and reads then show the board's load
// again.
void Board::script_utilization(std::vector<std::string> texts)
{
    std::lock_guard lock(mutex_);
    util_script_ = std::move(texts);
    util_next_ = 0;
}

void Board::set_load(uint32_t busy_time, uint32_t idle_time)
{
    std::lock_guard lock(mutex_);
    // The first touch settles time and due events under the old load; the one after the change
    // records the move if the new load leads to another frequency.
    touch_devices();
    config_.busy_time = busy_time;
    config_.idle_time = idle_time;
    touch_devices();
}

void Board::on_open(const std::string& path, std::function<void(int)> hook)
{
    std::lock_guard lock(mutex_);
    by_route_.at(path)->open_hook = std::move(hook);
}

void Board::stall_next_read(const std::string& path, int milliseconds)
{
    std::lock_guard lock(mutex_);
    by_route_.at(path)->stall_ms = milliseconds;
}

void Board::set_other_max_freq(uint64_t hz)
{
    std::lock_guard lock(mutex_);
    // A cap can change the frequency at once, so the time until now is charged to the old one
    // first.
    touch_devices();
    config_.other_max_freq = hz;
    touch_devices();
}

void Board::set_other_min_freq(uint64_t hz)
{
    std::lock_guard lock(mutex_);
    touch_devices();
    config_.other_min_freq = hz;
    touch_devices();
}

void Board::reset_trans_stat(const std::string& path)
{
    std::lock_guard lock(mutex_);
    Device& d = devices_[by_route_.at(path)->device];
    // Moves the start of the running interval to now. Without it the next update would charge time
    // from before the reset to the cleared table.
    update_trans_stat(by_route_.at(path)->device);
    std::fill(d.stat_ns.begin(), d.stat_ns.end(), 0);
    for (auto& row : d.stat_counts)
        std::fill(row.begin(), row.end(), 0);
}

// Catches up the residencies and the monitor of each device on the board. The caller holds mutex_.
// It may be called at any time, as a second call at once has next to nothing to add.
void Board::touch_devices()
{
    for (int device : active_) {
        update_trans_stat(device);
        update_monitor(device);
    }
}

// Needs no touch of the devices, as neither the frequency nor the events depend on the masks.
void Board::set_masks(uint32_t debug, uint32_t desired, uint32_t in_use, uint32_t available)
{
    std::lock_guard lock(mutex_);
    config_.masks[0] = debug;
    config_.masks[1] = desired;
    config_.masks[2] = in_use;
    config_.masks[3] = available;
}

// What a read would show, but past the FUSE callbacks: faults, stalls and hooks have no part in
// it, and no open is counted.
std::string Board::text(const std::string& path)
{
    std::lock_guard lock(mutex_);
    touch_devices();
    return render(*by_route_.at(path));
}

// Returns a copy, which the test can walk while the loop thread appends further writes.
std::vector<Write> Board::journal()
{
    std::lock_guard lock(mutex_);
    return journal_;
}

std::vector<int> Board::writers()
{
    std::lock_guard lock(mutex_);
    return writers_;
}

std::vector<std::string> Board::write_opens(int pid)
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> routes;
    for (const auto& [opener, route] : write_opens_)
        if (opener == pid)
            routes.push_back(route);
    return routes;
}

// The present text of each writable node found by route. The files of tracefs instances are not
// among them, since create_instance does not register them there.
std::map<std::string, std::string> Board::policy_state()
{
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> state;
    for (auto& [route, node] : by_route_)
        if (node->writable)
            state[route] = render(*node);
    return state;
}

std::string Board::trace_root()
{
    std::lock_guard lock(mutex_);
    return trace_dir_.empty() ? "" : "/sys" + trace_dir_;
}

std::vector<std::string> Board::trace_instances()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, inst] : instances_)
        names.push_back(name);
    return names;
}

// No value both for an instance that does not exist and for one without a trigger; trace_instances
// tells the two apart.
std::optional<std::string> Board::instance_trigger(const std::string& instance)
{
    std::lock_guard lock(mutex_);
    auto it = instances_.find(instance);
    if (it == instances_.end())
        return std::nullopt;
    return it->second.trigger;
}

std::vector<std::string> Board::tracefs_log()
{
    std::lock_guard lock(mutex_);
    return trace_log_;
}

// Makes an instance from the test's side, so nothing is written to the tracefs log. One that
// exists already is left as it is, with its trigger.
void Board::make_instance(const std::string& instance, const std::string& device)
{
    std::lock_guard lock(mutex_);
    if (trace_dir_.empty() || instances_.count(instance))
        return;
    create_instance(instance);
    if (!device.empty()) {
        // The same text that store_trigger would have stored, so a removal written through the
        // trigger file matches it.
        instances_[instance].trigger = std::string(HistHead) + device + "\"";
        instances_[instance].key = device;
    }
}

void Board::add_foreign_trigger(const std::string& instance, const ForeignTrigger& trigger)
{
    std::lock_guard lock(mutex_);
    if (trace_dir_.empty())
        return;
    if (!instances_.count(instance))
        create_instance(instance);
    auto& foreign = instances_[instance].foreign;
    // Put in front, as the kernel lists the newest first, so a later call appears ahead of earlier
    // ones.
    foreign.insert(foreign.begin(), trigger);
}

void Board::set_resting(const std::string& device, bool resting)
{
    std::lock_guard lock(mutex_);
    // Events due before the change are raised while the monitor still counts as running, and time
    // is charged up to here.
    touch_devices();
    for (int i : active_) {
        Device& d = devices_[i];
        // Setting the state a device already has must not restart its monitor, so it is passed
        // over.
        if (d.name != device || d.resting == resting)
            continue;
        auto now = std::chrono::steady_clock::now();
        (d.resting ? d.suspended : d.active) += now - d.pm_since;
        // The phase that ends has just been added to the total it belongs to: after 300 ms active,
        // a suspend adds 300 ms to `active`, and the suspended time runs from here.
        d.pm_since = now;
        d.resting = resting;
        // Suspended, the monitor stops; resumed, it starts again on the
        // next update, one interval on.
        d.polling = false;
    }
    touch_devices();
}

// Counts the events whether or not a trigger collected them; 0 also for a name the board does not
// have.
uint64_t Board::monitor_events(const std::string& device)
{
    std::lock_guard lock(mutex_);
    touch_devices();
    for (int i : active_)
        if (devices_[i].name == device)
            return devices_[i].events;
    return 0;
}

// Writes in a single call and takes a short write as failure, because the kernel accepts an id map
// only as one write.
static bool write_proc(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string enter_private_namespace()
{
    // Read before the new user namespace is entered, where the ids are unmapped until the maps
    // below are written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    } else {
        // The kernel refuses a new user namespace to a process with several threads, so this must
        // come before mount starts the loop thread.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("not root, and no user namespace: ") + strerror(errno);
        // The order matters: without privileges, gid_map can be written only after setgroups has
        // been denied. A map of "0 1000 1" makes user 1000 outside appear as root inside, for that
        // one id.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map ids in the user namespace";
    }
    // Nothing mounted here may leak back to the machine's own /sys.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + strerror(errno);
    // Tested here to give a clear reason early, before a mount is tried.
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "no usable /dev/fuse";
    return "";
}

} // namespace simboard
