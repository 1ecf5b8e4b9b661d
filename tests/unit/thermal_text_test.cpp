// The thermal and energy-model texts, and the arithmetic on them.
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <cstdio>
#include <string>

#include "thermal_text.h"

namespace {

PRINT_CASES_BY_NAME

struct TypeCase {
    const char* name;
    const char* text;
    bool cooling_of_gpu; // names_devfreq_cooling(text, "fb000000.gpu")
    bool numbered;
    bool gpu_zone;
};

// A name may end in one newline or none, and everything before it must match to the last
// character: "devfreq-fb000000.gpu0" starts with the wanted name and is still refused, as are a
// name cut short and a second newline. After "thermal-devfreq-" at least one digit is needed and
// nothing but digits may follow, while a GPU zone may leave its number out.
const TypeCase kTypeCases[] = {
    {"cooling_with_newline", "devfreq-fb000000.gpu\n", true, false, false},
    {"cooling_without_newline", "devfreq-fb000000.gpu", true, false, false},
    {"cooling_of_another_device", "devfreq-fde60000.gpu\n", false, false, false},
    {"cooling_name_prefix_only", "devfreq-fb000000.gpu0\n", false, false, false},
    {"cooling_name_cut_short", "devfreq-fb000000.gp\n", false, false, false},
    {"cooling_two_newlines", "devfreq-fb000000.gpu\n\n", false, false, false},
    {"numbered_old_kernel", "thermal-devfreq-0\n", false, true, false},
    {"numbered_two_digits", "thermal-devfreq-12", false, true, false},
    {"numbered_without_number", "thermal-devfreq-\n", false, false, false},
    {"numbered_with_suffix", "thermal-devfreq-1a\n", false, false, false},
    {"cpufreq_cooling", "cpufreq-cpu0\n", false, false, false},
    {"zone_gpu", "gpu-thermal\n", false, false, true},
    {"zone_gpu0", "gpu0-thermal\n", false, false, true},
    {"zone_gpu12", "gpu12-thermal", false, false, true},
    {"zone_soc", "soc-thermal\n", false, false, false},
    {"zone_gpu_with_suffix", "gpu-thermal-2\n", false, false, false},
    {"zone_npu", "npu-thermal\n", false, false, false},
    {"zone_gpux", "gpux-thermal\n", false, false, false},
    {"empty", "", false, false, false},
};

class TypeTest : public testing::TestWithParam<TypeCase> {};

// Each text goes through all three checks, so a row that is true in one column also shows that the
// other two refuse it.
TEST_P(TypeTest, TellsWhatItIs)
{
    const TypeCase& c = GetParam();
    EXPECT_EQ(names_devfreq_cooling(c.text, "fb000000.gpu"), c.cooling_of_gpu);
    EXPECT_EQ(is_numbered_devfreq_cooling(c.text), c.numbered);
    EXPECT_EQ(is_gpu_zone_type(c.text), c.gpu_zone);
}

INSTANTIATE_TEST_SUITE_P(Thermal, TypeTest, testing::ValuesIn(kTypeCases), CaseName());

TEST(Thermal, EmptyDeviceNameNamesNoCoolingDevice)
{
    // The prefix followed by an empty name is exactly "devfreq-", so a plain comparison would call
    // this a match.
    EXPECT_FALSE(names_devfreq_cooling("devfreq-\n", ""));
}

TEST(Thermal, PassiveTrips)
{
    EXPECT_TRUE(is_passive_trip("passive\n"));
    EXPECT_TRUE(is_passive_trip("passive"));
    // The match is on the whole word: "passive2" begins with the right one and must still fail.
    for (const char* type : {"critical\n", "hot\n", "active\n", "passive2\n", ""})
        EXPECT_FALSE(is_passive_trip(type)) << type;
}

struct TempCase {
    const char* name;
    const char* text;
    bool matched;
    // In unmatched rows this and the shown text are fillers, since the test returns before
    // comparing them.
    int32_t millidegrees;
    const char* shown; // format_temp_c of it
};

// Halves of a tenth round away from zero: 45050 gives 45.1 and -5250 gives -5.3. A small negative
// value must lose its sign once it rounds to nothing, so -40 shows as 0.0 and not -0.0. The
// largest 32-bit value is accepted, and one more is refused instead of wrapping.
const TempCase kTempCases[] = {
    {"ordinary", "45123\n", true, 45123, "45.1"},
    {"rounds_up", "45150\n", true, 45150, "45.2"},
    {"half_a_tenth_rounds_up", "45050\n", true, 45050, "45.1"},
    {"rounds_to_next_degree", "45960", true, 45960, "46.0"},
    {"zero", "0\n", true, 0, "0.0"},
    {"below_zero", "-5250\n", true, -5250, "-5.3"},
    {"small_negative_is_zero", "-40\n", true, -40, "0.0"},
    {"trip_of_85", "85000\n", true, 85000, "85.0"},
    {"int32_max", "2147483647\n", true, 2147483647, "2147483.6"},
    {"past_int32", "2147483648\n", false, 0, ""},
    {"empty", "", false, 0, ""},
    {"sign_alone", "-\n", false, 0, ""},
    {"word", "disabled\n", false, 0, ""},
    {"trailing_blank", "45000 \n", false, 0, ""},
};

class TempTest : public testing::TestWithParam<TempCase> {};

TEST_P(TempTest, MatchesAndShowsOneDecimal)
{
    const TempCase& c = GetParam();
    int32_t mdeg = 0;
    // This has to stop the test on a mismatch, because the figures below mean something only if
    // the text was matched as expected.
    ASSERT_EQ(match_millidegrees(c.text, &mdeg), c.matched);
    if (!c.matched)
        return;
    EXPECT_EQ(mdeg, c.millidegrees);
    char out[TempTextCapacity];
    // The string is built from the returned length, so that length is tested together with the
    // characters.
    EXPECT_EQ(std::string(out, format_temp_c(mdeg, out)), c.shown);
    // The metrics and the summary print the number: the same figure.
    char printed[32];
    // The value must already be rounded to a tenth, so that printf has no half left to decide:
    // 45.05 has no exact binary form and could print as either neighbour. It must not be a
    // negative zero either, which would print as "-0.0".
    snprintf(printed, sizeof printed, "%.1f", rounded_temp_c(mdeg));
    EXPECT_STREQ(printed, c.shown);
}

INSTANTIATE_TEST_SUITE_P(Thermal, TempTest, testing::ValuesIn(kTempCases), CaseName());

TEST(Thermal, WidestTemperatureFits)
{
    char out[TempTextCapacity];
    // The lowest value has no positive counterpart in 32 bits, so dropping its sign by negating an
    // int32_t would overflow. Its text takes ten characters, the sign and the point included.
    EXPECT_EQ(std::string(out, format_temp_c(INT32_MIN, out)), "-2147483.6");
}

TEST(Thermal, CoolingStates)
{
    // Starting from 99 shows that a matched "0" is really written, which a start of zero would
    // hide.
    uint32_t state = 99;
    EXPECT_TRUE(match_state("0\n", &state));
    EXPECT_EQ(state, 0u);
    EXPECT_TRUE(match_state("3\n", &state));
    EXPECT_EQ(state, 3u);
    // The last text is 2 to the power 32, one more than a uint32_t holds; cutting it to 32 bits
    // would pass it off as state 0.
    for (const char* text : {"", "-1\n", "x\n", "4294967296\n"})
        EXPECT_FALSE(match_state(text, &state)) << text;
}

// Builds a model from pairs of kHz and microwatts, added in the order given, so sorting is left to
// add_power_state. Its result is ignored here: a pair it refuses would be missing from the model
// without a failure at this point.
EnergyModel model_of(std::initializer_list<std::pair<uint64_t, uint64_t>> states)
{
    EnergyModel model = {};
    for (auto [khz, uw] : states)
        add_power_state(&model, khz, uw);
    return model;
}

struct PowerCase {
    const char* name;
    // The lookup is in hertz while the model's states are in kHz, so a frequency is divided by
    // 1000 before it is compared.
    uint64_t hz;
    uint64_t microwatts;
};

// States listed out of order, as a directory listing gives them.
const PowerCase kPowerCases[] = {
    {"own_state", 400000000, 900000},
    {"bottom", 200000000, 400000},
    {"top", 800000000, 3000000},
    {"between_rounds_up", 500000000, 1600000},
    {"below_bottom", 100000000, 400000},
    {"above_top", 900000000, 3000000},
    // The model's states are whole kHz, cut short: an operating point of
    // 400000999 Hz is the 400000 kHz state, as on boards whose operating
    // points are not whole kHz.
    {"within_the_khz_of_a_state", 400000999, 900000},
    {"a_khz_above_a_state", 400001000, 1600000},
};

class PowerTest : public testing::TestWithParam<PowerCase> {};

TEST_P(PowerTest, PowerAtAFrequency)
{
    const PowerCase& c = GetParam();
    EnergyModel model = model_of({{600000, 1600000}, {200000, 400000}, {800000, 3000000}, {400000, 900000}});
    // A frequency between two states takes the power of the higher one, with no interpolation:
    // 500000000 Hz is 500000 kHz, and the next state up is 600000 kHz at 1600000 microwatts.
    // 400001000 Hz becomes 400001 kHz, already past the 400000 state, and takes the same figure.
    // Outside the listed range the nearest end state is used.
    EXPECT_EQ(power_at(model, c.hz), c.microwatts);
}

INSTANTIATE_TEST_SUITE_P(Thermal, PowerTest, testing::ValuesIn(kPowerCases), CaseName());

TEST(Thermal, ModelKeepsItsOrderAndItsRoom)
{
    EnergyModel model = model_of({{600000, 3}, {200000, 1}, {400000, 2}});
    ASSERT_EQ(model.states, 3u);
    // The state added second has the lowest frequency and must come first, with its power moved
    // along with it; power_at relies on this pairing of the two arrays.
    EXPECT_EQ(model.khz[0], 200000u);
    EXPECT_EQ(model.microwatts[2], 3u);
    EXPECT_FALSE(add_power_state(&model, 400000, 7)); // a repeated frequency
    // The refused repeat must leave the first power of 2 in place, not overwrite it with 7.
    EXPECT_EQ(model.microwatts[1], 2u);
    // The frequencies rise and do not repeat, so each one must be accepted until the model is
    // full; the loop ends on the model's own count.
    for (uint64_t k = 1; model.states < MaxPowerStates; ++k)
        ASSERT_TRUE(add_power_state(&model, 1000000 + k, k));
    // 5 kHz is not in the model yet, so lack of room is the one reason left to refuse it.
    EXPECT_FALSE(add_power_state(&model, 5, 5));
    // A model without states has no end state to fall back on and must give zero power.
    EXPECT_EQ(power_at(EnergyModel{}, 400000000), 0u);
}

TEST(Thermal, EnergyIsPowerTimesBusyShareTimesInterval)
{
    // 2 W for half a second, 75 % busy.
    EXPECT_DOUBLE_EQ(interval_joules(500000000, 2000000, 75.0), 0.75);
    // With no busy share the interval costs nothing: the estimate leaves out what an idle GPU
    // draws.
    EXPECT_DOUBLE_EQ(interval_joules(500000000, 2000000, 0.0), 0.0);
    ThermalTally tally = {};
    // Both the joules and the nanoseconds they cover add up, here to 1 J over 2 s. The two shares
    // are exact in binary, so the sum is too.
    tally_energy(&tally, 500000000, 0.75);
    tally_energy(&tally, 1500000000, 0.25);
    EXPECT_DOUBLE_EQ(tally.energy_j, 1.0);
    EXPECT_EQ(tally.energy_ns, 2000000000u);
}

TEST(Thermal, TemperatureMeanAndMax)
{
    ThermalTally tally = {};
    // Nothing has been read yet, so the mean must be zero instead of a division by a count of
    // zero.
    EXPECT_EQ(mean_temp_c(tally), 0.0);
    tally_temp(&tally, -3000);
    // The first reading becomes the maximum even below zero; compared with the zeroed field, -3000
    // would lose to a temperature that was never read.
    EXPECT_EQ(tally.temp_max_mc, -3000);
    tally_temp(&tally, 45000);
    tally_temp(&tally, 40000);
    EXPECT_EQ(tally.temp_max_mc, 45000);
    // No time was tallied here, so the mean falls back to the plain average of the reads: (-3 + 45
    // + 40) / 3.
    EXPECT_DOUBLE_EQ(mean_temp_c(tally), 82.0 / 3);
}

// Reads come every second at the top and every other second under a cap:
// ten seconds at each temperature weigh the same whatever the reads.
TEST(Thermal, TemperatureMeanWeighsTimeNotReads)
{
    ThermalTally tally = {};
    for (int i = 0; i < 10; ++i)
        tally_temp(&tally, 45000);
    for (int i = 0; i < 5; ++i)
        tally_temp(&tally, 88000);
    // These are ten seconds at each temperature, so the mean is (45 + 88) / 2 = 66.5. Averaging
    // the fifteen reads would give (450 + 440) / 15, about 59.3. The maximum still comes from the
    // reads.
    tally_temp_time(&tally, 45000, 10000000000);
    tally_temp_time(&tally, 88000, 10000000000);
    EXPECT_DOUBLE_EQ(mean_temp_c(tally), 66.5);
    EXPECT_EQ(tally.temp_max_mc, 88000);
}

struct PlanCase {
    const char* name;
    ThermalPlan plan;
    ThermalRead read;
    bool idle;
};

// Rows whose limit equals this have no cap in force. A zero in its place stands for a device
// without a known top.
constexpr uint64_t Top = 800000000;

// With a zone and a cooling device both present, the reads share the checks. At the top the state
// needs no read, so the temperature is read. A cap that has just come or moved, as from 600 to 400
// MHz, asks for the state at once; a cap that holds makes the two reads take turns. Without a
// known limit they take turns from the start, the state first.
const PlanCase kPlanCases[] = {
    {"nothing_found", {false, false, true, 800000000, Top, false, false, 0}, ThermalReadNone, false},
    {"zone_alone", {true, false, false, 0, Top, false, false, 0}, ThermalReadTemp, false},
    {"cooling_alone_at_top", {false, true, true, 800000000, Top, false, false, 0}, ThermalReadNone, true},
    {"cooling_alone_capped",
     {false, true, true, 600000000, Top, true, true, 600000000},
     ThermalReadState,
     false},
    {"cooling_alone_no_account", {false, true, false, 0, Top, true, true, 0}, ThermalReadState, false},
    {"both_at_top", {true, true, true, 800000000, Top, true, false, 600000000}, ThermalReadTemp, true},
    {"both_cap_just_came", {true, true, true, 600000000, Top, false, false, 0}, ThermalReadState, false},
    {"both_cap_moved_after_a_state_read",
     {true, true, true, 400000000, Top, true, true, 600000000},
     ThermalReadState,
     false},
    {"both_cap_held_after_a_state_read",
     {true, true, true, 600000000, Top, true, true, 600000000},
     ThermalReadTemp,
     false},
    {"both_cap_held_after_a_temp_read",
     {true, true, true, 600000000, Top, true, false, 600000000},
     ThermalReadState,
     false},
    {"both_no_account_first", {true, true, false, 0, Top, false, false, 0}, ThermalReadState, false},
    {"both_no_account_in_turn", {true, true, false, 0, Top, true, true, 0}, ThermalReadTemp, false},
    {"both_no_account_turn_back", {true, true, false, 0, Top, true, false, 0}, ThermalReadState, false},
    // No frequency list, so no top: a limit read says nothing of the state.
    {"cooling_alone_without_a_top",
     {false, true, true, 600000000, 0, false, false, 0},
     ThermalReadState,
     false},
    {"both_without_a_top", {true, true, true, 600000000, 0, false, false, 0}, ThermalReadState, false},
};

class PlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, OneReadAtMostEachCheck)
{
    const PlanCase& c = GetParam();
    EXPECT_EQ(choose_thermal_read(c.plan), c.read);
    // Idle needs a cooling device, a known limit and a known top that the limit reaches. In the
    // rows without a top, 600000000 is above zero, so comparing the two numbers alone would
    // wrongly give idle.
    EXPECT_EQ(state_is_idle(c.plan), c.idle);
}

INSTANTIATE_TEST_SUITE_P(Thermal, PlanTest, testing::ValuesIn(kPlanCases), CaseName());

TEST(Thermal, FoundLine)
{
    char out[256];
    format_thermal_found("gpu-thermal", "devfreq-fb000000.gpu", 4, out, sizeof out);
    EXPECT_STREQ(out,
                 "thermal: zone gpu-thermal, cooling device devfreq-fb000000.gpu, energy model 4 states");
    // Empty names and a count of zero turn into "no ..." wording, so the line names all three
    // parts whatever was found.
    format_thermal_found("", "", 0, out, sizeof out);
    EXPECT_STREQ(out, "thermal: no zone, no cooling device, no energy model");
}

} // namespace
