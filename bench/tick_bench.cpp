// A tick's user-space work: matching the three node texts, the row
// arithmetic and the row text; beside it the same work done with the C
// library's sscanf and snprintf, for scale.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "node_text.h"
#include "row.h"

namespace {

// Busy and idle sum to 1000, so this sample is 37.5 % busy.
const char UtilText[] = "busy_time: 375 idle_time: 625\n";
const char ClkText[] = "800000000\n";
// The matcher fills four masks in this order, so index 2 is the cores in use (0xf, four bits set)
// and index 3 the available ones (0x3ff, ten bits).
const char CoreText[] = "Current debug core mask : 0x0\nCurrent desired core mask : 0x3ff\n"
                        "Current in use core mask : 0xf\nAvailable core mask : 0x3ff\n";

void BM_TickWork(benchmark::State& state)
{
    uint32_t busy = 0, idle = 0, freq = 0, masks[4] = {};
    char line[RowCapacity];
    for (auto _ : state) {
        match_util(UtilText, &busy, &idle);
        match_freq(ClkText, &freq);
        match_core_masks(CoreText, masks);
        Row row = compute_row({busy, idle, freq, masks[2], masks[3]}, 800000000);
        // The returned length and the buffer are both handed to DoNotOptimize: a result nobody
        // reads could let the compiler drop the work being timed.
        benchmark::DoNotOptimize(format_row(row, line));
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_TickWork);

// Takes the same texts and calls the same compute_row as BM_TickWork, so the two timings differ
// only by the matching and the formatting.
void BM_TickWorkWithLibc(benchmark::State& state)
{
    unsigned busy = 0, idle = 0, freq = 0, masks[4] = {};
    char line[RowCapacity];
    for (auto _ : state) {
        sscanf(UtilText, UtilPattern, &busy, &idle);
        sscanf(ClkText, FreqPattern, &freq);
        sscanf(CoreText, CorePattern, &masks[0], &masks[1], &masks[2], &masks[3]);
        Row row = compute_row({busy, idle, freq, masks[2], masks[3]}, 800000000);
        benchmark::DoNotOptimize(snprintf(line, sizeof line,
                                          "\r%11.2f%% | %8.2f%% | %6d MHz | %5d | %8d | 0x%x   ",
                                          double(row.instant_util), double(row.norm_util), row.shown_freq,
                                          int(row.cores), int(row.max_cores), row.core_mask));
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_TickWorkWithLibc);

// The longest of the three texts on its own, to show its part of BM_TickWork.
void BM_MatchCoreMasks(benchmark::State& state)
{
    uint32_t masks[4] = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(match_core_masks(CoreText, masks));
}
BENCHMARK(BM_MatchCoreMasks);

void BM_FormatRow(benchmark::State& state)
{
    // Computed once before the loop, so only the formatting is timed. The clock here is half the
    // 800 MHz maximum.
    Row row = compute_row({375, 625, 400000000, 0xf, 0x3ff}, 800000000);
    char line[RowCapacity];
    for (auto _ : state) {
        benchmark::DoNotOptimize(format_row(row, line));
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_FormatRow);

} // namespace

BENCHMARK_MAIN();
