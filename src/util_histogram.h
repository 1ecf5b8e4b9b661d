// A run's utilisation figures in constant memory: a histogram at 0.01 % resolution. Pure functions.
#pragma once

#include <cstdint>

// One bin per hundredth of a percent from 0.00 to 100.00 %. A value past
// 100 % (Norm Util, when the GPU runs above the reference frequency) goes to
// one bin beyond, whose percentile is the largest value seen.
inline constexpr uint32_t UtilBins = 10001;

struct UtilHistogram {
    uint32_t bins[UtilBins];
    uint32_t above; // values past 100 %
    uint64_t count;
    double sum;
    float max;
};

// Counts one value, in percent. A value that is not a number counts as 0.
void add_util(UtilHistogram* histogram, float percent);
// The mean of the values counted; 0 when none was.
double util_mean(const UtilHistogram& histogram);
// The nearest-rank percentile `p` (1 to 100) in percent, to the bin's
// hundredth: the smallest bin holding at least p % of the values. 0 when no
// value was counted.
double util_percentile(const UtilHistogram& histogram, uint32_t p);
