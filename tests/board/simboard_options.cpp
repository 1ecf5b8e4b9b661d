// simboard's command line: what it asks of the board, and what it refuses.
#include "simboard_options.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace simboard {

namespace {

// Accepts only a string made wholly of decimal digits that fits in 32 bits, zero included.
// Everything else comes back as nullopt, so each caller can word its own refusal.
std::optional<uint32_t> parse_count(const std::string& text)
{
    // strtoul alone would skip leading blanks and take a sign. Where unsigned long is 32 bits,
    // "-1" would come back as 4294967295 and pass the range test below.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    // "12x" stops at the x and fails the first test. 4294967296 fails on errno where unsigned long
    // is 32 bits, and on the comparison where it is 64.
    if (*end != '\0' || errno != 0 || v > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

} // namespace

// Returns a string literal, which lives as long as the program and must not be freed. Its option
// names and default counts are plain text, so a change to parse_options or to the defaults in
// Config has to be made here too.
const char* usage_text()
{
    return "usage: simboard [--platform dt|acpi|both|neither|vendor|mainline|renamed|two|none]\n"
           "                [--rule modern|legacy]\n"
           "                [--load lively|fixed] [--busy N] [--idle N] [--governor NAME]\n"
           "                [--other-max HZ] [--other-min HZ]\n"
           "                [--driver panfrost|panthor] [--no-dvfs-utilization] [--dmc]\n"
           "                [--thermal]\n"
           "                [--tracefs tracing|debug|none]\n"
           "                [--run-readonly] [--quiet] -- COMMAND [ARG...]\n"
           "Runs COMMAND with a simulated GPU board mounted over /sys (and a /run of its\n"
           "own) in a private mount namespace, then lists what was written to the board\n"
           "and says whether it ended as it began.\n"
           "  --load lively   counters and core masks that change over time (the default)\n"
           "  --load fixed    the same counters on every read: --busy N and --idle N\n"
           "                  (375 and 625 unless given); either of them alone means fixed\n"
           "  --other-max HZ  another PM QoS request capping the GPU, as a cooling device's\n"
           "  --other-min HZ  another request raising its floor; each limit reads as the\n"
           "                  combination of the user's request and the other's\n"
           "  --platform      dt and acpi: the two layouts at their known paths; vendor:\n"
           "                  fb000000.gpu on the vendor driver; mainline: fde60000.gpu on\n"
           "                  --driver (panfrost unless given), with no core mask and no\n"
           "                  utilisation node; renamed: gpu-mali@ff9a0000, told by its\n"
           "                  compatible alone; two: vendor and mainline; none: no GPU\n"
           "  --dmc           a memory controller's devfreq device beside the GPU\n"
           "  --thermal       the GPU's cooling device, its zone (gpu-thermal, 45 C, a\n"
           "                  passive trip at 85 C) and its energy model\n"
           "  --tracefs       where tracefs is (tracing: /sys/kernel/tracing, the default;\n"
           "                  debug: /sys/kernel/debug/tracing), on boards beyond dt and acpi\n"
           "COMMAND may start several monitors (sh -c '...'): the board stays up until\n"
           "the last process it started has ended.\n";
}

// Reads left to right and stops at the first refusal, with the config filled only as far as it
// got. A caller must therefore look at help and error before using config or command. When an
// option is repeated, the last value stands.
Options parse_options(int argc, const char* const* argv)
{
    Options o;
    std::optional<Load> load;
    bool counts = false;
    auto refuse = [&](std::string why) {
        o.error = std::move(why);
        return o;
    };
    // Declared outside the loop because its final value locates the command: for "simboard --quiet
    // -- ls -l" it ends at 3, the index of "ls".
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // Returns before the rest is read, so no command is needed; a bad option earlier on the
        // line is still refused first.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        }
        if (arg == "--run-readonly") {
            o.config.run = RunDir::ReadOnly;
            continue;
        }
        if (arg == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (arg == "--no-dvfs-utilization") {
            o.config.dvfs_utilization = false;
            continue;
        }
        if (arg == "--dmc") {
            o.config.dmc = true;
            continue;
        }
        if (arg == "--thermal") {
            o.config.cooling = Cooling::PlatformName;
            o.config.zone = Zone::Bound;
            // 0.1 W at the bottom, up to 3 W at the top, for any list.
            o.config.energy_model_uw.clear();
            size_t n = o.config.available_frequencies.size();
            // One entry for each frequency, evenly spaced: three frequencies give 100000, 1550000
            // and 3000000. With a single frequency the divisor becomes 1, which avoids dividing by
            // zero and gives 100000.
            for (size_t k = 0; k < n; ++k)
                o.config.energy_model_uw.push_back(100000 + 2900000 * k / (n > 1 ? n - 1 : 1));
            continue;
        }
        // Names are checked before a value is looked for, so a misspelt option at the end of the
        // line is called unknown, not short of a value. An option that takes a value needs an
        // entry here and a branch below, or the last branch would store its value as the governor.
        if (arg != "--platform" && arg != "--rule" && arg != "--load" && arg != "--busy" && arg != "--idle" &&
            arg != "--governor" && arg != "--other-max" && arg != "--other-min" && arg != "--driver" &&
            arg != "--tracefs")
            return refuse("unknown option " + arg);
        if (i + 1 >= argc)
            return refuse("missing value for " + arg);
        // The next word is the value whatever it looks like: "--governor --quiet" sets a governor
        // named "--quiet".
        const std::string v = argv[++i];
        if (arg == "--platform") {
            if (v == "dt")
                o.config.platform = Platform::DeviceTree;
            else if (v == "acpi")
                o.config.platform = Platform::Acpi;
            else if (v == "both")
                o.config.platform = Platform::Both;
            else if (v == "neither")
                o.config.platform = Platform::Neither;
            else if (v == "vendor")
                o.config.platform = Platform::Vendor;
            else if (v == "mainline")
                o.config.platform = Platform::Mainline;
            else if (v == "renamed")
                o.config.platform = Platform::Renamed;
            else if (v == "two")
                o.config.platform = Platform::TwoGpus;
            else if (v == "none")
                o.config.platform = Platform::NoGpu;
            else
                return refuse("unknown platform " + v);
        } else if (arg == "--driver") {
            if (v != "panfrost" && v != "panthor")
                return refuse("unknown mainline driver " + v);
            o.config.mainline_driver = v;
        } else if (arg == "--tracefs") {
            if (v == "tracing")
                o.config.tracefs = Tracefs::Tracing;
            else if (v == "debug")
                o.config.tracefs = Tracefs::DebugTracing;
            else if (v == "none")
                o.config.tracefs = Tracefs::Absent;
            else
                return refuse("unknown tracefs place " + v);
        } else if (arg == "--rule") {
            if (v != "modern" && v != "legacy")
                return refuse("unknown rule " + v);
            o.config.rule = v == "legacy" ? LimitRule::Legacy : LimitRule::Modern;
        } else if (arg == "--load") {
            if (v != "lively" && v != "fixed")
                return refuse("unknown load " + v);
            load = v == "fixed" ? Load::Fixed : Load::Lively;
        } else if (arg == "--busy" || arg == "--idle") {
            std::optional<uint32_t> n = parse_count(v);
            if (!n)
                return refuse(arg + " takes a whole number, not " + v);
            (arg == "--busy" ? o.config.busy_time : o.config.idle_time) = *n;
            // A flag rather than a test of the numbers, since "--busy 0" also asks for a fixed
            // load.
            counts = true;
        } else if (arg == "--other-max" || arg == "--other-min") {
            std::optional<uint32_t> n = parse_count(v);
            if (!n)
                return refuse(arg + " takes a frequency in Hz, not " + v);
            (arg == "--other-max" ? o.config.other_max_freq : o.config.other_min_freq) = *n;
        } else {
            // Only --governor gets this far. The name is stored unchecked.
            o.config.governor = v;
        }
    }
    // Judged after the loop, so --load and the counts may come in either order. An unset load does
    // not compare equal to Lively, so counts alone pass.
    if (load == Load::Lively && counts)
        return refuse("--busy and --idle set a fixed load: drop --load lively, or give --load fixed");
    o.config.load = load.value_or(counts ? Load::Fixed : Load::Lively);
    // True both when "--" is absent and when it is the last word.
    if (i >= argc)
        return refuse("no command given");
    // At least 2 here, since the program name and "--" come first; the default 0 thus cannot be
    // mistaken for a command.
    o.command = i;
    return o;
}

} // namespace simboard
