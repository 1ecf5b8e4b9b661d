// Label values as the text format needs them, whatever bytes a device's name holds.
#include <gtest/gtest.h>

#include <string>

#include "../common/case_name.h"
#include "prom_label.h"

namespace {

PRINT_CASES_BY_NAME

const std::string Fffd = "\xEF\xBF\xBD";

struct EscapeCase {
    const char* name;
    std::string text;
    std::string value;
};

const EscapeCase kEscapeCases[] = {
    {"plain", "15000000.gpu", "15000000.gpu"},
    {"empty", "", ""},
    {"backslash", "a\\b", "a\\\\b"},
    {"double_quote", "a\"b", "a\\\"b"},
    {"newline", "a\nb", "a\\nb"},
    {"all_three_together", "\\\"\n", "\\\\\\\"\\n"},
    // UTF-8 of every length stays as it is.
    {"two_bytes", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"three_bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"four_bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    // Each maximal stretch that is not UTF-8 becomes one U+FFFD.
    {"byte_ff", "gpu\xFF", "gpu" + Fffd},
    {"continuation_alone", "\x80x", Fffd + "x"},
    {"sequence_cut_short", "\xE2\x82(", Fffd + "("},
    {"sequence_cut_by_the_end", "ab\xF0\x9F\x98", "ab" + Fffd},
    {"overlong_slash", "\xC0\xAF", Fffd + Fffd},
    {"overlong_three_bytes", "\xE0\x80\xAF", Fffd + Fffd + Fffd},
    {"surrogate", "\xED\xA0\x80", Fffd + Fffd + Fffd},
    {"past_the_last_code_point", "\xF4\x90\x80\x80", Fffd + Fffd + Fffd + Fffd},
    {"escape_beside_a_bad_byte", "\xC3\"", Fffd + "\\\""},
};

class LabelValue : public testing::TestWithParam<EscapeCase> {};

TEST_P(LabelValue, IsWhatTheTextFormatAccepts)
{
    char out[64];
    ASSERT_TRUE(escape_label_value(GetParam().text.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Texts, LabelValue, testing::ValuesIn(kEscapeCases), CaseName());

TEST(LabelValue, TooLongGivesNoneAndTheBoundHolds)
{
    // Exactly the room it needs, then one byte less.
    char out[8];
    EXPECT_TRUE(escape_label_value("a\"b\xFF", out, 8));
    EXPECT_EQ(std::string(out), "a\\\"b" + Fffd);
    EXPECT_FALSE(escape_label_value("a\"b\xFF", out, 7));
    EXPECT_EQ(std::string(out), "");
    EXPECT_FALSE(escape_label_value("", out, 0));
    // The worst byte for byte: each one three bytes.
    const std::string worst(100, '\xFF');
    std::string room(worst.size() * LabelBytesPerByte + 1, 'x');
    EXPECT_TRUE(escape_label_value(worst.c_str(), room.data(), room.size()));
}

} // namespace
