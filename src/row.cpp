#include "row.h"

#include <bit>
#include <cmath>
#include <cstring>

uint32_t count_bits(uint32_t mask)
{
    uint32_t sum = 0;
    while (mask) {
        sum += mask & 1u;
        mask >>= 1;
    }
    return sum;
}

namespace {

uint32_t hz_to_mhz(uint32_t hz)
{
    return static_cast<uint32_t>(hz / 1000000.0);
}

} // namespace

Row compute_row(const Sample& sample, uint32_t ref_max_freq)
{
    Row row;
    row.instant_util = 0.0f;
    if (sample.busy_time != 0) {
        // 64-bit sum: driver counters large enough to wrap 32 bits would
        // otherwise show more than 100 %.
        uint64_t total = uint64_t{sample.busy_time} + sample.idle_time;
        row.instant_util = static_cast<float>(sample.busy_time * 100.0 / static_cast<double>(total));
    }
    row.cores = count_bits(sample.in_use_mask);
    row.max_cores = count_bits(sample.available_mask);
    uint32_t cur_mhz = hz_to_mhz(sample.cur_freq);
    uint32_t max_mhz = hz_to_mhz(ref_max_freq);
    uint32_t capacity = row.cores * cur_mhz;
    uint32_t max_capacity = row.max_cores * max_mhz;

    row.absent = sample.absent | sample.no_value;
    if ((sample.absent & CoreFields) != 0) {
        // The GPU as a whole: its frequency against the reference.
        row.shown_freq = static_cast<int32_t>(cur_mhz);
        row.norm_util = max_mhz != 0
                            ? static_cast<float>(cur_mhz) * row.instant_util / static_cast<float>(max_mhz)
                            : row.instant_util;
        row.core_mask = sample.in_use_mask;
        return row;
    }

    uint32_t shown = cur_mhz;
    if (cur_mhz % 10 == row.cores)
        shown = (row.cores ? (cur_mhz - row.cores) / row.cores : 0) * 10;
    row.shown_freq = static_cast<int32_t>(shown);

    if (max_capacity != 0)
        row.norm_util = static_cast<float>(capacity) * row.instant_util / static_cast<float>(max_capacity);
    else
        row.norm_util = row.instant_util;
    row.core_mask = sample.in_use_mask;
    return row;
}

namespace {

// Blanks for any field's padding: copied whole, fixed size, so the compiler
// emits two stores instead of a call. Fields are at most 16 wide; the row
// buffer has the slack this writes past a field.
constexpr char Blanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Two digits per division: the record's numbers are formatted every tick.
constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* put_pair(char* out, uint32_t pair)
{
    out[0] = DigitPairs[2 * pair];
    out[1] = DigitPairs[2 * pair + 1];
    return out + 2;
}

constexpr uint32_t PowersOf10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// The digit count from the bit width (1233 / 4096 is just above log10(2)),
// corrected by one comparison.
int count_digits32(uint32_t value)
{
    int estimate = (std::bit_width(value | 1u) * 1233) >> 12;
    return estimate + 1 - ((value | 1u) < PowersOf10[estimate] ? 1 : 0);
}

char* put_u32(char* out, uint32_t value)
{
    // Cores, percentages' whole parts: most of a record's numbers are short.
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100)
        return put_pair(out, value);
    char* end = out + count_digits32(value);
    char* p = end;
    while (value >= 100) {
        p -= 2;
        put_pair(p, value % 100);
        value /= 100;
    }
    if (value >= 10)
        put_pair(p - 2, value);
    else
        p[-1] = static_cast<char>('0' + value);
    return end;
}

template <typename U> int count_digits(U v)
{
    if (v <= UINT32_MAX)
        return count_digits32(static_cast<uint32_t>(v));
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// v right-aligned in a field of `width`, with a '-' before it when negative
// and a point before its last two digits when `hundredths`; the field grows
// for longer numbers, as printf's does.
template <bool Hundredths, typename U> char* put_number(char* out, U v, bool negative, int width)
{
    constexpr bool hundredths = Hundredths;
    int digits = count_digits(v);
    if (hundredths && digits < 3)
        digits = 3;
    int len = digits + (hundredths ? 1 : 0) + (negative ? 1 : 0);
    int field = len > width ? len : width;
    memcpy(out, Blanks, sizeof Blanks);
    char* p = out + field;
    if constexpr (Hundredths) {
        p -= 2;
        put_pair(p, static_cast<uint32_t>(v % 100));
        v /= 100;
        *--p = '.';
        digits -= 2;
    }
    for (; digits >= 2; digits -= 2) {
        p -= 2;
        put_pair(p, static_cast<uint32_t>(v % 100));
        v /= 100;
    }
    if (digits)
        *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    if (negative)
        *--p = '-';
    return out + field;
}

char* put_int(char* out, int32_t value, int width)
{
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    return put_number<false>(out, magnitude, value < 0, width);
}

char* put_hex(char* out, uint32_t value)
{
    int digits = 1;
    for (uint32_t v = value >> 4; v; v >>= 4)
        ++digits;
    char* p = out + digits;
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value);
    return out + digits;
}

template <size_t N> char* put_text(char* out, const char (&text)[N])
{
    memcpy(out, text, N - 1);
    return out + N - 1;
}

} // namespace

char* put_fixed2(char* out, float value, int width)
{
    double v = value;
    bool negative = std::signbit(v);
    if (std::isnan(v) || std::isinf(v)) {
        int len = negative ? 4 : 3;
        int field = len > width ? len : width;
        memcpy(out, Blanks, sizeof Blanks);
        memcpy(out + field - 3, std::isnan(v) ? "nan" : "inf", 3);
        if (negative)
            out[field - 4] = '-';
        return out + field;
    }
    double magnitude = std::fabs(v);
    if (magnitude < 16777216.0) {
        // A float times 100 is exact in a double (24 + 7 bits), so
        // nearbyint rounds the exact value half to even, as printf does.
        auto hundredths = static_cast<uint64_t>(std::nearbyint(magnitude * 100.0));
        if (width > 0)
            return put_number<true>(out, hundredths, negative, width);
        // Unpadded, as the trace record has it: the whole part, the point,
        // two digits.
        if (negative)
            *out++ = '-';
        out = put_u32(out, static_cast<uint32_t>(hundredths / 100));
        *out++ = '.';
        return put_pair(out, static_cast<uint32_t>(hundredths % 100));
    }
    // From 2^24 on a float is a whole number, and below 2^128 it fits.
    out = put_number<false>(out, static_cast<unsigned __int128>(magnitude), negative, width - 3);
    return put_text(out, ".00");
}

namespace {

// A figure the GPU has no node for: "-" where the field's last character is.
char* put_absent(char* out, int width)
{
    memcpy(out, Blanks, sizeof Blanks);
    out[width - 1] = '-';
    return out + width;
}

} // namespace

size_t format_row(const Row& row, char* out)
{
    char* p = out;
    *p++ = '\r';
    if ((row.absent & (ReadBusyTime | ReadIdleTime)) == 0) {
        p = put_fixed2(p, row.instant_util, 11);
        p = put_text(p, "% | ");
        p = put_fixed2(p, row.norm_util, 8);
        p = put_text(p, "% | ");
    } else {
        p = put_absent(p, 12);
        p = put_text(p, " | ");
        p = put_absent(p, 9);
        p = put_text(p, " | ");
    }
    p = put_int(p, row.shown_freq, 6);
    p = put_text(p, " MHz | ");
    if ((row.absent & CoreFields) == 0) {
        p = put_int(p, static_cast<int32_t>(row.cores), 5);
        p = put_text(p, " | ");
        p = put_int(p, static_cast<int32_t>(row.max_cores), 8);
        p = put_text(p, " | 0x");
        p = put_hex(p, row.core_mask);
    } else {
        p = put_absent(p, 5);
        p = put_text(p, " | ");
        p = put_absent(p, 8);
        p = put_text(p, " | -");
    }
    p = put_text(p, "   ");
    return static_cast<size_t>(p - out);
}

char* put_unsigned(char* out, uint64_t value)
{
    if (value <= UINT32_MAX)
        return put_u32(out, static_cast<uint32_t>(value));
    // The last eight digits in 32-bit arithmetic.
    auto low = static_cast<uint32_t>(value % 100000000);
    out = put_unsigned(out, value / 100000000);
    out = put_pair(out, low / 1000000);
    out = put_pair(out, low / 10000 % 100);
    out = put_pair(out, low / 100 % 100);
    return put_pair(out, low % 100);
}
