/*
 * Checks the parser of devfreq's transition table, along with the subtraction of two parsed tables
 * and the lookup of a row by frequency. Most inputs start as a Table of numbers, which print_table
 * turns into text and parse_trans_stat reads back, so the expected values come from the same
 * numbers that were printed. Texts to be refused are mostly cut out of one good table, Ascending.
 * The subtraction and lookup tests take their input through parsed(), so they rely on the parser
 * working.
 */
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <cstdio>
#include <string>
#include <vector>

#include "trans_stat.h"

namespace {

PRINT_CASES_BY_NAME

struct Table {
    // Serves twice, as the column headings and as the row labels, so counts must be square with
    // this size and time_ms must have one entry per frequency.
    std::vector<uint64_t> hz;
    std::vector<std::vector<uint32_t>> counts; // counts[from][to]
    std::vector<uint64_t> time_ms;
    // Index of the row printed with a star; -1 matches no row, so none gets one.
    int marked;
    bool total_line;
};

// The text as devfreq's trans_stat_show prints it, with its format strings.
std::string print_table(const Table& t)
{
    std::string s = "     From  :   To\n           :";
    char field[64];
    for (uint64_t hz : t.hz) {
        snprintf(field, sizeof field, "%10lu", static_cast<unsigned long>(hz));
        s += field;
    }
    s += "   time(ms)\n";
    // Summed in 32 bits, so a case's counts must add up to at most 4294967295; the ten-digit case
    // reaches 4000000001.
    uint32_t total = 0;
    for (size_t i = 0; i < t.hz.size(); ++i) {
        s += static_cast<int>(i) == t.marked ? "*" : " ";
        snprintf(field, sizeof field, "%10lu:", static_cast<unsigned long>(t.hz[i]));
        s += field;
        for (uint32_t c : t.counts[i]) {
            // The width is a minimum and no separator is printed: a count of 12 followed by the
            // time 12345678901 comes out as 1212345678901, which can only be split by knowing that
            // the count takes ten characters.
            snprintf(field, sizeof field, "%10u", c);
            s += field;
            total += c;
        }
        snprintf(field, sizeof field, "%10llu\n", static_cast<unsigned long long>(t.time_ms[i]));
        s += field;
    }
    if (t.total_line) {
        snprintf(field, sizeof field, "Total transition : %u\n", total);
        s += field;
    }
    return s;
}

const Table Ascending = {{200000000, 400000000, 600000000, 800000000},
                         {{0, 3, 0, 1}, {2, 0, 1, 0}, {0, 1, 0, 2}, {2, 0, 1, 0}},
                         {1234, 567, 89, 10},
                         3,
                         true};

struct ParseCase {
    const char* name;
    Table table;
    uint64_t total;
    // Column sums, the arrivals at each frequency: for Ascending the first is 0 + 2 + 0 + 2 = 4.
    // Together they make the total, which is expected even where no total line is printed (3 + 2 =
    // 5).
    std::vector<uint64_t> transitions_to;
};

const ParseCase kParseCases[] = {
    {"ascending", Ascending, 13, {4, 4, 2, 3}},
    {"descending", {{800000000, 200000000}, {{0, 7}, {6, 0}}, {50, 60}, 0, true}, 13, {6, 7}},
    // Some kernels mark a row that is not the current one: the mark is kept as
    // printed, and callers take the frequency from cur_freq.
    {"marked_wrong_row", {{200000000, 400000000}, {{0, 1}, {0, 0}}, {1, 2}, 0, true}, 1, {0, 1}},
    {"none_marked", {{200000000, 400000000}, {{0, 1}, {1, 0}}, {1, 2}, -1, true}, 2, {1, 1}},
    // 115 days and more at one frequency: the time runs into the count before it.
    {"time_of_eleven_digits",
     {{200000000, 400000000}, {{0, 12}, {11, 0}}, {12345678901, 99999999999}, 1, true},
     23,
     {11, 12}},
    {"counts_of_ten_digits",
     {{200000000, 400000000}, {{0, 4000000000u}, {1, 0}}, {7, 8}, 1, true},
     4000000001,
     {1, 4000000000u}},
    {"one_gigahertz_columns_touch", {{1000000000, 2000000000}, {{0, 1}, {1, 0}}, {3, 4}, 1, true}, 2, {1, 1}},
    {"older_kernel_without_total", {{200000000, 400000000}, {{0, 2}, {3, 0}}, {5, 6}, 0, false}, 5, {3, 2}},
};

class ParseTransStat : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTransStat, ReadsTheTableAsPrinted)
{
    const ParseCase& c = GetParam();
    TransStat got;
    ASSERT_EQ(parse_trans_stat(print_table(c.table).c_str(), &got), TransStatTable) << print_table(c.table);
    // Has to stop the test on a mismatch, since the loop below indexes the result by the case's
    // own row count.
    ASSERT_EQ(got.states, c.table.hz.size());
    for (size_t i = 0; i < c.table.hz.size(); ++i) {
        EXPECT_EQ(got.freq_hz[i], c.table.hz[i]);
        EXPECT_EQ(got.time_ms[i], c.table.time_ms[i]);
        EXPECT_EQ(got.transitions_to[i], c.transitions_to[i]);
    }
    EXPECT_EQ(got.marked, c.table.marked);
    EXPECT_EQ(got.total_transitions, c.total);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ParseTransStat, testing::ValuesIn(kParseCases), CaseName());

struct RefusalCase {
    const char* name;
    std::string text;
    TransStatKind kind;
};

std::string cut(const std::string& s, size_t n)
{
    return s.substr(0, n);
}

// Must stay below Ascending and above kRefusalCases: objects at namespace scope are initialised in
// the order they stand, and each of these is built from the one before.
const std::string AscendingText = print_table(Ascending);

// The cut in a row keeps the ten characters of "400000000:" and ten more, so that row has one
// count out of four and no time. The cut after the header leaves no rows at all. A missing total
// line is accepted above, but one with a word for its number is refused.
const RefusalCase kRefusalCases[] = {
    {"not_supported", "Not Supported.\n", TransStatNotSupported},
    {"empty", "", TransStatUnreadable},
    {"cut_in_a_row", cut(AscendingText, AscendingText.find("400000000:") + 20), TransStatUnreadable},
    {"cut_after_the_header", cut(AscendingText, AscendingText.find("time(ms)\n") + 9), TransStatUnreadable},
    {"no_header", AscendingText.substr(AscendingText.find('\n') + 1), TransStatUnreadable},
    {"letters_in_a_count",
     "     From  :   To\n           : 200000000   time(ms)\n* 200000000:       abc        12\n",
     TransStatUnreadable},
    {"garbage", "hello\nworld\n", TransStatUnreadable},
    {"total_not_a_number", cut(AscendingText, AscendingText.find("Total")) + "Total transition : many\n",
     TransStatUnreadable},
};

class RefuseTransStat : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefuseTransStat, SaysWhatItIs)
{
    TransStat got;
    EXPECT_EQ(parse_trans_stat(GetParam().text.c_str(), &got), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Texts, RefuseTransStat, testing::ValuesIn(kRefusalCases), CaseName());

TransStat parsed(const Table& t)
{
    TransStat s;
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns a TransStat.
    EXPECT_EQ(parse_trans_stat(print_table(t).c_str(), &s), TransStatTable);
    return s;
}

TEST(SubtractTransStat, GivesWhatHappenedBetweenTwoReadings)
{
    Table later = Ascending;
    later.time_ms = {1334, 567, 89, 2010};
    // Two more moves from the first row to the last and one back: arrivals grow by 2 in the last
    // column and 1 in the first, 3 in total.
    later.counts[0][3] += 2;
    later.counts[3][0] += 1;
    TransStat delta;
    ASSERT_TRUE(subtract_trans_stat(parsed(Ascending), parsed(later), &delta));
    EXPECT_EQ(delta.time_ms[0], 100u);
    EXPECT_EQ(delta.time_ms[1], 0u);
    EXPECT_EQ(delta.time_ms[3], 2000u);
    EXPECT_EQ(delta.transitions_to[0], 1u);
    EXPECT_EQ(delta.transitions_to[3], 2u);
    EXPECT_EQ(delta.total_transitions, 3u);
}

TEST(SubtractTransStat, RefusesAResetOrAnotherTable)
{
    Table reset = Ascending;
    // Only the times go back while the counts stay equal, so a drop in time alone must be enough
    // to refuse.
    reset.time_ms = {0, 0, 0, 0};
    TransStat delta;
    EXPECT_FALSE(subtract_trans_stat(parsed(Ascending), parsed(reset), &delta));
    Table other = Ascending;
    other.hz[3] = 900000000;
    EXPECT_FALSE(subtract_trans_stat(parsed(Ascending), parsed(other), &delta));
    Table shorter = {{200000000}, {{0}}, {1234}, 0, true};
    EXPECT_FALSE(subtract_trans_stat(parsed(Ascending), parsed(shorter), &delta));
}

TEST(FindTransStatRow, ByFrequency)
{
    TransStat t = parsed(Ascending);
    EXPECT_EQ(find_trans_stat_row(t, 600000000), 2);
    // Lies between two rows of the table: only an exact frequency matches, not the nearest.
    EXPECT_EQ(find_trans_stat_row(t, 500000000), -1);
}

} // namespace
