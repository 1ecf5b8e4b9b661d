// What makes a devfreq device a Mali GPU, and which names are plain.
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <string>

#include "devfreq_events.h"
#include "gpu_match.h"

namespace {

PRINT_CASES_BY_NAME

struct CompatibleCase {
    const char* name;
    std::string list; // NUL-separated, as the device tree property is
    bool mali;
};

// The explicit lengths keep the embedded NULs, which a std::string made from the bare literal
// would stop at. Each counts the written \0 but not the literal's implicit one: "arm,mali-bifrost"
// is 16 characters, so 17. Either an "arm,mali-" entry with something after it or a name ending in
// "-mali" with something before it is enough, in any entry of the list.
const CompatibleCase kCompatibleCases[] = {
    {"bifrost", std::string("arm,mali-bifrost\0", 17), true},
    {"valhall_after_the_soc", std::string("rockchip,rk3588-mali\0arm,mali-valhall-csf\0", 42), true},
    {"midgard_t860", std::string("rockchip,rk3399-mali\0arm,malit860\0", 34), true},
    {"vendor_suffix_only", std::string("amlogic,meson-g12a-mali\0", 24), true},
    {"without_the_last_nul", "arm,mali-t760", true},
    {"memory_controller", std::string("rockchip,rk3399-dmc\0", 20), false},
    {"prefix_alone", std::string("arm,mali-\0", 10), false},
    {"suffix_alone", std::string("-mali\0", 6), false},
    {"mali_inside_a_name", std::string("arm,malicious-dmc\0", 18), false},
    {"other_vendors_gpu", std::string("qcom,adreno-630.2\0qcom,adreno\0", 30), false},
    {"empty", "", false},
};

class CompatibleTest : public testing::TestWithParam<CompatibleCase> {};

TEST_P(CompatibleTest, NamesAMaliGpu)
{
    const CompatibleCase& c = GetParam();
    EXPECT_EQ(names_mali_gpu(c.list.data(), c.list.size()), c.mali);
}

INSTANTIATE_TEST_SUITE_P(GpuMatch, CompatibleTest, testing::ValuesIn(kCompatibleCases), CaseName());

// The whole name must match, case included: a longer name such as "mali_kbase" or one with a
// trailing space is refused.
TEST(GpuMatch, DriversOfMaliGpus)
{
    for (const char* driver : {"mali", "panfrost", "panthor"})
        EXPECT_TRUE(is_mali_driver(driver)) << driver;
    for (const char* driver : {"", "rockchip-dmc", "mali_kbase", "Panfrost", "panthor "})
        EXPECT_FALSE(is_mali_driver(driver)) << driver;
}

// Refused are the empty name, path syntax (".", ".." and slashes), quotes, backslashes and control
// bytes. The trigger text tested below puts the name between double quotes, which a quote inside
// it would end early.
TEST(GpuMatch, PlainDeviceNames)
{
    for (const char* name :
         {"fb000000.gpu", "QTRV5000:00", "gpu-mali@ff9a0000", "fb000000.gpu-panthor", "dmc"})
        EXPECT_TRUE(is_plain_device_name(name)) << name;
    // DeviceNameCapacity includes the terminating NUL, so a name of that many characters is one
    // too long and the longest accepted has one fewer.
    const std::string too_long(DeviceNameCapacity, 'g');
    for (std::string name :
         {std::string(""), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
          std::string("a\nb"), std::string("a\"b"), std::string("a\\b"), std::string("\x1b[2J"), too_long})
        EXPECT_FALSE(is_plain_device_name(name.c_str())) << name;
    EXPECT_TRUE(is_plain_device_name(std::string(DeviceNameCapacity - 1, 'g').c_str()));
}

TEST(DevfreqEvents, TriggerNamesTheDevice)
{
    char text[256];
    size_t len = format_hist_trigger("fb000000.gpu", false, text, sizeof text);
    EXPECT_EQ(std::string(text, len),
              "hist:keys=dev_name:vals=busy_time,total_time if dev_name == \"fb000000.gpu\"");
    // In ftrace a leading "!" removes a trigger, so the rest of the text has to repeat the one
    // that set it.
    len = format_hist_trigger("fb000000.gpu", true, text, sizeof text);
    EXPECT_EQ(std::string(text, len),
              "!hist:keys=dev_name:vals=busy_time,total_time if dev_name == \"fb000000.gpu\"");
    // With too little room the result is 0 rather than the length of a truncated trigger.
    EXPECT_EQ(format_hist_trigger("fb000000.gpu", false, text, 20), 0u);
}

} // namespace
