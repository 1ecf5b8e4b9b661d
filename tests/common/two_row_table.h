// A trans_stat table of 200 and 400 MHz as the kernel counts it, for the
// tests of the outputs that read one.
#pragma once

#include <cstdint>

#include "trans_stat.h"

inline TransStat two_rows(uint64_t ms200, uint64_t ms400, uint64_t into200 = 0, uint64_t into400 = 0)
{
    TransStat t = {};
    t.states = 2;
    t.marked = -1;
    t.freq_hz[0] = 200000000;
    t.freq_hz[1] = 400000000;
    t.time_ms[0] = ms200;
    t.time_ms[1] = ms400;
    t.transitions_to[0] = into200;
    t.transitions_to[1] = into400;
    t.total_transitions = into200 + into400;
    return t;
}
