// One row of the console table: its arithmetic and its text. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char HeaderLine[] =
    "Instant Util | Norm Util | Frequency  | Cores | MaxCores | Core Mask    ";
inline constexpr const char RuleLine[] =
    "------------------------------------------------------------------------";

struct Row {
    float instant_util;
    float norm_util;
    int32_t shown_freq;
    uint32_t cores;
    uint32_t max_cores;
    uint32_t core_mask;
};

struct Sample {
    uint32_t busy_time;
    uint32_t idle_time;
    uint32_t cur_freq;
    uint32_t in_use_mask;
    uint32_t available_mask;
};

uint32_t count_bits(uint32_t mask);
uint32_t hz_to_mhz(uint32_t hz);

// ref_max_freq is the upper limit saved at start, in Hz.
Row compute_row(const Sample& sample, uint32_t ref_max_freq);

// Longest row: "\r", 11+1, 3, 8+1, 3, 11 (" MHz" included), 3, 5, 3, 8, 3,
// 2+8 for the mask and 3 blanks; floats past 10^11 widen it, hence the slack.
inline constexpr size_t RowCapacity = 160;

// Writes the row as printf("\r%11.2f%% | %8.2f%% | %6d MHz | %5d | %8d | 0x%x   ")
// would, without a terminator, and returns its length.
size_t format_row(const Row& row, char* out);

// printf's "%*.2f" for one float widened to double.
char* put_fixed2(char* out, float value, int width);
