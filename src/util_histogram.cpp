#include "util_histogram.h"

void add_util(UtilHistogram* histogram, float percent)
{
    // Rounded to the nearest hundredth: a float's 37.499998 is the 37.50 the
    // row shows.
    if (!(percent >= 0.0f))
        percent = 0.0f;
    if (percent < 100.005f)
        ++histogram->bins[static_cast<uint32_t>(percent * 100.0f + 0.5f)];
    else
        ++histogram->above;
    ++histogram->count;
    histogram->sum += percent;
    if (percent > histogram->max)
        histogram->max = percent;
}

double util_mean(const UtilHistogram& histogram)
{
    return histogram.count ? histogram.sum / static_cast<double>(histogram.count) : 0.0;
}

double util_percentile(const UtilHistogram& histogram, uint32_t p)
{
    if (histogram.count == 0)
        return 0.0;
    // The rank of the value that p % of them are at or below: ceil(p * n / 100).
    uint64_t rank = (histogram.count * p + 99) / 100;
    if (rank == 0)
        rank = 1;
    uint64_t seen = 0;
    for (uint32_t bin = 0; bin < UtilBins; ++bin) {
        seen += histogram.bins[bin];
        if (seen >= rank)
            return bin / 100.0;
    }
    return histogram.max;
}
