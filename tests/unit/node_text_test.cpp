/*
 * Checks the functions that turn node text into numbers, saved strings and lists, on well-formed
 * input and on input that is cut short, out of range or malformed. Most groups take the same path:
 * a table pairs a text with the result it must give, and a parameterised test feeds each row to
 * the function and compares. The pattern matcher and the top frequency parser also get random
 * texts, on which they must agree with a reference implementation. Outputs are often filled with a
 * known value beforehand, so that a refused text can be seen to leave them alone. The tests share
 * constant texts and builders but no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../common/reference.h"
#include "node_text.h"
#include "trans_stat.h"

namespace {

PRINT_CASES_BY_NAME

constexpr uint32_t Untouched = 0xdeadbeef;

// One text run against one pattern, with the number of conversions that must succeed and the
// values they must leave behind.
struct MatchCase {
    const char* name;
    const char* pattern;
    std::string text;
    int stored;
    // Its length also sets how many output slots the test compares: two for UtilPattern, one for
    // FreqPattern, four for CorePattern.
    std::vector<uint32_t> values; // expected, Untouched for unmatched
};

// The four masks in the order CorePattern stores them: debug, desired, in use, available. Slots 0
// to 3 are read by these positions elsewhere.
const std::string CoreText = "Current debug core mask : 0x0\n"
                             "Current desired core mask : 0x3ff\n"
                             "Current in use core mask : 0xf\n"
                             "Available core mask : 0x3ff\n";

// The expected values follow sscanf's rules, odd ones included. A number is taken at 64 bits and
// then cut to its low 32: 4294967297 is 2^32 + 1 and gives 1, while one past 64 bits saturates to
// all ones and gives 0xffffffff. A literal must match exactly, so a leading blank or "0X" stops
// the match, whereas a hex conversion takes a "0x" of its own: after the literal prefix, "0x0x1F"
// still gives 0x1f. What was stored before the match stopped stays stored.
const MatchCase kMatchCases[] = {
    {"util_plain", UtilPattern, "busy_time: 375 idle_time: 625\n", 2, {375, 625}},
    {"util_whitespace_runs", UtilPattern, "busy_time:\t\t375 \n idle_time:625", 2, {375, 625}},
    {"util_leading_blank_breaks_literal",
     UtilPattern,
     " busy_time: 1 idle_time: 2",
     0,
     {Untouched, Untouched}},
    {"util_partial_keeps_idle", UtilPattern, "busy_time: 42 idle: 7", 1, {42, Untouched}},
    {"util_empty", UtilPattern, "", 0, {Untouched, Untouched}},
    {"util_truncated_after_busy", UtilPattern, "busy_time: 9", 1, {9, Untouched}},
    {"util_sign_plus", UtilPattern, "busy_time: +5 idle_time: -1", 2, {5, 0xffffffffu}},
    {"util_past_32_bits_wraps", UtilPattern, "busy_time: 4294967297 idle_time: 1", 2, {1, 1}},
    {"util_past_64_bits_saturates",
     UtilPattern,
     "busy_time: 99999999999999999999999 idle_time: 3",
     2,
     {0xffffffffu, 3}},
    {"util_negative_past_64_bits_saturates",
     UtilPattern,
     "busy_time: -99999999999999999999999 idle_time: 3",
     2,
     {0xffffffffu, 3}},
    {"util_sign_alone", UtilPattern, "busy_time: - idle_time: 3", 0, {Untouched, Untouched}},
    {"util_hex_is_not_decimal", UtilPattern, "busy_time: 0x10 idle_time: 3", 1, {0, Untouched}},
    {"freq_plain", FreqPattern, "400000000\n", 1, {400000000}},
    {"freq_leading_space", FreqPattern, "  \n 7", 1, {7}},
    {"freq_garbage", FreqPattern, "abc", 0, {Untouched}},
    {"freq_empty", FreqPattern, "", 0, {Untouched}},
    {"freq_leading_zeros", FreqPattern, "000000123", 1, {123}},
    {"core_full", CorePattern, CoreText, 4, {0, 0x3ff, 0xf, 0x3ff}},
    {"core_upper_case_digits",
     CorePattern,
     "Current debug core mask : 0xAB\nCurrent desired core mask : 0xFF\n"
     "Current in use core mask : 0x0x1F\nAvailable core mask : 0x7\n",
     4,
     {0xab, 0xff, 0x1f, 0x7}},
    {"core_upper_case_x_is_not_the_literal",
     CorePattern,
     "Current debug core mask : 0x1\nCurrent desired core mask : 0X2\n",
     1,
     {1, Untouched, Untouched, Untouched}},
    {"core_spaces_squeezed",
     CorePattern,
     "Current debug core mask:0x1 Current desired core mask:0x2 Current in use core mask:0x3 "
     "Available core mask:0x4",
     4,
     {1, 2, 3, 4}},
    {"core_partial_keeps_later",
     CorePattern,
     "Current debug core mask : 0x1\nCurrent desired core mask : 0x2\nCurrent in-use",
     2,
     {1, 2, Untouched, Untouched}},
    {"core_lone_0x_consumes_x",
     CorePattern,
     "Current debug core mask : 0x0xg",
     1,
     {0, Untouched, Untouched, Untouched}},
    {"core_value_past_32_bits",
     CorePattern,
     "Current debug core mask : 0x1ffffffff\nCurrent desired core mask : 0x-1\n",
     2,
     {0xffffffffu, 0xffffffffu, Untouched, Untouched}},
};

class MatchTest : public testing::TestWithParam<MatchCase> {};

// The returned count and the slots are checked separately, since a matcher could count correctly
// and still write to a slot whose conversion failed.
TEST_P(MatchTest, StoresWhatMatches)
{
    const MatchCase& c = GetParam();
    // The filler is no expected result in the table, so a slot that still holds it was not
    // written.
    uint32_t got[4] = {Untouched, Untouched, Untouched, Untouched};
    EXPECT_EQ(product_match(c.pattern, c.text.c_str(), got), c.stored);
    // Slots beyond the length of values are not compared here; the differential test below
    // compares all four.
    EXPECT_EQ(std::vector<uint32_t>(got, got + c.values.size()), c.values);
}

INSTANTIATE_TEST_SUITE_P(Patterns, MatchTest, testing::ValuesIn(kMatchCases), CaseName());

// The typed wrappers must hand each value to the right target. The targets start at values that
// differ from the expected ones, so a wrapper that stored nothing would fail.
TEST(MatchWrappers, FillTheirTargets)
{
    uint32_t busy = 1, idle = 2, freq = 3, masks[4] = {9, 9, 9, 9};
    EXPECT_EQ(match_util("busy_time: 10 idle_time: 20", &busy, &idle), 2);
    EXPECT_EQ(busy, 10u);
    EXPECT_EQ(idle, 20u);
    EXPECT_EQ(match_freq(" 800000000\n", &freq), 1);
    EXPECT_EQ(freq, 800000000u);
    // An empty text matches nothing, and the frequency read just before must survive it: callers
    // keep the old value and learn of the failure from the count alone.
    EXPECT_EQ(match_freq("", &freq), 0);
    EXPECT_EQ(freq, 800000000u);
    EXPECT_EQ(match_core_masks(CoreText.c_str(), masks), 4);
    // Index 2 is the mask in use and index 3 the available one; they differ in CoreText (0xf
    // against 0x3ff), so swapping them would show.
    EXPECT_EQ(masks[2], 0xfu);
    EXPECT_EQ(masks[3], 0x3ffu);
}

// Texts built from the pieces that trip a scanner: white space runs, signs,
// leading zeros, "0x" prefixes, long digit runs, cuts at any point, and
// fragments of the patterns themselves.
std::string generate_text(std::mt19937_64& rng, const char* pattern)
{
    // The long numbers sit on both sides of the 32-bit and 64-bit limits: 4294967295 is 2^32 - 1
    // and 18446744073709551615 is 2^64 - 1, each followed by its successor. "\v\f\r" are white
    // space that a scanner looking just for blanks, tabs and newlines would miss, and "\x80" is a
    // negative value where char is signed.
    static const char* const pieces[] = {
        " ",
        "\t",
        "\n",
        "\v\f\r",
        "   ",
        "+",
        "-",
        "0",
        "00000",
        "0x",
        "0X",
        "x",
        "1",
        "9",
        "42",
        "4294967295",
        "4294967296",
        "18446744073709551615",
        "18446744073709551616",
        "99999999999999999999999999",
        "ffffffff",
        "1ffffffff",
        "FfFf",
        "g",
        ":",
        "_",
        "\x80",
        "busy_time:",
        "idle_time:",
        " busy_time: ",
        "Current",
        " debug core mask : ",
        "0x3ff",
        "Current in use core mask : ",
        "Available core mask : ",
        "desired",
    };
    std::string text;
    // Texts of random pieces seldom get past the first literal of a pattern, so about half the
    // texts start from the pattern itself and reach the later conversions.
    if (rng() % 2) {
        // Start from the pattern with its conversions filled, then mutate.
        for (const char* p = pattern; *p; ++p) {
            // A conversion is taken to be the percent sign and one character. A pattern with a
            // width or length modifier, such as "%8x", would leave its tail in the text as plain
            // characters.
            if (p[0] == '%' && p[1]) {
                text += pieces[rng() % std::size(pieces)];
                ++p;
            } else {
                text += *p;
            }
        }
        // Between no and three edits. With none the literals stay whole and just the filled-in
        // pieces vary.
        size_t edits = rng() % 4;
        // The check for an empty text must come before each edit, as an erase or a cut can empty
        // it and the modulo by its size would then divide by zero.
        for (size_t i = 0; i < edits && !text.empty(); ++i) {
            size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0:
                // Removes one to three characters; near the end erase stops at the end of the
                // text, so no bound is needed here.
                text.erase(at, 1 + rng() % 3);
                break;
            case 1:
                text.insert(at, pieces[rng() % std::size(pieces)]);
                break;
            default:
                // Cuts the text at a random point, like a read that ended early. A cut at 0 leaves
                // it empty, which ends the loop.
                text.resize(at);
                break;
            }
        }
    } else {
        // Up to seven pieces; with zero the result is the empty text, which the parsers must cope
        // with too.
        size_t n = rng() % 8;
        for (size_t i = 0; i < n; ++i)
            text += pieces[rng() % std::size(pieces)];
    }
    return text;
}

TEST(MatchDifferential, AgreesWithSscanf)
{
    // The fixed seed gives the same sequence of texts on each run, so a mismatch can be
    // reproduced. Adding or reordering pieces changes the texts that follow from it.
    std::mt19937_64 rng(20261216);
    const char* const patterns[] = {UtilPattern, FreqPattern, CorePattern};
    for (int i = 0; i < 200000; ++i) {
        // Takes the patterns in turn, so each gets about a third of the 200000 texts.
        const char* pattern = patterns[i % 3];
        std::string text = generate_text(rng, pattern);
        // Both arrays start with the same filler, so a slot that neither side writes compares
        // equal and a slot that just one side writes does not.
        unsigned ref[4] = {Untouched, Untouched, Untouched, Untouched};
        uint32_t got[4] = {Untouched, Untouched, Untouched, Untouched};
        int ref_count = reference_match(pattern, text.c_str(), ref);
        int count = product_match(pattern, text.c_str(), got);
        // ASSERT stops at the first difference, which keeps one fault from printing thousands of
        // failures. PrintToString escapes control characters and bytes like \x80 in the message.
        ASSERT_EQ(count, ref_count) << "text: " << testing::PrintToString(text);
        // All four slots are compared, also those past the pattern's conversions, so a stray write
        // is caught as well.
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(got[k], ref[k]) << "value " << k << " of " << testing::PrintToString(text);
    }
}

// A frequency list and the highest value that must be found in it, as a signed 32-bit number.
struct TopFreqCase {
    const char* name;
    const char* text;
    int32_t top;
};

// Each number is narrowed to a signed 32-bit value before it is compared, and the maximum starts
// at 0. So 2147483648 turns negative and loses to 100, 4294967397 (2^32 + 101) becomes 101, and a
// number past 64 bits saturates and narrows to -1. Two negative numbers leave 0. Digits inside a
// word count too: "x400y," yields 400.
const TopFreqCase kTopFreqCases[] = {
    {"single_blanks", "200000000 400000000 800000000\n", 800000000},
    {"several_blanks", "200000000    400000000  800000000\n", 800000000},
    {"leading_blank", " 200000000 400000000 800000000\n", 800000000},
    {"no_final_newline", "200000000 400000000 800000000", 800000000},
    {"unsorted", "800000000 200000000 400000000\n", 800000000},
    {"empty", "", 0},
    {"stray_characters", "abc 300 x400y, 5", 400},
    {"two_to_the_31_never_wins", "2147483648 100", 100},
    {"wraps_to_small_positive", "4294967397", 101},
    {"past_64_bits_saturates_to_minus_one", "99999999999999999999 7", 7},
    {"negative", "-5 -7", 0},
    {"largest_positive", "2147483647", 2147483647},
};

class TopFreqTest : public testing::TestWithParam<TopFreqCase> {};

// The reference is held to the same table as the parser, so the random comparison below rests on a
// reference whose edge cases are known.
TEST_P(TopFreqTest, FindsTheTop)
{
    EXPECT_EQ(parse_top_freq(GetParam().text), GetParam().top);
    EXPECT_EQ(reference_top_freq(GetParam().text), GetParam().top);
}

INSTANTIATE_TEST_SUITE_P(Lists, TopFreqTest, testing::ValuesIn(kTopFreqCases), CaseName());

TEST(TopFreqDifferential, AgreesWithStrtol)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
        // The format is never matched here; it only gives the generator a list-like shape, three
        // numbers with blanks between and a newline at the end.
        std::string text = generate_text(rng, "%u %u %u\n");
        ASSERT_EQ(parse_top_freq(text.c_str()), reference_top_freq(text.c_str()))
            << testing::PrintToString(text);
    }
}

// What a read of a node returned, and the string that must be left once it has been ended.
struct SavedCase {
    const char* name;
    std::string node_text;
    long read_result; // bytes read, or -1
    const char* saved;
};

// The last byte read is dropped whatever it is, on the assumption that it is the newline.
// "performance\n" is 12 bytes and keeps 11, but "800000000" without a newline loses its final
// zero. A result of 0 or -1 gives the empty string.
const SavedCase kSavedCases[] = {
    {"newline_dropped", "performance\n", 12, "performance"},
    {"last_character_dropped_without_newline", "800000000", 9, "80000000"},
    {"thirty_one_bytes_keep_thirty", std::string(40, 'a'), 31, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"failed_read_is_empty", "junk", -1, ""},
    {"nothing_read_is_empty", "", 0, ""},
};

class SavedTextTest : public testing::TestWithParam<SavedCase> {};

TEST_P(SavedTextTest, EndsTheText)
{
    const SavedCase& c = GetParam();
    // The longest read in the table is 31 bytes, which fits with one byte to spare.
    char buf[32] = {};
    // Only a positive result is copied: -1 cast to size_t would be an enormous length.
    if (c.read_result > 0)
        memcpy(buf, c.node_text.data(), static_cast<size_t>(c.read_result));
    end_saved_text(buf, c.read_result);
    EXPECT_STREQ(buf, c.saved);
}

INSTANTIATE_TEST_SUITE_P(Snapshot, SavedTextTest, testing::ValuesIn(kSavedCases), CaseName());

} // namespace

namespace {

// A devfreq_monitor histogram as the kernel prints it: a header naming the
// trigger (the tool's own on `device` unless another is given), one entry
// per key, totals.
std::string hist_text(const std::string& entries, const std::string& device = "fb000000.gpu",
                      const std::string& trigger = "")
{
    // The device goes into the filter of the default trigger only. When a trigger is given the
    // device is ignored, which is why such callers pass an empty string for it.
    const std::string info =
        trigger.empty() ? "hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048 "
                          "if dev_name == \"" +
                              device + "\" [active]"
                        : trigger;
    // The totals are the same whatever the entries are, so the expected sums can come only from an
    // entry line, not from this footer.
    return "# event histogram\n"
           "#\n"
           "# trigger info: " +
           info +
           "\n"
           "#\n"
           "\n" +
           entries +
           "\n"
           "Totals:\n"
           "    Hits: 19\n"
           "    Entries: 1\n"
           "    Dropped: 0\n";
}

// Another trigger's histogram ahead of the tool's own, as the kernel lists
// the newest first, two blank lines apart.
std::string after_another(const std::string& trigger, const std::string& own)
{
    // The other histogram has an entry for the same device with sums 900 and 1000. Taking the
    // wrong histogram therefore gives wrong numbers, not an accidental match with the 30 and 40 of
    // the tool's own.
    return hist_text("{ dev_name: fb000000.gpu } hitcount: 9  busy_time: 900  total_time: 1000\n", "",
                     trigger) +
           "\n\n" + own;
}

// The text of a hist file, whether the device's entry must be found, and its two sums when it is.
struct HistCase {
    const char* name;
    std::string text;
    bool matched;
    uint64_t busy, total;
};

// An entry counts only under a header with exactly the tool's own trigger: another sort key, an
// extra value, a wider or narrower filter, or no header at all rules it out. The key must match
// whole, so "fb000000.gpu-other" is passed over and the search goes on to the next entry. Both
// sums must be present and have at most 19 digits: 9999999999999999999 is taken, while
// 12345678901234567890 is refused although it would fit in 64 bits.
const HistCase kHistCases[] = {
    {"one_entry",
     hist_text("{ dev_name: fb000000.gpu                                       } hitcount:         19  "
               "busy_time:       7125  total_time:      19000\n"),
     true, 7125, 19000},
    {"no_event_yet", hist_text(""), false, 0, 0},
    // Another trigger's histogram first, in an instance taken over as it was.
    {"another_devices_entry_first",
     hist_text("{ dev_name: fb000000.gpu-other } hitcount: 1  busy_time: 1  total_time: 2\n") +
         hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n"),
     true, 30, 40},
    {"only_another_device", hist_text("{ dev_name: dmc } hitcount: 1  busy_time: 1  total_time: 2\n"), false,
     0, 0},
    {"empty", "", false, 0, 0},
    {"sums_past_32_bits",
     hist_text("{ dev_name: fb000000.gpu } hitcount: 1  busy_time: 18446744073709551 total_time: "
               "9999999999999999999\n"),
     true, 18446744073709551u, 9999999999999999999u},
    {"sum_past_19_digits",
     hist_text("{ dev_name: fb000000.gpu } hitcount: 1  busy_time: 1 total_time: 12345678901234567890\n"),
     false, 0, 0},
    {"without_total", hist_text("{ dev_name: fb000000.gpu } hitcount: 1  busy_time: 1\n"), false, 0, 0},
    {"field_without_a_number",
     hist_text("{ dev_name: fb000000.gpu } hitcount: 1  busy_time: total_time: 4\n"), false, 0, 0},
    {"entry_cut_short", "# event histogram\n\n{ dev_name: fb000000.gpu    ", false, 0, 0},
    {"entry_without_a_header", "{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n",
     false, 0, 0},
    {"paused_trigger_sorted_otherwise_first",
     after_another("hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=busy_time:size=2048 if "
                   "dev_name == \"fb000000.gpu\" [paused]",
                   hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n")),
     true, 30, 40},
    {"narrower_filter_first",
     after_another("hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048 if "
                   "dev_name == \"fb000000.gpu\" && busy_time > 0 [active]",
                   hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n")),
     true, 30, 40},
    // The own device named in another trigger's wider filter, first or last.
    {"wider_filter_naming_it_first",
     after_another("hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048 if "
                   "dev_name == \"fb000000.gpu\" || dev_name == \"dmc\" [active]",
                   hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n")),
     true, 30, 40},
    {"wider_filter_naming_it_last",
     after_another("hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048 if "
                   "dev_name == \"dmc\" || dev_name == \"fb000000.gpu\" [active]",
                   hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n")),
     true, 30, 40},
    {"unfiltered_trigger_first",
     after_another("hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048 [active]",
                   hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n")),
     true, 30, 40},
    {"another_trigger_alone",
     hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n", "",
               "hist:keys=dev_name:vals=hitcount,busy_time,total_time,hitcount:sort=hitcount:size=2048 if "
               "dev_name == \"fb000000.gpu\" [active]"),
     false, 0, 0},
    {"own_trigger_for_a_longer_name",
     hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n", "fb000000.gpu0"),
     false, 0, 0},
    // The own histogram before another's: the other's entry comes after.
    {"own_trigger_first",
     hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n") + "\n\n" +
         hist_text("{ dev_name: fb000000.gpu } hitcount: 9  busy_time: 900  total_time: 1000\n", "",
                   "hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=busy_time:size=2048 [paused]"),
     true, 30, 40},
    {"brace_only_in_the_header", "# trigger info: {\n#\n", false, 0, 0},
};

class HistTest : public testing::TestWithParam<HistCase> {};

TEST_P(HistTest, ReadsTheRunningSums)
{
    const HistCase& c = GetParam();
    // Starting at 1 and not 0 tells outputs left alone from outputs cleared: after a refused text
    // both must still be 1.
    uint64_t busy = 1, total = 1;
    EXPECT_EQ(match_hist_sums(c.text.c_str(), "fb000000.gpu", &busy, &total), c.matched);
    EXPECT_EQ(busy, c.matched ? c.busy : 1);
    EXPECT_EQ(total, c.matched ? c.total : 1);
}

INSTANTIATE_TEST_SUITE_P(Hist, HistTest, testing::ValuesIn(kHistCases), CaseName());

// The key is matched whole, and skipped before the sums: a device could be
// named after a field.
TEST(Hist, NameLikeAField)
{
    // The name itself reads as a field with the value 5. A search for "busy_time:" from the start
    // of the entry would return that 5 and not the 10 that follows the key.
    const std::string text =
        hist_text("{ dev_name: busy_time: 5                                       } "
                  "hitcount:          2  busy_time:         10  total_time:         40\n",
                  "busy_time: 5");
    uint64_t busy = 0, total = 0;
    ASSERT_TRUE(match_hist_sums(text.c_str(), "busy_time: 5", &busy, &total));
    EXPECT_EQ(busy, 10u);
    EXPECT_EQ(total, 40u);
    // The beginning of the name is not enough, neither in the trigger's filter nor in the entry's
    // key.
    EXPECT_FALSE(match_hist_sums(text.c_str(), "busy_time:", &busy, &total));
}

// A histogram fed a line at a time, as it is read: the same sums as the
// whole text gives, however the lines come.
TEST(Hist, LineByLineAsWhole)
{
    // The paused histogram comes first, so the scan has to pass over an entry for the same device
    // before it reaches the one that counts.
    const std::string text = after_another(
        "hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=busy_time:size=2048 [paused]",
        hist_text("{ dev_name: fb000000.gpu } hitcount: 2  busy_time: 30  total_time: 40\n"));
    // The scan carries what it has seen from line to line, as header and entry arrive in separate
    // calls. It has to start zeroed and be kept for the whole text.
    HistScan scan = {};
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Each line goes in without its newline and is not ended by a null there, since the
        // pointer leads into the whole text; the length is the only bound. Blank lines are passed
        // too, with length 0.
        scan_hist_line(&scan, text.data() + start, end - start, "fb000000.gpu");
        start = end + 1;
    }
    EXPECT_TRUE(scan.found);
    EXPECT_EQ(scan.busy_time, 30u);
    EXPECT_EQ(scan.total_time, 40u);
}

// An instance name and what it must tell: the pid after the dot, 0 for the bare prefix, or -1 for
// a name that is not one of the tool's.
struct InstanceNameCase {
    const char* name;
    const char* text;
    int32_t pid;
};

// The pid must be plain decimal from 1 to 4194303 (2^22 - 1) with nothing after it. A leading zero
// is refused, so a pid has just one accepted spelling, and 0 is refused as a suffix because that
// result already stands for the bare prefix.
const InstanceNameCase kInstanceNameCases[] = {
    {"monitors", "gpu_utilization_clock_tracing.1234", 1234},
    {"earlier_versions_shared", "gpu_utilization_clock_tracing", 0},
    {"highest_pid", "gpu_utilization_clock_tracing.4194303", 4194303},
    {"past_any_pid_max", "gpu_utilization_clock_tracing.4194304", -1},
    {"highest_32_bit", "gpu_utilization_clock_tracing.2147483647", -1},
    {"past_32_bits", "gpu_utilization_clock_tracing.2147483648", -1},
    {"leading_zero", "gpu_utilization_clock_tracing.0123", -1},
    {"pid_zero", "gpu_utilization_clock_tracing.0", -1},
    {"no_pid", "gpu_utilization_clock_tracing.", -1},
    {"more_after_the_pid", "gpu_utilization_clock_tracing.12x", -1},
    {"other_separator", "gpu_utilization_clock_tracing_12", -1},
    {"another_program", "other_tool", -1},
    {"prefix_cut_short", "gpu_utilization_clock", -1},
};

class InstanceNameTest : public testing::TestWithParam<InstanceNameCase> {};

TEST_P(InstanceNameTest, TellsTheMonitorsPid)
{
    EXPECT_EQ(match_instance_pid(GetParam().text, "gpu_utilization_clock_tracing"), GetParam().pid);
}

INSTANTIATE_TEST_SUITE_P(Names, InstanceNameTest, testing::ValuesIn(kInstanceNameCases), CaseName());

} // namespace

namespace {

// available_frequencies as the summary and the metrics list it.
struct ListCase {
    const char* name;
    const char* text;
    // In the order of the text, not sorted, with repeats left out.
    std::vector<uint64_t> hz;
};

// Parsing ends at the first word that is not wholly a number in range, and what came before is
// kept. "100 2x00 300" gives 100 alone: neither the 2 in front of the x nor the 300 after it is
// taken. This is stricter than parse_top_freq, which picks digits out of words.
const ListCase kListCases[] = {
    {"ascending", "200000000 400000000 600000000 800000000\n", {200000000, 400000000, 600000000, 800000000}},
    {"ascending_three", "200000000 400000000 800000000\n", {200000000, 400000000, 800000000}},
    {"descending", "800000000 200000000\n", {800000000, 200000000}},
    {"descending_no_newline", "800000000 200000000", {800000000, 200000000}},
    {"blanks_around", "  100 \t 200 \n", {100, 200}},
    {"twice_counted_once", "100 200 100\n", {100, 200}},
    {"empty", "", {}},
    {"newline_only", "\n", {}},
    {"word_ends_it", "100 2x00 300\n", {100}},
    {"stops_at_a_word", "200000000 fast 400000000\n", {200000000}},
    {"above_64_bits_ends_it", "100 99999999999999999999 300\n", {100}},
    {"past_64_bits_stops", "200 99999999999999999999 300", {200}},
    {"sign_ends_it", "-100 200\n", {}},
};

class FrequencyList : public testing::TestWithParam<ListCase> {};

TEST_P(FrequencyList, TakesEachOnce)
{
    uint64_t hz[MaxFreqStates];
    // The array is not initialised, so only the first n entries may be read; the comparison below
    // builds its vector from just those.
    uint32_t n = parse_frequency_list(GetParam().text, hz, MaxFreqStates);
    EXPECT_EQ(std::vector<uint64_t>(hz, hz + n), GetParam().hz);
}

INSTANTIATE_TEST_SUITE_P(NodeText, FrequencyList, testing::ValuesIn(kListCases), CaseName());

// A list longer than the array must fill it and stop, keeping the first values and not the last.
TEST(FrequencyList, StopsAtTheRoom)
{
    std::string text;
    // Forty distinct values, 1000 to 40000. The test needs MaxFreqStates to be no more than 40, or
    // the list could not fill the array.
    for (int i = 1; i <= 40; ++i)
        text += std::to_string(i * 1000) + " ";
    uint64_t hz[MaxFreqStates];
    EXPECT_EQ(parse_frequency_list(text.c_str(), hz, MaxFreqStates), MaxFreqStates);
    // Entry i holds (i + 1) * 1000, so the last slot shows that the values were stored in order
    // and without gaps.
    EXPECT_EQ(hz[MaxFreqStates - 1], MaxFreqStates * 1000u);
    // The limit is the argument, not MaxFreqStates: with room for two, the 3 and 4 are dropped and
    // the second slot keeps its 2.
    uint64_t two[2];
    EXPECT_EQ(parse_frequency_list("1 2 3 4", two, 2), 2u);
    EXPECT_EQ(two[1], 2u);
}

} // namespace
