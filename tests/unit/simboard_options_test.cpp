// The simulated board's command line: which load a user gets for what they
// typed, and what is refused before anything is mounted.
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <string>
#include <vector>

#include "simboard_options.h"

namespace {

PRINT_CASES_BY_NAME

using simboard::Load;

// Takes the arguments by value because it puts the program name in front of them; the caller's
// table row stays as it was. Positions in the result therefore count from that name, so an index
// into a row's own list is one less.
simboard::Options parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "simboard");
    return simboard::parse_options(static_cast<int>(args.size()), args.data());
}

// One accepted command line and what it must yield. The arguments leave out the program name,
// which parse adds.
struct LoadCase {
    const char* name;
    std::vector<const char*> args;
    Load load;
    uint32_t busy;
    uint32_t idle;
};

// The first row gives the defaults: Lively, 375 and 625. Either count given alone turns the load
// to Fixed and leaves the other at its default, so --busy 7 gives 7 and 625. A 0 is a count like
// any other and does not fall back to 375. The last row is the highest value a uint32_t holds, the
// neighbour of the 4294967296 that kRefusals expects to be turned down.
const LoadCase kLoadCases[] = {
    {"nothing_is_lively", {"--", "true"}, Load::Lively, 375, 625},
    {"fixed_keeps_default_counts", {"--load", "fixed", "--", "true"}, Load::Fixed, 375, 625},
    {"busy_and_idle_mean_fixed", {"--busy", "0", "--idle", "100", "--", "true"}, Load::Fixed, 0, 100},
    {"busy_alone_means_fixed", {"--busy", "7", "--", "true"}, Load::Fixed, 7, 625},
    {"idle_alone_means_fixed", {"--idle", "9", "--", "true"}, Load::Fixed, 375, 9},
    {"counts_before_load_fixed", {"--busy", "1", "--load", "fixed", "--", "true"}, Load::Fixed, 1, 625},
    {"largest_count", {"--busy", "4294967295", "--", "true"}, Load::Fixed, 4294967295u, 625},
};

class SimboardLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(SimboardLoad, Chosen)
{
    const LoadCase& c = GetParam();
    simboard::Options o = parse(c.args);
    // Stops here when the line was refused: the fields below would then say nothing about the
    // choice of load.
    ASSERT_EQ(o.error, "");
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.config.load, c.load);
    EXPECT_EQ(o.config.busy_time, c.busy);
    EXPECT_EQ(o.config.idle_time, c.idle);
    // The command is an index into argv, where the program name is 0, hence the minus one. For
    // {"--", "true"} it is 2, and c.args[1] is "true".
    EXPECT_STREQ(c.args[static_cast<size_t>(o.command - 1)], "true");
}

INSTANTIATE_TEST_SUITE_P(Options, SimboardLoad, testing::ValuesIn(kLoadCases), CaseName());

struct RefusalCase {
    const char* name;
    std::vector<const char*> args;
    const char* reason; // a part of the message the user sees
};

// A count together with --load lively is refused whichever comes first, so the check cannot depend
// on the order of the options. An option with a missing value stands last, with nothing behind it
// to take. An empty line and a separator with nothing after it get the same message.
const RefusalCase kRefusals[] = {
    {"lively_with_busy", {"--load", "lively", "--busy", "1", "--", "true"}, "drop --load lively"},
    {"idle_then_lively", {"--idle", "1", "--load", "lively", "--", "true"}, "drop --load lively"},
    {"count_not_a_number", {"--busy", "x1", "--", "true"}, "--busy takes a whole number, not x1"},
    {"count_negative", {"--idle", "-1", "--", "true"}, "--idle takes a whole number"},
    {"count_trailing_text", {"--busy", "5%", "--", "true"}, "--busy takes a whole number"},
    {"count_too_large", {"--busy", "4294967296", "--", "true"}, "--busy takes a whole number"},
    {"unknown_option", {"--loud", "--", "true"}, "unknown option --loud"},
    {"unknown_load", {"--load", "busy", "--", "true"}, "unknown load busy"},
    {"unknown_platform", {"--platform", "pci", "--", "true"}, "unknown platform pci"},
    {"missing_value", {"--governor"}, "missing value for --governor"},
    {"no_command", {"--quiet", "--"}, "no command given"},
    {"nothing_at_all", {}, "no command given"},
    {"other_max_not_a_number", {"--other-max", "400MHz", "--", "true"}, "--other-max takes a frequency in Hz"},
    {"other_min_missing", {"--other-min"}, "missing value for --other-min"},
    {"unknown_driver", {"--driver", "mali", "--", "true"}, "unknown mainline driver mali"},
    {"unknown_tracefs", {"--tracefs", "/sys", "--", "true"}, "unknown tracefs place /sys"},
};

class SimboardRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(SimboardRefusal, SaysWhy)
{
    const RefusalCase& c = GetParam();
    simboard::Options o = parse(c.args);
    // Only a part of the message is looked for, so the words around it may change. An accepted
    // line has an empty error and fails here, since no reason in the table is empty.
    EXPECT_NE(o.error.find(c.reason), std::string::npos) << o.error;
    EXPECT_FALSE(o.help);
}

INSTANTIATE_TEST_SUITE_P(Options, SimboardRefusal, testing::ValuesIn(kRefusals), CaseName());

TEST(SimboardOptions, HelpWinsOverEverythingElse)
{
    EXPECT_TRUE(parse({"--help"}).help);
    // The same --load lively --busy 1 is refused in kRefusals; with -h behind it, help must still
    // be set. Whether an error is also given is not checked for this line.
    EXPECT_TRUE(parse({"--load", "lively", "--busy", "1", "-h"}).help);
    EXPECT_EQ(parse({"--help"}).error, "");
}

TEST(SimboardOptions, CommandArgumentsAreTheCommands)
{
    // What follows "--" belongs to the command, options included.
    simboard::Options o = parse({"--quiet", "--", "sh", "--help", "--busy"});
    ASSERT_EQ(o.error, "");
    EXPECT_FALSE(o.help);
    EXPECT_TRUE(o.quiet);
    // The argv is simboard, --quiet, --, sh, --help, --busy, so sh stands at 3.
    EXPECT_EQ(o.command, 3);
    // Had the parser read on past the separator, the --busy there would have changed the load or
    // failed for want of a value.
    EXPECT_EQ(o.config.load, Load::Lively);
}

TEST(SimboardOptions, OtherRequestsAreInHz)
{
    simboard::Options o = parse({"--other-max", "400000000", "--other-min", "300000000", "--", "true"});
    ASSERT_EQ(o.error, "");
    // The number is kept as typed, with no scaling: 400000000 is 400 MHz.
    EXPECT_EQ(o.config.other_max_freq, 400000000u);
    EXPECT_EQ(o.config.other_min_freq, 300000000u);
    // Zero stands for no request when the option is not given.
    EXPECT_EQ(parse({"--", "true"}).config.other_max_freq, 0u);
}

// The boards beyond the two known layouts, as a demo asks for them.
struct LayoutCase {
    const char* name;
    std::vector<const char*> args;
    simboard::Platform platform;
    const char* driver;
    bool dvfs_utilization;
    bool dmc;
    simboard::Tracefs tracefs;
};

using simboard::Platform;
using simboard::Tracefs;

// The first row is the base, and each later row departs from it only in what its options name. So
// the driver stays panfrost on platforms other than Mainline, and dvfs_utilization stays true even
// with no GPU. The --dmc flag is tried both without a GPU and beside the default one, because it
// must not change the platform.
const LayoutCase kLayouts[] = {
    {"defaults_unchanged", {"--", "true"}, Platform::DeviceTree, "panfrost", true, false, Tracefs::Tracing},
    {"vendor",
     {"--platform", "vendor", "--", "true"},
     Platform::Vendor,
     "panfrost",
     true,
     false,
     Tracefs::Tracing},
    {"vendor_without_node",
     {"--platform", "vendor", "--no-dvfs-utilization", "--", "true"},
     Platform::Vendor,
     "panfrost",
     false,
     false,
     Tracefs::Tracing},
    {"mainline_panthor",
     {"--platform", "mainline", "--driver", "panthor", "--", "true"},
     Platform::Mainline,
     "panthor",
     true,
     false,
     Tracefs::Tracing},
    {"renamed_no_tracefs",
     {"--platform", "renamed", "--tracefs", "none", "--", "true"},
     Platform::Renamed,
     "panfrost",
     true,
     false,
     Tracefs::Absent},
    {"two_debug_tracefs",
     {"--platform", "two", "--tracefs", "debug", "--", "true"},
     Platform::TwoGpus,
     "panfrost",
     true,
     false,
     Tracefs::DebugTracing},
    {"dmc_alone",
     {"--platform", "none", "--dmc", "--", "true"},
     Platform::NoGpu,
     "panfrost",
     true,
     true,
     Tracefs::Tracing},
    {"dmc_beside_known",
     {"--dmc", "--", "true"},
     Platform::DeviceTree,
     "panfrost",
     true,
     true,
     Tracefs::Tracing},
};

class SimboardLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(SimboardLayout, Chosen)
{
    const LayoutCase& c = GetParam();
    simboard::Options o = parse(c.args);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.config.platform, c.platform);
    EXPECT_EQ(o.config.mainline_driver, c.driver);
    EXPECT_EQ(o.config.dvfs_utilization, c.dvfs_utilization);
    EXPECT_EQ(o.config.dmc, c.dmc);
    EXPECT_EQ(o.config.tracefs, c.tracefs);
}

INSTANTIATE_TEST_SUITE_P(Options, SimboardLayout, testing::ValuesIn(kLayouts), CaseName());

TEST(SimboardOptions, ThermalGivesTheGpuItsCoolingDeviceZoneAndModel)
{
    // A line without the option is parsed first, which shows that the values further down come
    // from --thermal and are not defaults.
    simboard::Options plain = parse({"--", "true"});
    EXPECT_EQ(plain.config.cooling, simboard::Cooling::None);
    EXPECT_EQ(plain.config.zone, simboard::Zone::None);
    EXPECT_TRUE(plain.config.energy_model_uw.empty());
    simboard::Options o = parse({"--thermal", "--", "true"});
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.config.cooling, simboard::Cooling::PlatformName);
    EXPECT_EQ(o.config.zone, simboard::Zone::Bound);
    // Four evenly spaced steps, rounded down: (3000000 - 100000) / 3 is 966666.67, so the second
    // is 1066666.67 cut to 1066666 and the third 2033333.33 cut to 2033333.
    EXPECT_EQ(o.config.energy_model_uw, (std::vector<uint64_t>{100000, 1066666, 2033333, 3000000}));
}

} // namespace
