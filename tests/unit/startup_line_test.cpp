/*
 * Feeds sets of facts to format_startup_line and compares the whole line it writes, byte for byte,
 * with the one a user should read. The line has a fixed order: the device and its driver, how it
 * was found, where the load comes from and what was done to the settings, then a change of the
 * driver's profiling and the thermal text where there are any. A last test gives a buffer too
 * small for the line and checks how it is cut.
 */
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <cstring>
#include <string>

#include "startup_line.h"

namespace {

PRINT_CASES_BY_NAME

struct Case {
    const char* name;
    // The table fills this by position: device, driver, how it was found, load source, what became
    // of the settings, governor before and after, the limit in Hz and whether another request caps
    // it. The thermal text and the profiling value before and after come last, null when there is
    // nothing to say.
    StartupFacts facts;
    const char* line;
};

// Frequencies show only the decimals they need: 1000000000 gives 1000 MHz, 799999987 gives
// 799.999987 MHz. An empty driver drops its brackets. An empty governor is reported as unreadable
// when the settings were kept, but goes unmentioned when another monitor holds them. Only bytes
// that come from the facts turn into question marks; the arrow is not ASCII either, but it is the
// formatter's own text and must stay.
const Case kCases[] = {
    {"switched_found_among_devfreq_devices",
     {"fb000000.gpu", "panthor", FoundByDiscovery, LoadFromEvents, SettingsSwitched, "performance",
      "simple_ondemand", 1000000000, false, nullptr, nullptr, nullptr},
     "fb000000.gpu (panthor), the one Mali GPU among the devfreq devices; load from the devfreq core's "
     "events; "
     "governor performance \u2192 simple_ondemand, both limits at 1000 MHz until the end\n"},
    {"switched_at_a_limit_of_no_whole_mhz",
     {"ffe40000.gpu", "panfrost", FoundByDiscovery, LoadFromEvents, SettingsSwitched, "performance",
      "simple_ondemand", 799999987, false, nullptr, nullptr, nullptr},
     "ffe40000.gpu (panfrost), the one Mali GPU among the devfreq devices; load from the devfreq core's "
     "events; governor performance \u2192 simple_ondemand, both limits at 799.999987 MHz until the end\n"},
    {"vendor_layout_kept_governor",
     {"15000000.gpu", "mali", FoundByLayout, LoadFromVendorNode, SettingsKept, "simple_ondemand",
      "simple_ondemand", 0, false, nullptr, nullptr, nullptr},
     "15000000.gpu (mali), found at the vendor driver's fixed paths (misc device mali0); load from the "
     "driver's dvfs_utilization node; governor simple_ondemand kept: nothing changed\n"},
    {"named_without_driver_watch_only",
     {"fde60000.gpu", "", FoundByName, LoadFromNothing, SettingsWatchOnly, "performance", "simple_ondemand",
      0, false, nullptr, nullptr, nullptr},
     "fde60000.gpu, named with -d; no load figures; watch only: nothing changed\n"},
    {"another_owner",
     {"fde60000.gpu", "panfrost", FoundByDiscovery, LoadFromEvents, SettingsOtherOwner, "", "simple_ondemand",
      0, false, nullptr, nullptr, nullptr},
     "fde60000.gpu (panfrost), the one Mali GPU among the devfreq devices; load from the devfreq core's "
     "events; "
     "another monitor holds the settings: nothing changed\n"},
    {"switched_under_another_cap",
     {"fb000000.gpu", "panthor", FoundByDiscovery, LoadFromEvents, SettingsSwitched, "performance",
      "simple_ondemand", 1000000000, true, nullptr, nullptr, nullptr},
     "fb000000.gpu (panthor), the one Mali GPU among the devfreq devices; load from the devfreq core's "
     "events; "
     "governor performance \u2192 simple_ondemand, both limits at 1000 MHz (another request caps the upper "
     "one "
     "lower) until the end\n"},
    {"governor_unreadable",
     {"fb000000.gpu", "panthor", FoundByName, LoadFromEvents, SettingsKept, "", "simple_ondemand", 0, false,
      nullptr, nullptr, nullptr},
     "fb000000.gpu (panthor), named with -d; load from the devfreq core's events; governor unreadable: "
     "nothing "
     "changed\n"},
    // Texts as sysfs gave them: a governor read with a second newline, a
    // device name with bytes that are not printable.
    {"unprintable_texts_shown_as_question_marks",
     {"gpu\x01\xff", "mali", FoundByName, LoadFromVendorNode, SettingsKept, "performance\n",
      "simple_ondemand", 0, false, nullptr, nullptr, nullptr},
     "gpu?? (mali), named with -d; load from the driver's dvfs_utilization node; governor performance? kept: "
     "nothing changed\n"},
    // Heat and power found beside the GPU go last.
    {"switched_with_thermal",
     {"fb000000.gpu", "panthor", FoundByDiscovery, LoadFromEvents, SettingsSwitched, "performance",
      "simple_ondemand", 1000000000, false,
      "thermal: zone gpu-thermal, cooling device devfreq-fb000000.gpu, energy model 4 states", nullptr, nullptr},
     "fb000000.gpu (panthor), the one Mali GPU among the devfreq devices; load from the devfreq core's "
     "events; governor performance \u2192 simple_ondemand, both limits at 1000 MHz until the end; thermal: "
     "zone gpu-thermal, cooling device devfreq-fb000000.gpu, energy model 4 states\n"},
    // -p turned the driver's profiling on: said, and no "nothing changed".
    {"governor_kept_profiling_turned_on",
     {"fde60000.gpu", "panthor", FoundByDiscovery, LoadFromEvents, SettingsKept, "simple_ondemand",
      "simple_ondemand", 0, false, nullptr, "0", "2"},
     "fde60000.gpu (panthor), the one Mali GPU among the devfreq devices; load from the devfreq core's events; "
     "governor simple_ondemand kept; the driver's profiling 0 \u2192 2 until the end\n"},
    {"switched_and_profiling_turned_on_before_thermal",
     {"ff9a0000.gpu", "panfrost", FoundByDiscovery, LoadFromEvents, SettingsSwitched, "performance",
      "simple_ondemand", 800000000, false, "thermal: zone gpu-thermal", "0", "1"},
     "ff9a0000.gpu (panfrost), the one Mali GPU among the devfreq devices; load from the devfreq core's events; "
     "governor performance \u2192 simple_ondemand, both limits at 800 MHz until the end; the driver's profiling "
     "0 \u2192 1 until the end; thermal: zone gpu-thermal\n"},
};

class StartupLine : public testing::TestWithParam<Case> {};

TEST_P(StartupLine, SaysWhatWasFoundAndDone)
{
    const Case& c = GetParam();
    char out[StartupLineCapacity];
    size_t len = format_startup_line(c.facts, out, sizeof out);
    // The string is built from the returned length, so a wrong length fails here as well as a
    // wrong text.
    EXPECT_EQ(std::string(out, len), c.line);
    // The length leaves out the terminator, and no zero byte may stand earlier in the line.
    EXPECT_EQ(len, strlen(out));
}

INSTANTIATE_TEST_SUITE_P(Facts, StartupLine, testing::ValuesIn(kCases), CaseName());

// A name as long as a devfreq device's can be still leaves a whole line.
TEST(StartupLineBuffer, CutLineStillEndsInNewline)
{
    // Any case would do whose line is longer than 39 bytes; the first one is well past that.
    StartupFacts facts = kCases[0].facts;
    char out[40];
    size_t len = format_startup_line(facts, out, sizeof out);
    // Of the 40 bytes, 39 hold text: the newline sits at index 38 and the terminator at 39. The
    // newline takes the last place of the cut text, so whatever is printed next still starts on a
    // line of its own.
    EXPECT_EQ(len, sizeof out - 1);
    EXPECT_EQ(out[len - 1], '\n');
    EXPECT_EQ(out[len], '\0');
}

} // namespace
