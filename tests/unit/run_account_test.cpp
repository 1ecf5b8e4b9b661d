#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "run_account.h"

namespace {

PRINT_CASES_BY_NAME

constexpr uint64_t Ms = 1000000;
constexpr uint32_t Mhz = 1000000;
constexpr uint32_t RefMaxHz = 400 * Mhz;

Sample at(uint32_t mhz, uint32_t busy = 1, uint32_t idle = 3)
{
    return {busy, idle, mhz * Mhz, 0xf, 0xff, ReadAll, 0};
}

// A table of 100, 200, 300 and 400 MHz as the kernel counts it.
TransStat table(std::vector<uint64_t> ms, std::vector<uint64_t> into = {0, 0, 0, 0}, uint64_t top_mhz = 400)
{
    TransStat t{};
    t.states = 4;
    t.marked = -1;
    for (uint32_t i = 0; i < 4; ++i) {
        t.freq_hz[i] = (i + 1) * 100 * uint64_t{Mhz};
        t.time_ms[i] = ms[i];
        t.transitions_to[i] = into[i];
        t.total_transitions += into[i];
    }
    t.freq_hz[3] = top_mhz * uint64_t{Mhz};
    return t;
}

// 40 KB of histograms each: kept off the stack.
std::unique_ptr<RunAccount> started_on(const TransStat& start, uint64_t now = 0)
{
    auto a = std::make_unique<RunAccount>();
    uint64_t hz[MaxFreqStates];
    uint32_t count = 0;
    list_table_frequencies(start, hz, &count);
    start_account(a.get(), hz, count);
    note_trans_stat(a.get(), TransStatUsed, start, now);
    return a;
}

void tick(RunAccount* a, uint32_t mhz, uint64_t now, uint32_t skipped = 0)
{
    Sample s = at(mhz);
    count_tick(a, {0, 0, now, s, compute_row(s, RefMaxHz), skipped});
}

uint64_t counter_ms(const RunAccount& a, uint32_t mhz)
{
    for (uint32_t i = 0; i < a.states; ++i)
        if (a.state[i].hz == mhz * uint64_t{Mhz})
            return a.state[i].counter_ns / Ms;
    return UINT64_MAX;
}

// ---- trans_stat folded into counts that only grow ----

struct Reading {
    uint64_t at_ms; // when it is read; a sample at 200 MHz just before
    TransStatFallback status;
    TransStat now;
    TransStatFallback kernel;     // the account's word on the kernel after it
    uint64_t ms100, ms200, ms400; // the counters after it
    uint64_t transitions;
};

struct FoldCase {
    const char* name;
    std::vector<Reading> readings; // after a start at 0 on table({1000, 500, 0, 0}, {1, 2, 0, 0})
};

const FoldCase kFoldCases[] = {
    {"grows",
     {{1000, TransStatUsed, table({1500, 1000, 0, 0}, {2, 3, 0, 0}), TransStatUsed, 500, 500, 0, 2},
      {2000, TransStatUsed, table({1600, 1900, 0, 0}, {3, 3, 0, 0}), TransStatUsed, 600, 1400, 0, 3}}},
    // Counters that start again from 0 went back: what was counted stays,
    // the new counts are added, and the time before the reset goes to the
    // frequency last sampled.
    {"reset_keeps_counting",
     {{1000, TransStatUsed, table({1500, 1000, 0, 0}, {2, 3, 0, 0}), TransStatUsed, 500, 500, 0, 2},
      {2000, TransStatUsed, table({100, 50, 0, 0}, {0, 1, 0, 0}), TransStatUsed, 600, 1400, 0, 3}}},
    // The second reset is held against the reading before it, not the start.
    {"second_reset_seen",
     {{1000, TransStatUsed, table({1500, 1000, 0, 0}, {2, 3, 0, 0}), TransStatUsed, 500, 500, 0, 2},
      {2000, TransStatUsed, table({100, 50, 0, 0}, {0, 1, 0, 0}), TransStatUsed, 600, 1400, 0, 3},
      {3000, TransStatUsed, table({700, 450, 0, 0}, {1, 1, 0, 0}), TransStatUsed, 1200, 1800, 0, 4},
      {4000, TransStatUsed, table({10, 20, 0, 0}, {0, 0, 0, 0}), TransStatUsed, 1210, 2790, 0, 4}}},
    // Refused: the counters go on from the samples, at 200 MHz.
    {"other_frequency_list",
     {{1000, TransStatUsed, table({1500, 1000, 0, 0}, {2, 3, 0, 0}), TransStatUsed, 500, 500, 0, 2},
      {2000, TransStatUsed, table({1, 1, 0, 0}, {0, 0, 0, 0}, 500), TransStatTableChanged, 500, 1500, 0, 2}}},
    {"longer_than_between_the_reads",
     {{1000, TransStatUsed, table({1000, 500, 0, 18446744073709}), TransStatLonger, 0, 1000, 0, 0}}},
    {"shorter_than_between_the_reads",
     {{1000, TransStatUsed, table({1000, 800, 0, 0}, {1, 2, 0, 0}), TransStatShorter, 0, 1000, 0, 0}}},
    // A read stamped late on a busy machine is no fault of the kernel's.
    {"read_stamped_early",
     {{1000, TransStatUsed, table({1000, 1400, 0, 0}, {1, 2, 0, 0}), TransStatUsed, 0, 1000, 0, 0}}},
    {"read_failed",
     {{1000, TransStatUsed, table({1500, 1000, 0, 0}, {2, 3, 0, 0}), TransStatUsed, 500, 500, 0, 2},
      {2000, TransStatReadFailed, {}, TransStatReadFailed, 500, 1500, 0, 2}}},
};

class Folding : public testing::TestWithParam<FoldCase> {};

TEST_P(Folding, CountersNeverGoBack)
{
    auto a = started_on(table({1000, 500, 0, 0}, {1, 2, 0, 0}));
    tick(a.get(), 200, 0);
    for (const Reading& r : GetParam().readings) {
        tick(a.get(), 200, r.at_ms * Ms);
        note_trans_stat(a.get(), r.status, r.now, r.at_ms * Ms);
        EXPECT_EQ(a->kernel, r.kernel) << r.at_ms;
        EXPECT_EQ(counter_ms(*a, 100), r.ms100) << r.at_ms;
        EXPECT_EQ(counter_ms(*a, 200), r.ms200) << r.at_ms;
        EXPECT_EQ(counter_ms(*a, 400), r.ms400) << r.at_ms;
        EXPECT_EQ(a->counter_transitions, r.transitions) << r.at_ms;
    }
}

INSTANTIATE_TEST_SUITE_P(Account, Folding, testing::ValuesIn(kFoldCases), CaseName());

// ---- The kernel's figures against the whole run, as the summary takes them ----

struct CoverCase {
    const char* name;
    TransStat end; // read at 3.9 s, after a start at 0 on table({0, 0, 0, 0})
    bool covers;
    TransStatFallback why;
};

const CoverCase kCoverCases[] = {
    {"whole_run", table({0, 3900, 0, 0}), true, TransStatUsed},
    // A reset 1 s in that left every counter above its start.
    {"reset_no_counter_shows", table({0, 2898, 0, 0}), false, TransStatShorter},
    {"huge_times", table({18446744073709548, 0, 0, 0}), false, TransStatLonger},
};

class Coverage : public testing::TestWithParam<CoverCase> {};

TEST_P(Coverage, HeldAgainstTheRunsLength)
{
    auto a = started_on(table({0, 0, 0, 0}));
    for (uint64_t t = 0; t <= 3800; t += 100)
        tick(a.get(), 200, t * Ms);
    note_trans_stat(a.get(), TransStatUsed, GetParam().end, 3900 * Ms);
    stop_account(a.get(), 3900 * Ms);
    TransStatFallback why;
    EXPECT_EQ(kernel_covers_run(*a, &why), GetParam().covers);
    EXPECT_EQ(why, GetParam().why);
    // The samples' own count holds the run either way.
    EXPECT_EQ(a->state[1].sampled_ns, 3900 * Ms);
}

INSTANTIATE_TEST_SUITE_P(Account, Coverage, testing::ValuesIn(kCoverCases), CaseName());

// A reset whose lost time is past the slack: the counters are filled, but
// the summary does not call the kernel's figures the run's.
TEST(Coverage, ResetThatHidTimeIsNotTheRuns)
{
    auto a = started_on(table({1000, 1000, 0, 0}));
    tick(a.get(), 200, 0);
    tick(a.get(), 200, 2000 * Ms);
    note_trans_stat(a.get(), TransStatUsed, table({0, 900, 0, 0}), 2000 * Ms);
    stop_account(a.get(), 2000 * Ms);
    EXPECT_EQ(counter_ms(*a, 200), 2000u);
    TransStatFallback why;
    EXPECT_FALSE(kernel_covers_run(*a, &why));
    EXPECT_EQ(why, TransStatTableChanged);
}

// ---- The property: whatever trans_stat does, no counter goes back ----

// A kernel that counts each state's time, with resets at any moment, and
// now and then a reading that is no honest table at all.
struct FakeKernel {
    uint64_t ns[4] = {};
    uint64_t into[4] = {};
    uint32_t state = 0;

    void run(uint64_t ns_at_state)
    {
        ns[state] += ns_at_state;
    }
    void move_to(uint32_t s)
    {
        if (s != state)
            ++into[s];
        state = s;
    }
    void reset()
    {
        for (int i = 0; i < 4; ++i)
            ns[i] = into[i] = 0;
    }
    TransStat read() const
    {
        std::vector<uint64_t> ms, in;
        for (int i = 0; i < 4; ++i) {
            ms.push_back(ns[i] / Ms);
            in.push_back(into[i]);
        }
        return table(ms, in);
    }
};

TEST(Property, CountersNeverGoBackAndAddUpToTheRun)
{
    constexpr uint64_t Period = 100 * Ms;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed);
        auto chance = [&random](double p) {
            return std::uniform_real_distribution<double>(0, 1)(random) < p;
        };
        FakeKernel kernel;
        for (uint64_t& ns : kernel.ns)
            ns = random() % (1000000 * Ms);
        uint64_t start = random() % (1000 * Ms);
        auto a = started_on(kernel.read(), start);
        std::vector<uint64_t> before(4, 0);
        uint64_t transitions = 0, now = start;
        for (int n = 0; n < 300; ++n) {
            if (n != 0) {
                // An interval with a change of frequency and maybe a reset,
                // each at a random moment of it.
                uint64_t length = Period + random() % (Period / 2);
                uint64_t change = random() % length, reset = random() % length;
                bool resets = chance(0.15);
                uint64_t t = 0;
                for (uint64_t moment : {std::min(change, reset), std::max(change, reset)}) {
                    kernel.run(moment - t);
                    t = moment;
                    if (moment == change && chance(0.5))
                        kernel.move_to(static_cast<uint32_t>(random() % 4));
                    if (moment == reset && resets)
                        kernel.reset();
                }
                kernel.run(length - t);
                now += length;
            }
            tick(a.get(), (kernel.state + 1) * 100, now);
            TransStat reading = kernel.read();
            TransStatFallback status = TransStatUsed;
            if (chance(0.02)) {
                for (uint32_t i = 0; i < 4; ++i) {
                    reading.time_ms[i] = random() % (chance(0.5) ? 200 : UINT64_MAX / 2);
                    reading.transitions_to[i] = random() % 10;
                }
            } else if (chance(0.01)) {
                status = TransStatReadFailed;
            }
            note_trans_stat(a.get(), status, reading, now);
            for (uint32_t i = 0; i < 4; ++i) {
                EXPECT_GE(a->state[i].counter_ns, before[i]) << "tick " << n << ", state " << i;
                before[i] = a->state[i].counter_ns;
            }
            EXPECT_GE(a->counter_transitions, transitions);
            transitions = a->counter_transitions;
            uint64_t sum = 0;
            for (uint32_t i = 0; i < a->states; ++i)
                sum += a->state[i].counter_ns;
            ASSERT_NEAR(static_cast<double>(sum), static_cast<double>(now - start),
                        static_cast<double>(Period))
                << "tick " << n;
        }
    }
}

// ---- The samples' own figures ----

TEST(Samples, IntervalsBusyShareAndTheSchedulesSkips)
{
    auto a = std::make_unique<RunAccount>();
    uint64_t list[] = {100 * uint64_t{Mhz}, 200 * uint64_t{Mhz}, 400 * uint64_t{Mhz}};
    start_account(a.get(), list, 3);
    a->busy_counted = true;
    note_trans_stat(a.get(), TransStatAbsent, {}, 0);
    // 1 busy to 3 idle (25 %) at 200 MHz, then at 400 MHz, 0.5 s apart.
    tick(a.get(), 200, 1000 * Ms);
    tick(a.get(), 200, 1500 * Ms, 2);
    tick(a.get(), 400, 2000 * Ms, 1);
    stop_account(a.get(), 2300 * Ms);
    EXPECT_EQ(a->samples, 3u);
    EXPECT_EQ(a->slots_skipped, 3u);
    EXPECT_EQ(sampled_ns(*a), 1000 * Ms);
    EXPECT_DOUBLE_EQ(a->busy_pct_ns, 25.0 * 1000 * Ms);
    EXPECT_EQ(a->state[1].sampled_ns, 1000 * Ms);
    EXPECT_EQ(a->state[2].sampled_ns, 300 * Ms);
    EXPECT_EQ(a->state[2].sampled_entries, 1u);
    EXPECT_EQ(a->sample_transitions, 1u);
    // Without the kernel's table the counters are the samples'.
    EXPECT_EQ(a->state[1].counter_ns, 1000 * Ms);
    EXPECT_EQ(a->state[2].counter_ns, 300 * Ms);
    EXPECT_EQ(a->counter_transitions, 1u);
}

// ---- The time the upper limit was below the top, by cause ----

struct CapStep {
    uint64_t at_ms;
    bool read;
    uint32_t max_mhz;
    CapCause cause;
};

struct CapCase {
    const char* name;
    std::vector<CapStep> checks; // samples at 0 and every check; the run stops at 4 s
    uint64_t unknown_ms, other_ms;
    CapCause main;
    bool read;
};

const CapCase kCapCases[] = {
    {"never_capped", {{0, true, 400, CapUnknown}, {1000, true, 400, CapUnknown}}, 0, 0, CapUnknown, true},
    {"capped_from_a_check_to_the_end",
     {{0, true, 400, CapUnknown}, {1000, true, 300, CapUnknown}, {2000, true, 300, CapUnknown}},
     3000,
     0,
     CapUnknown,
     true},
    {"another_requests_cap",
     {{0, true, 300, CapAnotherRequest}, {3000, true, 400, CapAnotherRequest}},
     0,
     3000,
     CapAnotherRequest,
     true},
    // A check that could not read the limit ends the interval.
    {"unread_check", {{0, true, 300, CapUnknown}, {1000, false, 0, CapUnknown}}, 1000, 0, CapUnknown, true},
    {"never_read", {{0, false, 0, CapUnknown}}, 0, 0, CapUnknown, false},
    {"mostly_another_request",
     {{0, true, 300, CapUnknown}, {1000, true, 300, CapAnotherRequest}},
     1000,
     3000,
     CapAnotherRequest,
     true},
};

class CapTime : public testing::TestWithParam<CapCase> {};

TEST_P(CapTime, ByCause)
{
    auto a = started_on(table({0, 0, 0, 0}));
    for (const CapStep& c : GetParam().checks) {
        tick(a.get(), 200, c.at_ms * Ms);
        note_limits(a.get(), c.at_ms * Ms, true, 100 * Mhz, c.read, c.max_mhz * Mhz, c.cause);
    }
    stop_account(a.get(), 4000 * Ms);
    EXPECT_EQ(a->capped_ns[CapUnknown], GetParam().unknown_ms * Ms);
    EXPECT_EQ(a->capped_ns[CapAnotherRequest], GetParam().other_ms * Ms);
    EXPECT_EQ(main_cap_cause(*a), GetParam().main);
    EXPECT_EQ(a->max_limit_read, GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Account, CapTime, testing::ValuesIn(kCapCases), CaseName());

} // namespace
