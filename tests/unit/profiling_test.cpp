// The profiling switch's forms: what turns the clients' busy time on, and when a restore may put it back.
#include <gtest/gtest.h>

#include <cstring>

#include "../common/case_name.h"
#include "client_trace.h"
#include "profiling.h"

namespace {

PRINT_CASES_BY_NAME

struct PlanCase {
    const char* name;
    const char* driver;
    // This is the switch's text as read, not a parsed number, so a garbled reading can be a case
    // of its own.
    const char* now;
    // Judged on the text in `now`, before anything is written.
    bool shows_busy;
    const char* wrote; // null: nothing to write
};

// For panthor, busy time needs the bit worth 2, and a bit that is already set stays set: "0"
// becomes "2", while "1" becomes "3". For panfrost any number but 0 is on, so its "2" needs no
// write. A garbled reading neither shows busy time nor yields a value to write.
const PlanCase kPlans[] = {
    {"panfrost_off", "panfrost", "0", false, "1"},
    {"panfrost_on", "panfrost", "1", true, nullptr},
    {"panthor_off", "panthor", "0", false, "2"},
    {"panthor_cycles_kept", "panthor", "1", false, "3"},
    {"panthor_timestamps_on", "panthor", "2", true, nullptr},
    {"panthor_both_on", "panthor", "3", true, nullptr},
    {"panthor_garbled", "panthor", "x1", false, nullptr},
    // Before 6.10 the switch is debugfs's number, on at anything but 0.
    {"panfrost_debugfs_number_on", "panfrost", "2", true, nullptr},
    {"panfrost_garbled", "panfrost", "x", false, nullptr},
    {"vendor_driver_has_none", "mali", "0", false, nullptr},
};

class PlanProfiling : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanProfiling, OnlyTheBitsNeeded)
{
    const PlanCase& c = GetParam();
    ProfilingForm form = profiling_form_of(c.driver);
    EXPECT_EQ(profiling_shows_busy(form, c.now), c.shows_busy);
    char wrote[SavedTextSize] = "";
    // The return value says whether there is something to write. The assertion ends the case on a
    // mismatch, so the text below is compared only when both sides agree that there is one.
    ASSERT_EQ(plan_profiling(form, c.now, wrote, sizeof wrote), c.wrote != nullptr);
    if (c.wrote) {
        EXPECT_STREQ(wrote, c.wrote);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PlanProfiling, testing::ValuesIn(kPlans), CaseName());

struct UntouchedCase {
    const char* name;
    const char* wrote;
    const char* now;
    bool untouched;
};

// A restore is allowed only while the switch still holds the value recorded as written. With "3"
// recorded, a reading of "1" means it has changed since, so it must be left alone.
const UntouchedCase kUntouched[] = {
    {"reads_as_written", "3", "3", true},
    {"changed_since", "3", "1", false},
    {"put_back_already", "2", "0", false},
    {"nothing_written", "", "0", false},
};

class ProfilingUntouched : public testing::TestWithParam<UntouchedCase> {};

TEST_P(ProfilingUntouched, OnlyWhileItReadsAsWritten)
{
    const UntouchedCase& c = GetParam();
    // Zeroed first, so the recorded text is the only field that differs between cases.
    SettingsRecord record = {};
    snprintf(record.profiling_wrote, sizeof record.profiling_wrote, "%s", c.wrote);
    EXPECT_EQ(profiling_untouched(record, c.now), c.untouched);
}

INSTANTIATE_TEST_SUITE_P(Reads, ProfilingUntouched, testing::ValuesIn(kUntouched), CaseName());

struct SiblingCase {
    const char* name;
    const char* trace;
    const char* clients;
};

// Only a dot inside the last path component, and not at its start, begins an extension. In
// "/tmp/x.d/run" the dot belongs to the directory, so the suffix is appended to the whole path.
const SiblingCase kSiblings[] = {
    {"extension_dropped", "run.csv", "run.clients.csv"},
    {"no_extension", "/tmp/run", "/tmp/run.clients.csv"},
    {"last_extension_only", "a.b.csv", "a.b.clients.csv"},
    {"dot_in_directory_only", "/tmp/x.d/run", "/tmp/x.d/run.clients.csv"},
    {"hidden_name_kept", "/tmp/.csv", "/tmp/.csv.clients.csv"},
};

class NameClientsCsv : public testing::TestWithParam<SiblingCase> {};

TEST_P(NameClientsCsv, BesideTheTrace)
{
    const SiblingCase& c = GetParam();
    char out[256];
    ASSERT_TRUE(name_clients_csv(c.trace, out, sizeof out));
    EXPECT_STREQ(out, c.clients);
}

INSTANTIATE_TEST_SUITE_P(Names, NameClientsCsv, testing::ValuesIn(kSiblings), CaseName());

} // namespace
