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
    uint32_t absent = 0; // the sample's absent figures and those without a value: their columns show "-"
};

// Which of a sample's figures this tick's reads gave. A figure that a read
// did not give (a failed read, a text that stops short, a GPU without the
// node at all) keeps the last value read, which the live row shows as the
// matcher always has; the trace record leaves it out instead, with every
// figure derived from it (SampleFieldsOf), so that no old value is
// recorded under a fresh time stamp.
enum SampleField : uint32_t {
    ReadBusyTime = 1u << 0,
    ReadIdleTime = 1u << 1,
    ReadCurFreq = 1u << 2,
    ReadInUseMask = 1u << 3,
    ReadAvailableMask = 1u << 4,
};
inline constexpr uint32_t ReadAll =
    ReadBusyTime | ReadIdleTime | ReadCurFreq | ReadInUseMask | ReadAvailableMask;

struct Sample {
    uint32_t busy_time;
    uint32_t idle_time;
    uint32_t cur_freq;
    uint32_t in_use_mask;
    uint32_t available_mask;
    // SampleField bits of the figures read this tick.
    uint32_t read = ReadAll;
    // SampleField bits of the figures this GPU has no node for at all:
    // never read, shown as "-".
    uint32_t absent = 0;
    // SampleField bits of the figures its source has no value for at this
    // tick (a traced load before its first event, or once its events have
    // stopped): unread, and shown as "-" too, where an old value would
    // pass for a new one.
    uint32_t no_value = 0;
};

// The sample's figures each of the row's figures is computed from: a row
// figure is as fresh as all of them together.
inline constexpr uint32_t InstantUtilInputs = ReadBusyTime | ReadIdleTime;
inline constexpr uint32_t NormUtilInputs = ReadAll;
inline constexpr uint32_t ShownFreqInputs = ReadCurFreq | ReadInUseMask;
inline constexpr uint32_t CoresInputs = ReadInUseMask;
inline constexpr uint32_t MaxCoresInputs = ReadAvailableMask;
inline constexpr uint32_t CoreMaskInputs = ReadInUseMask;
// Without a core mask the row is the GPU's as a whole: Norm Util scales
// by the frequency alone, and Frequency is the plain one.
inline constexpr uint32_t CoreFields = ReadInUseMask | ReadAvailableMask;
inline constexpr uint32_t norm_util_inputs(uint32_t absent)
{
    return NormUtilInputs & ~(absent & CoreFields);
}
inline constexpr uint32_t shown_freq_inputs(uint32_t absent)
{
    return ShownFreqInputs & ~(absent & CoreFields);
}

uint32_t count_bits(uint32_t mask);

// ref_max_freq is the upper limit saved at start, in Hz.
Row compute_row(const Sample& sample, uint32_t ref_max_freq);

// The longest row, with both floats at FLT_MAX (42 characters each), is 152
// characters; the formatter may write up to 16 blanks past a field's end.
inline constexpr size_t RowCapacity = 176;

// Writes the row as printf("\r%11.2f%% | %8.2f%% | %6d MHz | %5d | %8d | 0x%x   ")
// would, without a terminator, and returns its length.
size_t format_row(const Row& row, char* out);

// printf's "%*.2f" for one float widened to double; writes up to 16 bytes
// past the end it returns.
char* put_fixed2(char* out, float value, int width);

// The decimal digits of `value`, as "%llu" writes them; returns the end.
char* put_unsigned(char* out, uint64_t value);
