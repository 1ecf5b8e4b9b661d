/*
 * Checks the table's rows and the number writers beneath them, against fixed text and against
 * printf. A Sample and a reference frequency go through compute_row to give a Row, which
 * format_row turns into characters. The table cases run both steps, while the random rows skip the
 * first and go straight to format_row, with reference_row as the judge. put_fixed2 and
 * put_unsigned are also held directly against snprintf. The generators have fixed seeds, so a
 * failure can be repeated.
 */
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../common/reference.h"
#include "row.h"

namespace {

PRINT_CASES_BY_NAME

struct CountCase {
    uint32_t mask;
    uint32_t bits;
};

TEST(CountBits, CountsEveryBit)
{
    // Includes the top bit alone, all 32 bits, and alternating bits, where 0xaaaaaaaa has two in
    // each of its eight hex digits and so gives 16.
    const CountCase cases[] = {
        {0, 0}, {1, 1}, {0xf, 4}, {0x3ff, 10}, {0x80000000u, 1}, {0xffffffffu, 32}, {0xaaaaaaaau, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(count_bits(c.mask), c.bits) << std::hex << c.mask;
}

// In reference_row, 375 busy of 1000 in total is 37.50 %. Four cores at 400 MHz against ten at 800
// MHz then scale it to 37.50 * 1600 / 8000 = 7.50 %.
struct RowCase {
    const char* name;
    // Filled by position: busy, idle, frequency in Hz, core mask and available mask, then the flag
    // sets. Reordering the members of Sample would silently change what these cases mean.
    Sample sample;
    // In Hz. Below 1 MHz, 0 included, there is no usable reference and Norm Util equals Instant
    // Util.
    uint32_t ref_max_freq;
    const char* text;
};

constexpr uint32_t MHz = 1000000;

// One row per case, kept on its lines.
// clang-format off
const RowCase kRowCases[] = {
    {"reference_row", {375, 625, 400 * MHz, 0xf, 0x3ff}, 800 * MHz,
     "\r      37.50% |     7.50% |    400 MHz |     4 |       10 | 0xf   "},
    {"busy_zero_is_zero_whatever_idle", {0, 12345, 400 * MHz, 0xf, 0x3ff}, 800 * MHz,
     "\r       0.00% |     0.00% |    400 MHz |     4 |       10 | 0xf   "},
    {"busy_and_idle_both_zero", {0, 0, 400 * MHz, 0xf, 0x3ff}, 800 * MHz,
     "\r       0.00% |     0.00% |    400 MHz |     4 |       10 | 0xf   "},
    // 324 % 10 == 4 cores: shown as (324 - 4) / 4 * 10 = 800, capacity stays 4 * 324.
    {"mhz_mod_ten_equals_cores", {50, 50, 324 * MHz, 0xf, 0xf}, 800 * MHz,
     "\r      50.00% |    20.25% |    800 MHz |     4 |        4 | 0xf   "},
    {"eight_hundred_shown_as_is", {50, 50, 800 * MHz, 0xf, 0xf}, 800 * MHz,
     "\r      50.00% |    50.00% |    800 MHz |     4 |        4 | 0xf   "},
    {"no_core_on_multiple_of_ten", {50, 50, 400 * MHz, 0x0, 0xf}, 800 * MHz,
     "\r      50.00% |     0.00% |      0 MHz |     0 |        4 | 0x0   "},
    {"available_mask_zero", {30, 70, 400 * MHz, 0xf, 0x0}, 800 * MHz,
     "\r      30.00% |    30.00% |    400 MHz |     4 |        0 | 0xf   "},
    {"reference_below_one_mhz", {30, 70, 400 * MHz, 0xf, 0xf}, MHz - 1,
     "\r      30.00% |    30.00% |    400 MHz |     4 |        4 | 0xf   "},
    {"reference_unparsed", {30, 70, 400 * MHz, 0xf, 0xf}, 0,
     "\r      30.00% |    30.00% |    400 MHz |     4 |        4 | 0xf   "},
    {"one_hz_below_one_mhz_is_zero", {1, 1, MHz - 1, 0x3, 0x3}, 800 * MHz,
     "\r      50.00% |     0.00% |      0 MHz |     2 |        2 | 0x3   "},
    // 401 MHz - 1 Hz truncates to 400, not 401 (which, with 1 core, would show 4000).
    {"one_hz_below_401_mhz_is_400", {1, 1, 401 * MHz - 1, 0x1, 0x1}, 800 * MHz,
     "\r      50.00% |    25.00% |    400 MHz |     1 |        1 | 0x1   "},
    {"sum_past_32_bits", {3000000000u, 2000000000u, 400 * MHz, 0x1, 0x1}, 400 * MHz,
     "\r      60.00% |    60.00% |    400 MHz |     1 |        1 | 0x1   "},
    {"largest_counters", {1, 0, 4294967295u, 0xffffffffu, 0xffffffffu}, 4294967295u,
     "\r     100.00% |   100.00% |   4294 MHz |    32 |       32 | 0xffffffff   "},
    // A GPU without a core mask: the plain frequency (no core rule at 324 MHz), Norm Util by the
    // frequency alone (50 % * 324 / 800), "-" for the cores.
    {"no_core_node", {50, 50, 324 * MHz, 0, 0, ReadBusyTime | ReadIdleTime | ReadCurFreq, CoreFields}, 800 * MHz,
     "\r      50.00% |    20.25% |    324 MHz |     - |        - | -   "},
    {"no_core_node_no_reference", {50, 50, 324 * MHz, 0, 0, ReadBusyTime | ReadIdleTime | ReadCurFreq, CoreFields}, 0,
     "\r      50.00% |    50.00% |    324 MHz |     - |        - | -   "},
    {"no_utilisation_source", {0, 0, 400 * MHz, 0xf, 0x3ff, ReadCurFreq | CoreFields, ReadBusyTime | ReadIdleTime},
     800 * MHz, "\r           - |         - |    400 MHz |     4 |       10 | 0xf   "},
    {"neither_node", {0, 0, 400 * MHz, 0, 0, ReadCurFreq, ReadAll & ~ReadCurFreq}, 800 * MHz,
     "\r           - |         - |    400 MHz |     - |        - | -   "},
    // A traced load before its first event: a source, but no value yet.
    {"utilisation_without_a_value", {0, 0, 800 * MHz, 0, 0, ReadCurFreq, CoreFields, ReadBusyTime | ReadIdleTime},
     800 * MHz, "\r           - |         - |    800 MHz |     - |        - | -   "},
};
// clang-format on

class RowTest : public testing::TestWithParam<RowCase> {};

TEST_P(RowTest, ComputesAndFormats)
{
    const RowCase& c = GetParam();
    char buf[RowCapacity];
    size_t n = format_row(compute_row(c.sample, c.ref_max_freq), buf);
    // The string is built from the returned length, so the trailing spaces and the leading
    // carriage return are compared too.
    EXPECT_EQ(std::string(buf, n), c.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, RowTest, testing::ValuesIn(kRowCases), CaseName());

TEST(RowArithmetic, CapacityUsesRealMhzNotShown)
{
    // 324 MHz on 4 of 4 cores against 800 MHz: 50 % * 324 / 800.
    Row row = compute_row({50, 50, 324 * MHz, 0xf, 0xf}, 800 * MHz);
    // If the shown 800 were used for the capacity, Norm Util would come out as 50 % instead of
    // 20.25 %.
    EXPECT_EQ(row.shown_freq, 800);
    EXPECT_FLOAT_EQ(row.norm_util, 50.0f * 1296.0f / 3200.0f);
}

TEST(TableText, HeaderAndRuleAreSeventyTwoWide)
{
    EXPECT_STREQ(HeaderLine, "Instant Util | Norm Util | Frequency  | Cores | MaxCores | Core Mask    ");
    // The four spaces after "Core Mask" count towards the 72, so trimming them would leave the
    // header shorter than the rule.
    EXPECT_EQ(strlen(HeaderLine), 72u);
    EXPECT_EQ(std::string(RuleLine), std::string(72, '-'));
}

float random_float(std::mt19937_64& rng)
{
    switch (rng() % 4) {
    case 0: {
        // Any bit pattern: subnormals, huge values, infinities, NaNs.
        uint32_t bits = static_cast<uint32_t>(rng());
        // Copying the bytes gives the float exactly these bits; a numeric cast would convert the
        // value instead.
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }
    case 1:
        // Exact halves of a hundredth and their neighbours: the rounding ties.
        return std::nextafter(static_cast<float>(rng() % 200000) / 8.0f, (rng() % 2) ? 1e30f : -1e30f);
    case 2:
        // Eighths this small are exact in a float, and an odd one ends on half a hundredth: 0.125
        // is 12.5 hundredths. These are true ties, where a writer that rounds differently from
        // printf shows up.
        return static_cast<float>(rng() % 2000000) / 8.0f;
    default:
        return std::uniform_real_distribution<float>(0.0f, 100.0f)(rng);
    }
}

TEST(RowDifferential, AgreesWithPrintf)
{
    std::mt19937_64 rng(42);
    char buf[RowCapacity];
    for (int i = 0; i < 300000; ++i) {
        Row r;
        r.instant_util = random_float(rng);
        r.norm_util = random_float(rng);
        r.shown_freq = static_cast<int32_t>(rng());
        // The remainder keeps its sign, so about half the rows fall between -9999 and 9999, where
        // padding matters. The others can be any 32-bit value, many of them wider than the column.
        if (rng() % 2)
            r.shown_freq %= 10000;
        // Drawn independently of the mask, since format_row prints the counts it is given.
        r.cores = static_cast<uint32_t>(rng() % 33);
        r.max_cores = static_cast<uint32_t>(rng() % 33);
        // A shift above 32 leaves fewer than 32 bits, down to a single one at 63, so short masks
        // turn up as well as full ones.
        r.core_mask = static_cast<uint32_t>(rng() >> (rng() % 64));
        size_t n = format_row(r, buf);
        // Asserted before the string is built, because a length past the capacity would make that
        // read run off the buffer.
        ASSERT_LE(n, RowCapacity);
        ASSERT_EQ(std::string(buf, n), reference_row(r));
    }
}

TEST(RowDifferential, FloatExtremes)
{
    // Several of these only look like ties: 2.675f is stored slightly below 2.675 and prints as
    // 2.67, whereas 0.125f is exact. 16777216 is 2^24, beyond which a float cannot hold every
    // integer.
    const float values[] = {0.0f,        -0.0f,       0.005f, 0.015f,        0.125f,
                            0.375f,      1.005f,      2.675f, 99.995f,       100.0f,
                            16777215.0f, 16777216.0f, 1e20f,  3.4028235e38f, -3.4028235e38f,
                            INFINITY,    -INFINITY,   NAN,    -NAN,          1e-45f};
    char buf[64];
    for (float v : values) {
        char ref[64];
        int n = snprintf(ref, sizeof ref, "%11.2f", static_cast<double>(v));
        // The last argument is the minimum width, matching the 11 in the format. The result points
        // just past the last character, so the text needs no terminator.
        char* end = put_fixed2(buf, v, 11);
        EXPECT_EQ(std::string(buf, end), std::string(ref, static_cast<size_t>(n))) << v;
    }
}

} // namespace

// Every digit count, each power of ten and its neighbours, and random values
// of every magnitude, against printf's "%llu".
TEST(DecimalWriter, AgreesWithPrintf)
{
    std::mt19937_64 random(29);
    std::vector<uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
    // The bound keeps p * 10 from wrapping: the last p is 10^18, and 10^19 still fits in 64 bits.
    for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10)
        for (uint64_t v : {p - 1, p, p + 1, p * 10 - 1})
            values.push_back(v);
    // Unshifted values would nearly all have 18 to 20 digits; the random shift brings in the
    // shorter lengths.
    for (int i = 0; i < 20000; ++i)
        values.push_back(random() >> (random() % 64));
    for (uint64_t v : values) {
        char expected[32], got[32];
        snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
        char* end = put_unsigned(got, v);
        ASSERT_EQ(std::string(got, static_cast<size_t>(end - got)), expected);
    }
}

// The trace record's unpadded form, against printf's "%.2f": the extremes
// and floats of every magnitude from random bit patterns.
TEST(DecimalWriter, UnpaddedFixedAgreesWithPrintf)
{
    std::mt19937 random(7);
    std::vector<float> values = {0.0f,          -0.0f,   0.005f,   0.015f,      0.125f,
                                 2.675f,        99.995f, 100.0f,   16777215.0f, 16777216.0f,
                                 3.4028235e38f, -1e-45f, INFINITY, -INFINITY,   NAN};
    for (int i = 0; i < 200000; ++i) {
        // This engine yields 32 bits a call, one whole float pattern, so infinities and NaNs come
        // up here too.
        uint32_t bits = random();
        float v;
        memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    for (float v : values) {
        // The largest float has 39 digits before the point; with a sign, the point and two
        // decimals that is 43 characters.
        char expected[64], got[64];
        snprintf(expected, sizeof expected, "%.2f", static_cast<double>(v));
        // Width 0 means no padding.
        char* end = put_fixed2(got, v, 0);
        ASSERT_EQ(std::string(got, end), expected) << v;
    }
}
