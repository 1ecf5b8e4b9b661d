#include <gtest/gtest.h>

#include "../common/case_name.h"

#include "node_text.h"
#include "traced_load.h"

namespace {

PRINT_CASES_BY_NAME

constexpr uint64_t Ms = 1000000; // in ns

TracedReading sums(uint64_t busy, uint64_t total, uint64_t rested_ms)
{
    return {true, busy, total, true, rested_ms};
}

// From a start at 1000 ms of rest and no sums, one tick's reading 100 ms
// later: whether it gives new figures, and which. The events' unit is the
// driver's: nanoseconds, or 128 of them where simple_ondemand shifted the
// counts (50 ms: 390625).
struct TickCase {
    const char* name;
    TracedReading reading;
    bool fresh;
    uint32_t busy_time, idle_time;
};

// clang-format off
const TickCase kTickCases[] = {
    {"events_alone", sums(37500000, 100000000, 1000), true, 37500000, 62500000},
    // A tick spent resting is an idle one: no event, 100 ms more rest.
    {"rest_alone", sums(0, 0, 1100), true, 0, 100000000},
    // Events at 20 % over the 30 ms the GPU did not rest, then 70 ms of rest:
    // the rest is added at the events' rate, 390625 for 30 ms; 6 % in all.
    {"events_then_rest", sums(78125, 390625, 1070), true, 78125, 390625 - 78125 + 911458},
    {"events_then_rest_in_ns", sums(10000000, 50000000, 1070), true, 10000000, 40000000 + 116666666},
    // Rested the whole tick: the events came from before it.
    {"events_before_a_whole_rest", sums(78125, 390625, 1100), true, 0, 390625 + 390625 * 100},
    {"nothing_new", sums(0, 0, 1000), false, 0, 0},
    {"rest_unread", {true, 37500000, 100000000, false, 0}, true, 37500000, 62500000},
    {"histogram_unread", {false, 0, 0, true, 1100}, true, 0, 100000000},
    // More busy than total time: no figure, and the count starts from them.
    {"busy_past_total", sums(200, 100, 1000), false, 0, 0},
    {"rest_gone_back", sums(0, 0, 900), false, 0, 0},
    // Past 32 bits (a tick of 60 s): halved until the sum fits, the share kept.
    {"past_32_bits", sums(15000000000, 60000000000, 1000), true, 15000000000 >> 4, (60000000000 - 15000000000) >> 4},
};
// clang-format on

class TracedTick : public testing::TestWithParam<TickCase> {};

TEST_P(TracedTick, CountsEventsAndRest)
{
    const TickCase& c = GetParam();
    TracedLoad load;
    start_traced_load(&load, sums(0, 0, 1000), 50, 0);
    EXPECT_EQ(take_traced_reading(&load, c.reading, 100 * Ms), c.fresh);
    EXPECT_EQ(load.have_figures, c.fresh);
    if (c.fresh) {
        EXPECT_EQ(load.busy_time, c.busy_time);
        EXPECT_EQ(load.idle_time, c.idle_time);
        EXPECT_EQ(traced_figures_stand(load, 100 * Ms), true);
    }
}

INSTANTIATE_TEST_SUITE_P(Readings, TracedTick, testing::ValuesIn(kTickCases), CaseName());

// Figures that came at 100 ms: whether they still stand at a later tick
// that brought nothing new, by the polling interval.
struct LapseCase {
    const char* name;
    uint64_t polling_ms;
    uint64_t at_ms;
    bool stand;
};

// clang-format off
const LapseCase kLapseCases[] = {
    // A 200 ms interval and 100 ms ticks: every other tick has no event.
    {"between_two_events", 200, 300, true},
    {"one_interval_late", 200, 500, true},
    {"three_intervals_late", 200, 700, true},
    {"past_three_intervals", 200, 701, false},
    {"fast_polling_stopped", 50, 300, false},
    {"polling_interval_zero", 0, 101, false},
};
// clang-format on

class TracedLapse : public testing::TestWithParam<LapseCase> {};

TEST_P(TracedLapse, StandUntilTheEventIsOverdue)
{
    const LapseCase& c = GetParam();
    TracedLoad load;
    start_traced_load(&load, sums(0, 0, 1000), c.polling_ms, 0);
    ASSERT_TRUE(take_traced_reading(&load, sums(375, 1000, 1000), 100 * Ms));
    EXPECT_FALSE(take_traced_reading(&load, sums(375, 1000, 1000), c.at_ms * Ms));
    EXPECT_EQ(traced_figures_stand(load, c.at_ms * Ms), c.stand);
}

INSTANTIATE_TEST_SUITE_P(Intervals, TracedLapse, testing::ValuesIn(kLapseCases), CaseName());

TEST(TracedLoad, NoFigureBeforeTheFirstEvent)
{
    TracedLoad load;
    start_traced_load(&load, sums(0, 0, 1000), 50, 0);
    EXPECT_FALSE(take_traced_reading(&load, sums(0, 0, 1000), 10 * Ms));
    EXPECT_FALSE(traced_figures_stand(load, 10 * Ms));
}

// An instance taken over has counted since an earlier run: its sums at the
// start are the base, not the first tick's figures.
TEST(TracedLoad, CountsFromTheSumsAtTheStart)
{
    TracedLoad load;
    start_traced_load(&load, sums(900, 1000, 1000), 50, 0);
    ASSERT_TRUE(take_traced_reading(&load, sums(1000, 2000, 1000), 100 * Ms));
    EXPECT_EQ(load.busy_time, 100u);
    EXPECT_EQ(load.idle_time, 900u);
}

// The rest unread at the start: the first rest read is the base, and only
// the rest after it counts.
TEST(TracedLoad, RestCountsFromItsFirstReading)
{
    TracedLoad load;
    start_traced_load(&load, {true, 0, 0, false, 0}, 50, 0);
    EXPECT_FALSE(take_traced_reading(&load, sums(0, 0, 5000), 100 * Ms));
    ASSERT_TRUE(take_traced_reading(&load, sums(0, 0, 5100), 200 * Ms));
    EXPECT_EQ(load.idle_time, 100000000u);
}

// runtime_suspended_time and polling_interval as sysfs prints them.
struct CountCase {
    const char* name;
    const char* text;
    bool matched;
    uint64_t value;
};

const CountCase kCountCases[] = {
    {"milliseconds", "4180\n", true, 4180},
    {"zero", "0\n", true, 0},
    {"no_newline", "50", true, 50},
    {"past_32_bits", "5000000000\n", true, 5000000000},
    {"largest", "18446744073709551615\n", true, 18446744073709551615u},
    {"past_64_bits", "18446744073709551616\n", false, 7},
    {"empty", "", false, 7},
    {"blank_first", " 12\n", false, 7},
    {"word", "unsupported\n", false, 7},
};

class CountText : public testing::TestWithParam<CountCase> {};

TEST_P(CountText, MatchesADecimalCount)
{
    const CountCase& c = GetParam();
    uint64_t value = 7;
    EXPECT_EQ(match_count(c.text, &value), c.matched);
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Nodes, CountText, testing::ValuesIn(kCountCases), CaseName());

} // namespace
