// The simulated board's thermal class and energy model: the GPU's cooling device, its zones and its power
// states.
#include "board.h"

#include <algorithm>

namespace simboard {

namespace {

// Path inside the simulated tree, without the /sys prefix that the route arguments below carry.
constexpr const char* ThermalDir = "/devices/virtual/thermal";

std::string millidegrees(int32_t mc)
{
    return std::to_string(mc) + "\n";
}

} // namespace

// Builds the thermal tree from the config and records the nodes that set_temperature and
// set_cooling_state later rewrite. The CPU's entries take index 0, so the GPU's cooling device is
// always number 1 and its zones start at 1.
void Board::add_thermal(const std::string& platform_dir, const std::string& devfreq_name)
{
    // With none of the three features configured, not even the CPU's entries are created.
    if (config_.cooling == Cooling::None && config_.zone == Zone::None && config_.energy_model_uw.empty())
        return;
    // Keeps the last path component: "/devices/platform/fb000000.gpu" gives "fb000000.gpu".
    const std::string platform = platform_dir.substr(platform_dir.rfind('/') + 1);
    const std::string dir = ThermalDir;
    add_dirs("/class/thermal");
    add_dirs(dir);
    auto add_cooling = [&](int n, const std::string& type, uint32_t max_state) {
        const std::string name = "cooling_device" + std::to_string(n);
        const std::string path = dir + "/" + name;
        add_dirs(path);
        add_static(path + "/type", "/sys/class/thermal/" + name + "/type", type + "\n");
        add_static(path + "/max_state", "/sys/class/thermal/" + name + "/max_state",
                   std::to_string(max_state) + "\n");
        // The target is relative to /class/thermal, so two steps up reach the root of the tree.
        add_link("/class/thermal/" + name, "../../devices/virtual/thermal/" + name);
        return path;
    };
    // Returns the zone's directory, for adding links and trip points, with its temp node, for
    // later updates.
    auto add_zone = [&](int n, const std::string& type, int32_t mc) {
        const std::string name = "thermal_zone" + std::to_string(n);
        const std::string path = dir + "/" + name;
        add_dirs(path);
        add_static(path + "/type", "/sys/class/thermal/" + name + "/type", type + "\n");
        Node* temp = add_static(path + "/temp", "/sys/class/thermal/" + name + "/temp", millidegrees(mc));
        add_link("/class/thermal/" + name, "../../devices/virtual/thermal/" + name);
        return std::make_pair(path, temp);
    };
    // Another device's cooling device and zone come first, as a CPU's do,
    // and its zone runs hotter than the GPU's.
    std::string cpu_cooling = add_cooling(0, "cpufreq-cpu0", 5);
    auto soc = add_zone(0, "soc-thermal", 70000);
    add_link(soc.first + "/cdev0", "../cooling_device0");
    add_static(soc.first + "/trip_point_0_type", "/sys/class/thermal/thermal_zone0/trip_point_0_type",
               "passive\n");
    add_static(soc.first + "/trip_point_0_temp", "/sys/class/thermal/thermal_zone0/trip_point_0_temp",
               "75000\n");

    if (config_.cooling != Cooling::None) {
        // For a device fb000000.gpu, PlatformName gives "devfreq-fb000000.gpu". The last form
        // names no device, so the link added below is what ties it to the GPU.
        std::string type = config_.cooling == Cooling::PlatformName  ? "devfreq-" + platform
                           : config_.cooling == Cooling::DevfreqName ? "devfreq-" + devfreq_name
                                                                     : "thermal-devfreq-0";
        // States count from 0, so 8 frequencies give a max_state of 7. An empty list gives 0
        // rather than wrapping round.
        const auto states = static_cast<uint32_t>(config_.available_frequencies.size());
        std::string path = add_cooling(1, type, states ? states - 1 : 0);
        state_node_ = add_static(path + "/cur_state", "/sys/class/thermal/cooling_device1/cur_state", "0\n");
        if (config_.cooling == Cooling::Numbered)
            add_link(path + "/device", "../../../.." + platform_dir);
        cooling_dir_ = "/sys/class/thermal/cooling_device1";
    }
    int next_zone = 1;
    if (config_.zone == Zone::Bound) {
        auto zone = add_zone(next_zone++, config_.bound_zone_type, config_.temp_mc);
        // Only a bound zone's temp node is kept, so set_temperature leaves the CPU's zone and
        // typed zones as they were built.
        temp_node_ = zone.second;
        // The fixed number holds because next_zone is still 1 when the bound zone is added.
        const std::string route = "/sys/class/thermal/thermal_zone1/";
        // The critical trip comes first and two passive ones follow, so a reader has to go by type
        // and not take index 0 as the throttling point.
        const std::pair<const char*, int32_t> trips[] = {
            {"critical", 115000}, {"passive", 85000}, {"passive", 95000}};
        for (int i = 0; i < 3; ++i) {
            const std::string trip = "trip_point_" + std::to_string(i);
            add_static(zone.first + "/" + trip + "_type", route + trip + "_type",
                       std::string(trips[i].first) + "\n");
            add_static(zone.first + "/" + trip + "_temp", route + trip + "_temp",
                       millidegrees(trips[i].second));
        }
        // The CPU's cooling device first: the GPU's is found by its link.
        add_link(zone.first + "/cdev0", "../cooling_device0");
        if (config_.cooling != Cooling::None)
            add_link(zone.first + "/cdev1", "../cooling_device1");
    } else if (config_.zone == Zone::Typed) {
        // Zones are numbered in list order from 1 and get neither trip points nor cooling links.
        for (const auto& [type, mc] : config_.typed_zones)
            add_zone(next_zone++, type, mc);
    }

    if (!config_.energy_model_uw.empty()) {
        const std::string em = "/kernel/debug/energy_model/";
        auto add_model = [&](const std::string& device,
                             const std::vector<std::pair<uint64_t, uint64_t>>& ps) {
            // Each state's directory is named by its frequency in kHz, such as "ps:408000". Cost
            // is the power divided by 1000, so 50000 is written as 50.
            for (const auto& [khz, uw] : ps) {
                const std::string state = em + device + "/ps:" + std::to_string(khz);
                const std::string route = "/sys" + state + "/";
                add_dirs(state);
                add_static(state + "/frequency", route + "frequency", std::to_string(khz) + "\n");
                add_static(state + "/power", route + "power", std::to_string(uw) + "\n");
                add_static(state + "/cost", route + "cost", std::to_string(uw / 1000) + "\n");
            }
        };
        add_model("cpu0", {{408000, 50000}, {1416000, 400000}});
        std::vector<std::pair<uint64_t, uint64_t>> gpu;
        // Pairs the two lists by index and stops at the shorter, so a frequency without a power
        // figure gets no state. Hz become kHz: 300000000 turns into 300000.
        for (size_t i = 0; i < config_.available_frequencies.size() && i < config_.energy_model_uw.size();
             ++i)
            gpu.emplace_back(config_.available_frequencies[i] / 1000, config_.energy_model_uw[i]);
        add_model(platform, gpu);
    }
}

// Rewrites the bound zone's reading under the mutex; without such a zone it does nothing.
void Board::set_temperature(int32_t mc)
{
    std::lock_guard lock(mutex_);
    if (temp_node_)
        set_content(temp_node_, millidegrees(mc));
}

// Publishes a cooling state and turns it into a frequency cap. State 0 means no cooling, and each
// higher state picks the next lower frequency.
void Board::set_cooling_state(uint32_t state)
{
    std::vector<uint32_t> hz = config_.available_frequencies;
    // Sorting through reverse iterators puts the highest first, on a copy so the config's order
    // stays. With 300 to 1000 MHz in steps of 100, state 2 selects 800 MHz.
    std::sort(hz.rbegin(), hz.rend());
    if (hz.empty())
        return;
    // A state past the end becomes the lowest frequency. The empty check must come first, since
    // size() - 1 would wrap.
    state = std::min<uint32_t>(state, static_cast<uint32_t>(hz.size() - 1));
    {
        std::lock_guard lock(mutex_);
        // Without a GPU cooling device, the cap is left alone too.
        if (!state_node_)
            return;
        set_content(state_node_, std::to_string(state) + "\n");
        cooling_state_ = state;
    }
    // Called after the lock's scope has ended. State 0 passes 0 instead of the top frequency.
    set_other_max_freq(state ? hz[state] : 0);
}

std::string Board::cooling_dir() const
{
    return cooling_dir_;
}

} // namespace simboard
