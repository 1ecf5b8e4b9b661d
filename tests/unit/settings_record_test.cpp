// The ownership record's text: exact round trips, refusal of anything that
// is not exactly a record, and the rule that decides a repair.
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <array>
#include <cstring>
#include <string>

#include "../common/pinned_record.h"
#include "settings_record.h"

namespace {

PRINT_CASES_BY_NAME

std::string text_of(const SettingsRecord& r)
{
    char buf[RecordCapacity];
    return std::string(buf, format_record(r, buf));
}

const char PinnedText[] = "gpu_utilization_clock_tracing 3\n"
                          "pid 4242\n"
                          "platform 0\n"
                          "governor 11 performance\n"
                          "max_freq 9 800000000\n"
                          "min_freq 9 200000000\n"
                          "set_governor 15 simple_ondemand\n"
                          "set_max_freq 9 800000000\n"
                          "set_min_freq 9 800000000\n"
                          "set_min_bottom 9 200000000\n"
                          "read_governor 0 \n"
                          "read_max_freq 0 \n"
                          "read_min_freq 0 \n"
                          "read_min_bottom 0 \n"
                          "end\n";

bool parses(const std::string& text, SettingsRecord* r)
{
    return parse_record(text.data(), text.size(), r);
}

std::string replaced(std::string text, const std::string& from, const std::string& to);

// A record of the format before the bottom's write, as 0.2.x leaves it.
const std::string EarlierText =
    replaced(replaced(replaced(PinnedText, "tracing 3\n", "tracing 2\n"), "set_min_bottom 9 200000000\n", ""),
             "read_min_bottom 0 \n", "");

// After an upgrade a board may hold a record of the earlier format: it is
// still a record, repaired as its owner left it.
TEST(SettingsRecord, EarlierFormatStillReadsAsARecord)
{
    SettingsRecord r = {};
    ASSERT_TRUE(parses(EarlierText, &r));
    EXPECT_TRUE(r.earlier_format);
    EXPECT_TRUE(r.switched);
    EXPECT_STREQ(r.saved[2], "200000000");
    EXPECT_STREQ(r.wrote[2], "800000000");
    EXPECT_STREQ(r.wrote_bottom, "");
    EXPECT_EQ(text_of(r), EarlierText);
    // Its owner found nothing to switch: nothing of its own to put back.
    std::string unswitched =
        replaced(replaced(replaced(EarlierText, "set_governor 15 simple_ondemand\n", "set_governor 0 \n"),
                          "set_max_freq 9 800000000\n", "set_max_freq 0 \n"),
                 "set_min_freq 9 800000000\n", "set_min_freq 0 \n");
    ASSERT_TRUE(parses(unswitched, &r));
    EXPECT_FALSE(r.switched);
    const char now[SettingCount][SavedTextSize] = {"performance", "800000000", "200000000"};
    EXPECT_FALSE(settings_untouched(r, now));
}

TEST(SettingsRecord, FormatsAndParsesBack)
{
    EXPECT_EQ(text_of(pinned_record(4242)), PinnedText);

    SettingsRecord r = {};
    ASSERT_TRUE(parses(PinnedText, &r));
    EXPECT_EQ(r.pid, 4242);
    EXPECT_STREQ(r.saved[0], "performance");
    EXPECT_STREQ(r.wrote[2], "800000000");

    // Texts at their limit, empty texts, and bytes a record's own syntax
    // uses: lengths, not separators, delimit them.
    SettingsRecord odd = {};
    odd.pid = 2147483647;
    odd.platform = 1;
    odd.switched = true;
    strcpy(odd.saved[0], "gov ern\nor 3 x");
    memset(odd.saved[1], '9', SavedTextSize - 2);
    strcpy(odd.saved[2], "");
    SettingsRecord back = {};
    ASSERT_TRUE(parses(text_of(odd), &back)) << text_of(odd);
    EXPECT_EQ(text_of(back), text_of(odd));
    EXPECT_STREQ(back.saved[0], odd.saved[0]);
    EXPECT_STREQ(back.wrote[0], "");
}

struct BadRecordCase {
    const char* name;
    std::string text;
};

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

const BadRecordCase kBadRecords[] = {
    {"empty", ""},
    {"cut_short", std::string(PinnedText, sizeof PinnedText - 6)},
    {"without_end", replaced(PinnedText, "end\n", "")},
    {"trailing_bytes", std::string(PinnedText) + "x"},
    {"other_version", replaced(PinnedText, "tracing 3\n", "tracing 2\n")},
    {"version_before_the_earlier_one", replaced(EarlierText, "tracing 2\n", "tracing 1\n")},
    {"earlier_version_cut_short", replaced(EarlierText, "end\n", "")},
    {"without_the_bottom", replaced(PinnedText, "set_min_bottom 9 200000000\n", "")},
    {"unswitched_with_trailing_bytes", "gpu_utilization_clock_tracing 3\npid 4242\nplatform 0\nend\nx"},
    {"unswitched_cut_short", "gpu_utilization_clock_tracing 3\npid 4242\nplatform 0\n"},
    {"pid_zero", replaced(PinnedText, "pid 4242", "pid 0")},
    {"pid_leading_zero", replaced(PinnedText, "pid 4242", "pid 04242")},
    {"pid_negative", replaced(PinnedText, "pid 4242", "pid -4242")},
    {"pid_past_int32", replaced(PinnedText, "pid 4242", "pid 2147483648")},
    {"found_device_without_its_name", replaced(PinnedText, "platform 0", "platform 2")},
    {"unknown_platform", replaced(PinnedText, "platform 0", "platform 3")},
    {"found_device_empty_name", replaced(PinnedText, "platform 0\n", "platform 2\ndevice \n")},
    {"found_device_dot_dot", replaced(PinnedText, "platform 0\n", "platform 2\ndevice ..\n")},
    {"found_device_with_a_slash", replaced(PinnedText, "platform 0\n", "platform 2\ndevice a/b\n")},
    {"found_device_name_too_long",
     replaced(PinnedText, "platform 0\n",
              "platform 2\ndevice " + std::string(DeviceNameCapacity, 'g') + "\n")},
    {"compiled_layout_with_a_name",
     replaced(PinnedText, "platform 0\n", "platform 0\ndevice fb000000.gpu\n")},
    {"length_too_long", replaced(PinnedText, "governor 11 ", "governor 12 ")},
    {"length_too_short", replaced(PinnedText, "governor 11 ", "governor 10 ")},
    {"length_past_a_saved_text",
     replaced(PinnedText, "governor 11 performance", "governor 31 " + std::string(31, 'p'))},
    {"terminator_inside_a_text", replaced(PinnedText, "max_freq 9 800000000",
                                          std::string("max_freq 9 8000\0"
                                                      "0000",
                                                      20))},
    {"fields_swapped", replaced(replaced(PinnedText, "max_freq", "XXX"), "min_freq", "max_freq")},
    {"crlf", replaced(PinnedText, "pid 4242\n", "pid 4242\r\n")},
};

class BadRecord : public testing::TestWithParam<BadRecordCase> {};

TEST_P(BadRecord, IsNoRecord)
{
    SettingsRecord r = pinned_record(4242);
    r.pid = 1;
    EXPECT_FALSE(parses(GetParam().text, &r));
    EXPECT_EQ(r.pid, 1) << "a refused text must leave the record alone";
}

INSTANTIATE_TEST_SUITE_P(Texts, BadRecord, testing::ValuesIn(kBadRecords), CaseName());

struct UntouchedCase {
    const char* name;
    const char* now[SettingCount];
    bool untouched;
};

const UntouchedCase kUntouchedCases[] = {
    {"all_as_saved", {"performance", "800000000", "200000000"}, true},
    {"all_as_written", {"simple_ondemand", "800000000", "800000000"}, true},
    {"killed_after_governor", {"simple_ondemand", "800000000", "200000000"}, true},
    {"governor_changed", {"powersave", "800000000", "800000000"}, false},
    {"upper_limit_changed", {"simple_ondemand", "600000000", "800000000"}, false},
    {"lower_limit_changed", {"simple_ondemand", "800000000", "400000000"}, false},
    // A value the owner wrote elsewhere does not vouch for this setting.
    {"governor_reads_a_limit", {"800000000", "800000000", "800000000"}, false},
    {"unreadable_now", {"", "800000000", "800000000"}, false},
};

class Untouched : public testing::TestWithParam<UntouchedCase> {};

TEST_P(Untouched, DecidesTheRepair)
{
    char now[SettingCount][SavedTextSize];
    for (int i = 0; i < SettingCount; ++i)
        strcpy(now[i], GetParam().now[i]);
    EXPECT_EQ(settings_untouched(pinned_record(4242), now), GetParam().untouched);
}

INSTANTIATE_TEST_SUITE_P(Boards, Untouched, testing::ValuesIn(kUntouchedCases), CaseName());

// Boards an owner pinned: what it saved, the limit it wrote to both, and what
// the three settings read right after its writes.
struct Pinned {
    const char* saved_max;
    const char* saved_min;
    const char* wrote;
    const char* read_max;
    const char* read_min;
    // What the lower limit read with the bottom (200 MHz) written to it.
    const char* read_bottom = "200000000";
};

SettingsRecord record_of(const Pinned& p)
{
    SettingsRecord r = pinned_record(4242);
    strcpy(r.saved[1], p.saved_max);
    strcpy(r.saved[2], p.saved_min);
    strcpy(r.wrote[1], p.wrote);
    strcpy(r.wrote[2], p.wrote);
    strcpy(r.read_back[0], "simple_ondemand");
    strcpy(r.read_back[1], p.read_max);
    strcpy(r.read_back[2], p.read_min);
    strcpy(r.read_bottom, p.read_bottom);
    return r;
}

const Pinned Capped600Min200 = {"600000000", "200000000", "800000000", "800000000", "800000000"};
const Pinned Capped600Min400 = {"600000000", "400000000", "800000000", "800000000", "800000000"};
// A table of 124999998 249999996 399999994 799999987 Hz: a newer kernel keeps
// the pinned lower limit in whole kHz, below the top.
const Pinned NotWholeKhz = {"799999987", "124999998", "799999987", "799999987", "799999000"};
const Pinned NotWholeKhzCapped = {"400000000", "124999998", "799999987", "799999987", "799999000"};
// An unreadable frequency list: 0 written to both limits, which a newer
// kernel shows as the table's bounds, an older one as written.
const Pinned ZeroOnNewerKernel = {"600000000", "400000000", "0", "800000000", "200000000"};
const Pinned ZeroOnOlderKernel = {"600000000", "400000000", "0", "0", "0"};
// Another request (a cooling device) capping at 400 MHz at start: the
// snapshot read its cap, and so did the pinned upper limit. An older kernel
// shows the lower limit as written.
const Pinned CooledTo400 = {"400000000", "200000000", "800000000", "400000000", "400000000"};
const Pinned CooledTo400Older = {"400000000", "200000000", "800000000", "400000000", "800000000"};
const Pinned CooledTo400Min400 = {"400000000", "400000000", "800000000", "400000000", "400000000"};
// An older kernel never holds the lower limit to the cap: the pinned lower
// limit read back as written, so the 400 MHz saved was the user's own floor.
const Pinned CooledTo400Min400Older = {"400000000", "400000000", "800000000", "400000000", "800000000"};
// The user's own 400 MHz cap under another request's 600 MHz one.
const Pinned OwnCapUnderCooling = {"400000000", "200000000", "800000000", "600000000", "600000000"};
// Another request's floor of 400 MHz at start: the snapshot read it as the
// lower limit, and so did the bottom written before the pin.
const Pinned Floored400 = {"800000000", "400000000", "800000000", "800000000", "800000000", "400000000"};
// The user's own 400 MHz floor above another request's 300 MHz one.
const Pinned OwnFloorOverOther = {"800000000", "400000000", "800000000",
                                  "800000000", "800000000", "300000000"};
// A 400 MHz cap and a 300 MHz floor, both another request's.
const Pinned CooledAndFloored = {"400000000", "300000000", "800000000",
                                 "400000000", "400000000", "300000000"};
// A floor at the cap: the lower limit held to the cap tells nothing more.
const Pinned CooledFlooredAtTheCap = {"400000000", "400000000", "800000000",
                                      "400000000", "400000000", "400000000"};

struct KernelStateCase {
    const char* name;
    const Pinned* board;
    const char* now[SettingCount];
    bool untouched;
};

// Every state a kill between two writes of the switch (governor, upper,
// lower) or of the restore (governor, upper, lower, and an older kernel's
// second upper) leaves, and states only someone else can have set.
const KernelStateCase kKernelStateCases[] = {
    {"capped_after_switch_governor", &Capped600Min200, {"simple_ondemand", "600000000", "200000000"}, true},
    {"capped_after_switch_upper", &Capped600Min200, {"simple_ondemand", "800000000", "200000000"}, true},
    {"capped_pinned", &Capped600Min200, {"simple_ondemand", "800000000", "800000000"}, true},
    {"capped_after_restore_governor", &Capped600Min200, {"performance", "800000000", "800000000"}, true},
    {"capped_after_restore_upper_newer", &Capped600Min200, {"performance", "600000000", "600000000"}, true},
    {"capped_after_restore_lower_older", &Capped600Min200, {"performance", "800000000", "200000000"}, true},
    {"capped_restored", &Capped600Min200, {"performance", "600000000", "200000000"}, true},
    {"capped_min400_after_restore_upper", &Capped600Min400, {"performance", "600000000", "600000000"}, true},
    {"capped_min400_after_restore_lower_older",
     &Capped600Min400,
     {"performance", "800000000", "400000000"},
     true},
    {"not_khz_pinned", &NotWholeKhz, {"simple_ondemand", "799999987", "799999000"}, true},
    {"not_khz_pinned_as_written_older", &NotWholeKhz, {"simple_ondemand", "799999987", "799999987"}, true},
    {"not_khz_after_restore_governor", &NotWholeKhz, {"performance", "799999987", "799999000"}, true},
    {"not_khz_capped_after_restore_upper",
     &NotWholeKhzCapped,
     {"performance", "400000000", "400000000"},
     true},
    {"zero_newer_after_switch_upper",
     &ZeroOnNewerKernel,
     {"simple_ondemand", "800000000", "400000000"},
     true},
    {"zero_newer_pinned", &ZeroOnNewerKernel, {"simple_ondemand", "800000000", "200000000"}, true},
    {"zero_newer_after_restore_governor",
     &ZeroOnNewerKernel,
     {"performance", "800000000", "200000000"},
     true},
    {"zero_newer_after_restore_upper", &ZeroOnNewerKernel, {"performance", "600000000", "200000000"}, true},
    {"zero_older_pinned", &ZeroOnOlderKernel, {"simple_ondemand", "0", "0"}, true},
    {"zero_older_after_restore_upper", &ZeroOnOlderKernel, {"performance", "600000000", "0"}, true},
    // The switch's bottom in the lower limit, before and after its upper
    // limit's pin; with another request's floor it reads that floor.
    {"capped_after_switch_bottom", &Capped600Min400, {"simple_ondemand", "600000000", "200000000"}, true},
    {"capped_after_switch_bottom_upper",
     &Capped600Min400,
     {"simple_ondemand", "800000000", "200000000"},
     true},
    {"own_floor_after_switch_bottom",
     &OwnFloorOverOther,
     {"simple_ondemand", "800000000", "300000000"},
     true},
    {"own_floor_restored", &OwnFloorOverOther, {"performance", "800000000", "400000000"}, true},
    {"floored_restored", &Floored400, {"performance", "800000000", "400000000"}, true},
    {"floored_restored_floor_lifted", &Floored400, {"performance", "800000000", "200000000"}, true},
    {"floored_older_restored", &Floored400, {"performance", "800000000", "0"}, true},
    {"floored_restored_then_lower_raised", &Floored400, {"performance", "800000000", "600000000"}, false},
    {"capped_pinned_then_lower_by_hand",
     &Capped600Min400,
     {"simple_ondemand", "800000000", "300000000"},
     false},
    // Under another request's cap: the pin, the cap lifted meanwhile, and
    // the restore that puts the cap's limits back as no limit.
    {"cooled_pinned", &CooledTo400, {"simple_ondemand", "400000000", "400000000"}, true},
    {"cooled_pinned_cap_lifted", &CooledTo400, {"simple_ondemand", "800000000", "800000000"}, true},
    {"cooled_after_restore_governor", &CooledTo400, {"performance", "400000000", "400000000"}, true},
    {"cooled_restored", &CooledTo400, {"performance", "400000000", "200000000"}, true},
    {"cooled_restored_cap_lifted", &CooledTo400, {"performance", "800000000", "200000000"}, true},
    {"cooled_min400_restored", &CooledTo400Min400, {"performance", "400000000", "200000000"}, true},
    {"cooled_min400_restored_cap_lifted",
     &CooledTo400Min400,
     {"performance", "800000000", "200000000"},
     true},
    {"cooled_older_after_restore_upper", &CooledTo400Older, {"performance", "0", "800000000"}, true},
    {"cooled_older_restored", &CooledTo400Older, {"performance", "0", "200000000"}, true},
    {"cooled_older_own_floor_after_restore_upper",
     &CooledTo400Min400Older,
     {"performance", "0", "800000000"},
     true},
    {"cooled_older_own_floor_restored", &CooledTo400Min400Older, {"performance", "0", "400000000"}, true},
    // The restore puts that floor back as saved, never as no limit.
    {"cooled_older_own_floor_then_lowered",
     &CooledTo400Min400Older,
     {"performance", "0", "200000000"},
     false},
    // The other request's cap moved since the pin: both limits read the
    // new cap (an older kernel shows the lower one as written).
    {"cooled_pinned_cap_moved", &CooledTo400, {"simple_ondemand", "600000000", "600000000"}, true},
    {"cooled_pinned_cap_moved_lower", &CooledTo400, {"simple_ondemand", "200000000", "200000000"}, true},
    {"cooled_older_pinned_cap_moved", &CooledTo400Older, {"simple_ondemand", "600000000", "800000000"}, true},
    {"cooled_after_restore_governor_cap_moved",
     &CooledTo400,
     {"performance", "600000000", "600000000"},
     true},
    {"cooled_pinned_cap_moved_then_lower_by_hand",
     &CooledTo400,
     {"simple_ondemand", "600000000", "300000000"},
     false},
    {"cooled_older_after_restore_upper_then_lower_zero", &CooledTo400Older, {"performance", "0", "0"}, false},
    // No cap at start: limits below the pin are somebody else's.
    {"pinned_then_both_limits_lowered",
     &Capped600Min200,
     {"simple_ondemand", "600000000", "600000000"},
     false},
    {"cooled_pinned_then_lower_by_hand", &CooledTo400, {"simple_ondemand", "400000000", "300000000"}, false},
    {"cooled_restored_then_other_governor", &CooledTo400, {"powersave", "400000000", "200000000"}, false},
    {"cooled_min400_restored_then_lower_raised",
     &CooledTo400Min400,
     {"performance", "800000000", "600000000"},
     false},
    {"own_cap_restored_as_zero_is_not_ours", &OwnCapUnderCooling, {"performance", "0", "200000000"}, false},
    // Someone else's hand.
    {"capped_pinned_then_capped_by_hand",
     &Capped600Min200,
     {"simple_ondemand", "600000000", "600000000"},
     false},
    {"capped_restored_then_lower_raised", &Capped600Min200, {"performance", "600000000", "400000000"}, false},
    {"capped_pinned_then_other_cap", &Capped600Min200, {"simple_ondemand", "700000000", "700000000"}, false},
    {"capped_pinned_then_other_governor", &Capped600Min200, {"powersave", "800000000", "800000000"}, false},
    {"capped_half_restored_then_other_governor",
     &Capped600Min200,
     {"powersave", "600000000", "600000000"},
     false},
    {"not_khz_lower_one_khz_lower", &NotWholeKhz, {"simple_ondemand", "799999987", "799998000"}, false},
    {"zero_newer_upper_raised_elsewhere",
     &ZeroOnNewerKernel,
     {"simple_ondemand", "700000000", "400000000"},
     false},
    {"zero_newer_lower_set_by_hand",
     &ZeroOnNewerKernel,
     {"simple_ondemand", "800000000", "300000000"},
     false},
    {"limit_not_a_number", &Capped600Min200, {"simple_ondemand", "8e8", "800000000"}, false},
};

class KernelStates : public testing::TestWithParam<KernelStateCase> {};

TEST_P(KernelStates, DecideTheRepair)
{
    char now[SettingCount][SavedTextSize];
    for (int i = 0; i < SettingCount; ++i)
        strcpy(now[i], GetParam().now[i]);
    EXPECT_EQ(settings_untouched(record_of(*GetParam().board), now), GetParam().untouched);
}

INSTANTIATE_TEST_SUITE_P(Boards, KernelStates, testing::ValuesIn(kKernelStateCases), CaseName());

// What a restore writes: the saved texts, but a limit that another
// request's cap explains goes back as no limit, and says so.
struct RestoreCase {
    const char* name;
    const Pinned* board;
    const char* upper;
    const char* lower;
    int unset;
    const char* notice;
};

const RestoreCase kRestoreCases[] = {
    {"own_cap", &Capped600Min200, "600000000", "200000000", 0, ""},
    {"cooled", &CooledTo400, "0", "200000000", UnsetUpper,
     "The upper limit read another request's cap (400 MHz) at start: restored as no limit.\n"},
    {"cooled_older", &CooledTo400Older, "0", "200000000", UnsetUpper,
     "The upper limit read another request's cap (400 MHz) at start: restored as no limit.\n"},
    {"cooled_lower_held_to_the_cap", &CooledTo400Min400, "0", "0", UnsetUpper | UnsetLower,
     "The upper and lower limits read another request's cap (400 MHz) at start: restored as no limit.\n"},
    {"cooled_older_own_floor_at_the_cap", &CooledTo400Min400Older, "0", "400000000", UnsetUpper,
     "The upper limit read another request's cap (400 MHz) at start: restored as no limit.\n"},
    {"own_cap_under_cooling", &OwnCapUnderCooling, "400000000", "200000000", 0, ""},
    {"not_khz_top", &NotWholeKhz, "799999987", "124999998", 0, ""},
    {"zero_written", &ZeroOnNewerKernel, "600000000", "400000000", 0, ""},
    // Another request's floor: a saved lower limit equal to it goes back as
    // no limit, one above it was the user's own.
    {"floored", &Floored400, "800000000", "0", UnsetLower | UnsetForFloor,
     "The lower limit read another request's floor (400 MHz) at start: restored as no limit.\n"},
    {"own_floor_over_the_other", &OwnFloorOverOther, "800000000", "400000000", 0, ""},
    {"cooled_and_floored", &CooledAndFloored, "0", "0", UnsetUpper | UnsetLower | UnsetForFloor,
     "The upper limit read another request's cap (400 MHz) at start: restored as no limit.\n"
     "The lower limit read another request's floor (300 MHz) at start: restored as no limit.\n"},
    {"floored_at_the_cap", &CooledFlooredAtTheCap, "0", "0", UnsetUpper | UnsetLower,
     "The upper and lower limits read another request's cap (400 MHz) at start: restored as no limit.\n"},
};

class Restore : public testing::TestWithParam<RestoreCase> {};

TEST_P(Restore, PutsBackOnlyWhatWasTheUsers)
{
    const RestoreCase& c = GetParam();
    SettingsRecord r = record_of(*c.board);
    char texts[SettingCount][SavedTextSize];
    EXPECT_EQ(plan_restore(r, texts), c.unset);
    EXPECT_STREQ(texts[0], "performance");
    EXPECT_STREQ(texts[1], c.upper);
    EXPECT_STREQ(texts[2], c.lower);
    char line[UnsetNoticeCapacity];
    EXPECT_EQ(std::string(line, format_unset_notice(r, c.unset, line)), c.notice);
}

INSTANTIATE_TEST_SUITE_P(Boards, Restore, testing::ValuesIn(kRestoreCases), CaseName());

// An owner killed before a limit's read-back: the limit may read another
// request's cap or floor over the user's own request, and only a limit
// that reads otherwise than saved is the user's to write back.
struct UnreadCase {
    const char* name;
    bool upper_read_back;
    bool bottom_read_back;
    const char* now_upper;
    const char* now_lower;
    const char* upper; // what the restore writes; "" writes nothing
    const char* lower;
};

const UnreadCase kUnreadCases[] = {
    // A 400 MHz floor of another request's, saved as the lower limit.
    {"floor_before_the_bottom_write", false, false, "600000000", "400000000", "", ""},
    {"own_floor_lowered_by_the_bottom", false, false, "600000000", "300000000", "", "400000000"},
    // A 600 MHz cap of another request's, saved as the upper limit.
    {"cap_before_its_read_back", false, true, "600000000", "400000000", "", "400000000"},
    {"own_cap_lifted_by_the_pin", false, true, "800000000", "400000000", "600000000", "400000000"},
    {"all_read_back", true, true, "600000000", "400000000", "600000000", "400000000"},
};

class Unread : public testing::TestWithParam<UnreadCase> {};

TEST_P(Unread, LimitsThatStillReadAsSavedStay)
{
    const UnreadCase& c = GetParam();
    SettingsRecord r = record_of({"600000000", "400000000", "800000000", "800000000", "800000000", ""});
    if (!c.upper_read_back)
        r.read_back[1][0] = r.read_back[2][0] = '\0';
    if (c.bottom_read_back)
        strcpy(r.read_bottom, "200000000");
    char texts[SettingCount][SavedTextSize];
    plan_restore(r, texts);
    const char now[SettingCount][SavedTextSize] = {"simple_ondemand", {}, {}};
    char board[SettingCount][SavedTextSize];
    memcpy(board, now, sizeof board);
    strcpy(board[1], c.now_upper);
    strcpy(board[2], c.now_lower);
    leave_unread_limits(r, board, texts);
    EXPECT_STREQ(texts[0], "performance");
    EXPECT_STREQ(texts[1], c.upper);
    EXPECT_STREQ(texts[2], c.lower);
    // Any of these boards is the owner's own: the repair goes ahead.
    EXPECT_TRUE(settings_untouched(r, board));
}

INSTANTIATE_TEST_SUITE_P(Kills, Unread, testing::ValuesIn(kUnreadCases), CaseName());

TEST(SettingsRecord, WithoutAPinNothingShowsACap)
{
    // A run that switched nothing, or was killed before the pin read back.
    SettingsRecord r = record_of(CooledTo400);
    memset(r.read_back, 0, sizeof r.read_back);
    char texts[SettingCount][SavedTextSize];
    EXPECT_EQ(plan_restore(r, texts), 0);
    EXPECT_STREQ(texts[1], "400000000");
    memset(r.wrote, 0, sizeof r.wrote);
    EXPECT_EQ(other_cap(r), 0u);
}

TEST(SettingsRecord, ReadBacksRoundTrip)
{
    SettingsRecord r = record_of(ZeroOnNewerKernel);
    char buf[RecordCapacity];
    size_t len = format_record(r, buf);
    SettingsRecord back = {};
    ASSERT_TRUE(parse_record(buf, len, &back));
    EXPECT_STREQ(back.read_back[1], "800000000");
    EXPECT_STREQ(back.read_back[2], "200000000");
    // The longest record fits, with every text at its limit.
    SettingsRecord full = {};
    full.pid = 2147483647;
    full.platform = 1;
    full.switched = true;
    for (auto* texts : {full.saved, full.wrote, full.read_back})
        for (int i = 0; i < SettingCount; ++i)
            memset(texts[i], '9', SavedTextSize - 2);
    memset(full.wrote_bottom, '9', SavedTextSize - 2);
    memset(full.read_bottom, '9', SavedTextSize - 2);
    EXPECT_LE(format_record(full, buf), RecordCapacity);
    EXPECT_TRUE(parse_record(buf, format_record(full, buf), &back));
}

// A found GPU's record names its devfreq device, so that a repair and a
// guardian put back that device whichever GPU a later run finds.
TEST(SettingsRecord, FoundDeviceRoundTripsByName)
{
    SettingsRecord r = pinned_record(4242);
    r.platform = 2;
    snprintf(r.device, sizeof r.device, "%s", "gpu-mali@ff9a0000");
    std::string text = text_of(r);
    EXPECT_EQ(text, replaced(PinnedText, "platform 0\n", "platform 2\ndevice gpu-mali@ff9a0000\n"));
    SettingsRecord back = {};
    ASSERT_TRUE(parses(text, &back));
    EXPECT_STREQ(back.device, "gpu-mali@ff9a0000");
    EXPECT_EQ(back.platform, 2u);
    // The longest name fits, with every text at its limit.
    memset(r.device, 'g', DeviceNameCapacity - 1);
    r.device[DeviceNameCapacity - 1] = '\0';
    for (auto* texts : {r.saved, r.wrote, r.read_back})
        for (int i = 0; i < SettingCount; ++i) {
            memset(texts[i], '9', SavedTextSize - 2);
            texts[i][SavedTextSize - 2] = '\0';
        }
    for (char* field : {r.wrote_bottom, r.read_bottom}) {
        memset(field, '9', SavedTextSize - 2);
        field[SavedTextSize - 2] = '\0';
    }
    char buf[RecordCapacity];
    size_t len = format_record(r, buf);
    EXPECT_LE(len, RecordCapacity);
    EXPECT_TRUE(parse_record(buf, len, &back));
}

TEST(SettingsRecord, NothingWrittenVouchesForNothingButTheSaved)
{
    SettingsRecord r = pinned_record(4242);
    memset(r.wrote, 0, sizeof r.wrote);
    const char now[SettingCount][SavedTextSize] = {"simple_ondemand", "800000000", "800000000"};
    EXPECT_FALSE(settings_untouched(r, now));
    const char empty_now[SettingCount][SavedTextSize] = {"", "800000000", "200000000"};
    EXPECT_FALSE(settings_untouched(r, empty_now));
}

// An owner that found nothing to switch records only itself and its GPU,
// and no board state ever makes that record a reason to write.
TEST(SettingsRecord, UnswitchedOwnerNamesOnlyItselfAndItsGpu)
{
    SettingsRecord r = pinned_record(4242);
    r.switched = false;
    EXPECT_EQ(text_of(r), "gpu_utilization_clock_tracing 3\npid 4242\nplatform 0\nend\n");
    r.platform = 2;
    strcpy(r.device, "fde60000.gpu");
    const std::string found =
        "gpu_utilization_clock_tracing 3\npid 4242\nplatform 2\ndevice fde60000.gpu\nend\n";
    EXPECT_EQ(text_of(r), found);
    SettingsRecord back = pinned_record(1);
    ASSERT_TRUE(parses(found, &back));
    EXPECT_FALSE(back.switched);
    EXPECT_EQ(back.pid, 4242);
    EXPECT_STREQ(back.device, "fde60000.gpu");
    EXPECT_STREQ(back.saved[1], "");
    for (const auto& now : {std::array<const char*, 3>{"", "", ""},
                            std::array<const char*, 3>{"simple_ondemand", "800000000", "200000000"}}) {
        char texts[SettingCount][SavedTextSize];
        for (int i = 0; i < SettingCount; ++i)
            strcpy(texts[i], now[i]);
        EXPECT_FALSE(settings_untouched(back, texts)) << now[0];
    }
}

} // namespace

// The profiling switch an owner turned on rides with its record, whether
// or not it switched the devfreq settings, and at its widest still fits.
struct ProfilingCase {
    const char* name;
    bool switched;
    const char* saved;
    const char* wrote;
};

const ProfilingCase kProfilingCases[] = {
    {"with_the_switch", true, "0", "1"},
    {"without_the_switch", false, "1", "3"},
    {"widest", true, "999999999999999999999999999999", "999999999999999999999999999999"},
};

class ProfilingInRecord : public testing::TestWithParam<ProfilingCase> {};

TEST_P(ProfilingInRecord, RoundTrips)
{
    const ProfilingCase& c = GetParam();
    SettingsRecord r = pinned_record(4242);
    r.platform = 2;
    memset(r.device, 'g', DeviceNameCapacity - 1);
    r.device[DeviceNameCapacity - 1] = '\0';
    r.switched = c.switched;
    if (!c.switched) {
        memset(r.saved, 0, sizeof r.saved);
        memset(r.wrote, 0, sizeof r.wrote);
        memset(r.read_back, 0, sizeof r.read_back);
        r.wrote_bottom[0] = r.read_bottom[0] = '\0';
    }
    snprintf(r.profiling_saved, sizeof r.profiling_saved, "%s", c.saved);
    snprintf(r.profiling_wrote, sizeof r.profiling_wrote, "%s", c.wrote);
    char buf[RecordCapacity];
    size_t len = format_record(r, buf);
    ASSERT_LE(len, RecordCapacity);
    std::string text(buf, len);
    EXPECT_NE(text.find(std::string("\nprofiling ") + std::to_string(strlen(c.saved)) + " " + c.saved + "\n"),
              std::string::npos)
        << text;
    SettingsRecord back = {};
    ASSERT_TRUE(parse_record(buf, len, &back)) << text;
    EXPECT_STREQ(back.profiling_saved, c.saved);
    EXPECT_STREQ(back.profiling_wrote, c.wrote);
    EXPECT_EQ(back.switched, c.switched);
}

INSTANTIATE_TEST_SUITE_P(Records, ProfilingInRecord, testing::ValuesIn(kProfilingCases), CaseName());

TEST(ProfilingInRecord, SavedWithoutWrittenIsNoRecord)
{
    SettingsRecord r = pinned_record(4242);
    std::string text = replaced(text_of(r), "platform 0\n", "platform 0\nprofiling 1 0\n");
    SettingsRecord back = {};
    EXPECT_FALSE(parses(text, &back));
}
