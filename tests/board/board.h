// A simulated board: the GPU's devfreq and driver nodes served as a FUSE file
// system with sysfs semantics, mounted over /sys in a private mount namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simboard {

// DeviceTree and Acpi are the two layouts a monitor knows by their paths
// (Both has the two, Neither has the driver's nodes but no devfreq device).
// The others are boards as sysfs shows them elsewhere, each devfreq device
// listed in /sys/class/devfreq with its `device`, `device/driver` and
// `device/of_node` links:
//   Vendor    fb000000.gpu bound to the vendor driver `mali`: misc mali0,
//             core_mask, and dvfs_utilization when Config asks for it
//   Mainline  fde60000.gpu bound to Config's mainline driver (panfrost or
//             panthor): no misc device, no core_mask, no debugfs node
//   Renamed   a vendor kernel's gpu-mali@ff9a0000, no driver link, told
//             only by its device-tree compatible
//   TwoGpus   Vendor and Mainline together
//   NoGpu     no GPU at all (with Config's dmc: a memory controller alone)
enum class Platform { DeviceTree, Acpi, Both, Neither, Vendor, Mainline, Renamed, TwoGpus, NoGpu };

// Where tracefs is mounted, on boards that have a devfreq device beyond the
// two known layouts' (new layouts, or a dmc beside an old one).
enum class Tracefs { Tracing, DebugTracing, Absent };

// Modern kernels keep the limits as PM QoS requests in kHz (the upper one
// rounded up, the lower one down): 0 lifts a limit, crossing limits are
// accepted with the upper one winning, and each reads back as the limit in
// effect within the frequency table. Older kernels store the text as
// written and refuse an upper limit below the lower one, or a lower limit
// above the upper one.
enum class LimitRule { Modern, Legacy };

enum class Load { Fixed, Lively };

// The board's own /run: where a monitor keeps its ownership state. Full:
// writable, but without a byte of room left.
enum class RunDir { Writable, ReadOnly, Full };

enum class Fault {
    None,
    Absent,    // not there, and gone for handles already open (ENODEV)
    Refuse,    // open fails with EACCES
    ReadError, // read fails with EIO
};

// Both platforms' devices, by the device names in their paths.
inline constexpr const char* DeviceTreeName = "15000000.gpu";
inline constexpr const char* AcpiName = "QTRV5000:00";
// The other layouts' devfreq devices.
inline constexpr const char* VendorName = "fb000000.gpu";
inline constexpr const char* MainlineName = "fde60000.gpu";
inline constexpr const char* RenamedName = "gpu-mali@ff9a0000";
inline constexpr const char* DmcName = "dmc";

// The GPU's cooling device, as a kernel names it: "devfreq-NAME" after its
// platform device (5.13 on, the usual case) or after its devfreq device,
// or "thermal-devfreq-N" with a `device` link to the GPU (before 5.13).
enum class Cooling { None, PlatformName, DevfreqName, Numbered };
// The GPU's zone: bound to its cooling device through a cdevN link, or
// only told by its type (gpu-thermal, gpu0-thermal, ...), or none.
enum class Zone { None, Bound, Typed };

struct Config {
    Platform platform = Platform::DeviceTree;
    LimitRule rule = LimitRule::Modern;
    Load load = Load::Fixed;
    std::string governor = "performance";
    std::vector<uint32_t> available_frequencies = {200000000, 400000000, 600000000, 800000000};
    std::string max_freq = "800000000";
    std::string min_freq = "200000000";
    uint32_t busy_time = 375;
    uint32_t idle_time = 625;
    uint32_t masks[4] = {0x0, 0x3ff, 0xf, 0x3ff}; // debug, desired, in use, available
    RunDir run = RunDir::Writable;
    // Another PM QoS request on the GPU (a cooling device's cap, a driver's
    // floor), in Hz; 0: none. A limit reads as the lower (upper limit) or
    // higher (lower limit) of the user's request and the other's; a write
    // to max_freq or min_freq sets the user's request alone.
    uint64_t other_max_freq = 0;
    uint64_t other_min_freq = 0;
    // The boards beyond the two known layouts: the vendor board's
    // /sys/kernel/debug/mali0/dvfs_utilization, the mainline board's
    // driver, a memory controller's devfreq device `dmc` beside the GPU
    // (any layout), and tracefs.
    bool dvfs_utilization = true;
    // The vendor board's driver; empty: the device has no driver link (the
    // misc device alone tells it apart then, with of_node off).
    std::string vendor_driver = "mali";
    // The vendor board's devfreq device: any name a kernel could give, up
    // to the tool's longest, bytes that are not UTF-8 included.
    std::string vendor_name = VendorName;
    std::string mainline_driver = "panfrost";
    // The mainline board's devfreq device, its device-tree node's name and
    // compatible list; empty: the RK356x GPU the board has always shown.
    std::string mainline_name = MainlineName;
    std::string mainline_of_name;
    std::vector<std::string> mainline_compatible;
    // The vendor board's node name and compatible list; empty: as ever.
    std::string vendor_of_name;
    std::vector<std::string> vendor_compatible;
    // The GPUs' device-tree nodes (`device/of_node`); off, as on a board
    // described by firmware tables, only the driver or misc links tell.
    bool of_node = true;
    // The devfreq monitor's interval on the boards beyond the known layouts,
    // in ms; 0: each driver's own (vendor 100, panfrost and panthor 50).
    int polling_ms = 0;
    bool dmc = false;
    // More devfreq class entries beside the GPU, named bus00, bus01, ...
    // (sorted ahead of every GPU's name), each with neither driver nor
    // device-tree node: a board with many devfreq devices.
    uint32_t other_devfreq = 0;
    Tracefs tracefs = Tracefs::Tracing;
    // The mainline board's DRM nodes in /sys/class/drm (card0 and
    // renderD128, 226:0 and 226:128), whose device is the GPU.
    bool drm_nodes = true;
    // The mainline driver's `profiling` switch as it starts: panfrost 0 or
    // 1, panthor a mask (bit 0 cycles, bit 1 timestamps).
    uint32_t profiling = 0;
    // The first GPU's thermal nodes under /sys/class/thermal, beside a
    // CPU's cooling device and a hotter soc-thermal zone that are not the
    // GPU's. A bound zone is typed `bound_zone_type`, starts at `temp_mc`
    // and has a critical trip, then passive trips at 85 and 95 degrees.
    // Typed zones are `typed_zones` (type, millidegrees), no trips.
    Cooling cooling = Cooling::None;
    Zone zone = Zone::None;
    std::string bound_zone_type = "gpu-thermal";
    int32_t temp_mc = 45000;
    std::vector<std::pair<std::string, int32_t>> typed_zones = {{"gpu-thermal", 45000}};
    // The energy model in debugfs: the power of each available frequency
    // in uW, in their order (empty: none), beside a CPU's model.
    std::vector<uint64_t> energy_model_uw;
};

// Where an owning monitor records the settings it saved and wrote, in /run:
// a file for each devfreq device. The earlier releases kept one for all.
inline std::string state_file_name(const std::string& device)
{
    return "gpu_utilization_clock_tracing." + device + ".state";
}
inline const std::string StateFileName = state_file_name(DeviceTreeName);
inline constexpr const char* SharedStateFileName = "gpu_utilization_clock_tracing.state";

struct Write {
    std::string path;  // the route the tool's node table names
    std::string bytes; // exactly what was written
    long result;       // bytes taken, or -errno
    bool operator==(const Write&) const = default;
};

// The devfreq core publishes each polling interval's busy and total time in
// this trace event; a hist trigger keeps their running sums.
inline constexpr const char* MonitorEventDir = "events/devfreq/devfreq_monitor";

// A hist trigger some other tool set: `shown` is how the trigger file lists
// it, without its state; it sums `device`'s events from `busy` and `total`
// on (none while paused), and holds `padding` more entries of devices that
// raise no event, as a histogram without a filter would.
struct ForeignTrigger {
    std::string shown;
    std::string device;
    uint64_t busy = 0, total = 0;
    bool paused = false;
    int padding = 0;
};

class Board {
public:
    explicit Board(Config config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Mounts the board at `where` (normally /sys) and serves it from a
    // thread until unmount() or destruction, with a tmpfs of its own on
    // `run` (none when empty). Returns an error text, empty on success.
    std::string mount(const std::string& where = "/sys", const std::string& run = "/run");
    void unmount();
    // True when `where` is a FUSE mount serving this very board, and its
    // /run, if it has one, is the board's own tmpfs.
    bool proven_mounted(const std::string& where = "/sys");
    // The ownership state file's text for `device` (the GPU a monitor
    // finds on this board without -d when empty); nullopt when there is none.
    std::optional<std::string> state_text(const std::string& device = "");
    // Every non-empty state file in the board's /run, by name.
    std::map<std::string, std::string> state_files();
    // The GPU a monitor finds without -d; empty where it finds none alone.
    std::string default_gpu() const;

    // Node paths are the node table's, e.g. "/sys/class/devfreq/15000000.gpu/cur_freq".
    void set_fault(const std::string& path, Fault fault);
    // Serves `text` from this node instead of the model; writes still go to the model.
    void set_text(const std::string& path, std::string text);
    void clear_text(const std::string& path);
    // dvfs_utilization serves these texts, one per read from offset 0; the last repeats.
    void script_utilization(std::vector<std::string> texts);
    void set_load(uint32_t busy_time, uint32_t idle_time);
    // Runs `hook` in the file system's thread each time the node is opened,
    // before the open completes, with the count of opens so far (1 for the
    // first). It must not call back into the board.
    void on_open(const std::string& path, std::function<void(int)> hook);
    // The node's next read waits `milliseconds` before it answers, as a
    // driver that stalls would; the whole board waits with it.
    void stall_next_read(const std::string& path, int milliseconds);
    void set_masks(uint32_t debug, uint32_t desired, uint32_t in_use, uint32_t available);
    // Sets, moves or (with 0) lifts the other request's cap or floor, as a
    // cooling device or a driver does while the tool runs.
    void set_other_max_freq(uint64_t hz);
    void set_other_min_freq(uint64_t hz);
    // Zeroes a device's trans_stat, as writing 0 to it does on a kernel
    // (`path` is its node-table path).
    void reset_trans_stat(const std::string& path);

    // What a read at offset 0 would give now (faults aside).
    std::string text(const std::string& path);
    std::vector<Write> journal();
    // The process that made each write of the journal, in the same order.
    std::vector<int> writers();
    // The nodes (by their node-table paths) that process `pid` opened for
    // writing or for reading and writing, in order, whether or not the open
    // was let through: a process that only reads needs none.
    std::vector<std::string> write_opens(int pid);
    // Every node's current text, keyed by path: to compare a board before and after a run.
    std::map<std::string, std::string> policy_state();

    // tracefs: its root as the machine sees it ("/sys/kernel/tracing"),
    // empty where the board has none.
    std::string trace_root();
    // The instances under ROOT/instances, by name.
    std::vector<std::string> trace_instances();
    // The instance's hist trigger as written (without a newline); nullopt
    // when the instance has none or does not exist.
    std::optional<std::string> instance_trigger(const std::string& instance);
    // Every mkdir, rmdir and trigger write in tracefs, in order, with its
    // result: "mkdir NAME ok", "rmdir NAME EBUSY", "trigger NAME !hist:... ok".
    std::vector<std::string> tracefs_log();
    // An instance left by an earlier run, with that run's trigger on
    // `device` unless it is empty.
    void make_instance(const std::string& instance, const std::string& device);
    // Another tool's hist trigger on the event in `instance` (made when it is
    // not there), listed ahead of those before it as the kernel lists the
    // newest first; see ForeignTrigger.
    void add_foreign_trigger(const std::string& instance, const struct ForeignTrigger& trigger);
    // devfreq_monitor events the device has raised so far.
    uint64_t monitor_events(const std::string& device);
    // Runtime PM of the GPU behind devfreq device `device`, as panfrost and
    // panthor have it: resting, the GPU is runtime-suspended with its devfreq
    // device (no event; power/runtime_suspended_time grows); woken, it
    // polls again, its first event one interval later with counts afresh.
    void set_resting(const std::string& device, bool resting);
    // The GPU's bound zone's temperature (Zone::Bound).
    void set_temperature(int32_t millidegrees);
    // The cooling device's state, as the thermal governor steps it: state
    // k caps the GPU at its k-th highest frequency (0 lifts the cap),
    // through the other request's cap.
    void set_cooling_state(uint32_t state);
    // The cooling device's paths as the tool finds them, e.g.
    // "/sys/class/thermal/cooling_device1"; empty without one.
    std::string cooling_dir() const;

    struct Node;
    struct Fs; // the FUSE callbacks

private:
    std::string render(Node& node);
    long store(Node& node, const std::string& bytes);
    uint32_t current_frequency(int device);
    void add_dirs(const std::string& path);
    // An attribute at `path` below the mount point, found by its route.
    void add_node(const std::string& path, std::unique_ptr<Node> node);
    void init_device(int device, const std::string& name, int polling_ms);
    void add_device(int device, const std::string& name, const std::string& platform_dir);
    // A devfreq device as sysfs shows it on any board: class entry, device
    // link, driver link (none when `driver` is empty) and device-tree node,
    // every attribute routed through /sys/class/devfreq/NAME.
    void add_class_device(int device, const std::string& name, const std::string& platform_dir,
                          const std::string& driver, const std::string& compatible,
                          const std::string& of_name, int polling_ms);
    void add_other_layouts();
    void add_dmc();
    void add_misc(const std::string& platform_dir);
    void add_tracefs();
    void add_drm(const std::string& platform_dir);
    void create_instance(const std::string& instance);
    // Raises the devfreq_monitor events that came due since the last call:
    // one each polling interval while the governor is simple_ondemand.
    void update_monitor(int device);
    long store_trigger(Node& node, const std::string& bytes);
    std::string render_hist(const std::string& instance);
    // The thermal class and the energy model (board_thermal.cpp).
    void add_thermal(const std::string& platform_dir, const std::string& devfreq_name);
    Node* add_static(const std::string& path, const std::string& route, std::string content);
    void add_link(const std::string& path, const std::string& target);
    static void set_content(Node* node, std::string content);
    Node* temp_node_ = nullptr;
    Node* state_node_ = nullptr;
    uint32_t cooling_state_ = 0;
    std::string cooling_dir_;
    std::string render_trigger(const std::string& instance);

    Config config_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Node>> tree_; // by path below the mount point
    std::map<std::string, Node*> by_route_;             // by the node table's path
    struct Device {
        std::string governor;
        std::string max_freq, min_freq;   // as stored, under the legacy rule
        int32_t max_khz = 0, min_khz = 0; // the PM QoS requests, under the modern rule
        uint32_t userspace_freq = 0;
        // trans_stat: the time at each frequency of the list (in its
        // order) and the transitions between them, brought up to date
        // whenever the device's nodes are touched.
        std::vector<uint64_t> stat_ns;
        std::vector<std::vector<uint32_t>> stat_counts; // [from][to]
        int stat_row = -1;                              // the frequency in effect since stat_since
        std::chrono::steady_clock::time_point stat_since;
        // The devfreq core's monitor: its interval, whether it runs, when it
        // next raises the event, and the events raised.
        std::string name;
        int polling_ms = 0;
        bool polling = false;
        std::chrono::steady_clock::time_point next_event;
        uint64_t events = 0;
        // Runtime PM: the state since `pm_since`, and the time each state
        // held before it.
        bool resting = false;
        std::chrono::steady_clock::time_point pm_since;
        std::chrono::nanoseconds suspended{0}, active{0};
        uint32_t profiling = 0;
    } devices_[3];
    std::vector<int> active_; // the devices there are, in the order they are brought up to date
    struct Instance {
        std::optional<std::string> trigger; // the hist trigger's text as written
        std::string key;                    // the dev_name its filter names
        uint64_t hits = 0, busy = 0, total = 0;
        int open_files = 0;                  // a file held open keeps the instance from going
        std::vector<pid_t> openers;          // every process that opened one of its files
        std::vector<ForeignTrigger> foreign; // newest first, all ahead of the one written
        std::string enable = "0\n";
        std::string filter = "none\n";
    };
    std::map<std::string, Instance> instances_;
    std::string trace_dir_; // tracefs below the mount point; empty: none
    std::vector<std::string> trace_log_;
    // Counts the time since the last update at the frequency then in effect,
    // and a transition when the frequency has changed since.
    void update_trans_stat(int device);
    void touch_devices(); // every device's trans_stat, on any read or write
    std::string render_trans_stat(int device);
    // The limits in effect, in Hz: {lower, upper}.
    std::pair<uint64_t, uint64_t> limits(const Device& d);
    std::vector<std::string> util_script_;
    size_t util_next_ = 0;
    std::vector<Write> journal_;
    std::vector<int> writers_;
    std::vector<std::pair<int, std::string>> write_opens_; // pid, route
    std::string token_;
    std::string mountpoint_;
    std::string run_;
    struct Session;
    std::unique_ptr<Session> session_;
};

// Detaches this process into its own mount namespace (and, without root, a
// user namespace), so that a board mounted over /sys is seen by this process
// and its children only. Returns an error text, empty on success. Call it
// before any thread starts.
std::string enter_private_namespace();

} // namespace simboard
