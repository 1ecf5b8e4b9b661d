#include "row.h"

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

uint32_t hz_to_mhz(uint32_t hz)
{
    return static_cast<uint32_t>(hz / 1000000.0);
}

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

char* put_padded(char* out, const char* text, size_t len, int width)
{
    for (int pad = width - static_cast<int>(len); pad > 0; --pad)
        *out++ = ' ';
    memcpy(out, text, len);
    return out + len;
}

// Decimal digits of v, right-aligned at end; returns the first digit.
template <typename U> char* put_digits_back(char* end, U v, int min_digits)
{
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
        v /= 10;
        --min_digits;
    } while (v != 0 || min_digits > 0);
    return p;
}

char* put_int(char* out, int32_t value, int width)
{
    char tmp[12];
    char* end = tmp + sizeof tmp;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char* p = put_digits_back(end, magnitude, 1);
    if (value < 0)
        *--p = '-';
    return put_padded(out, p, static_cast<size_t>(end - p), width);
}

char* put_hex(char* out, uint32_t value)
{
    char tmp[8];
    char* end = tmp + sizeof tmp;
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value);
    memcpy(out, p, static_cast<size_t>(end - p));
    return out + (end - p);
}

} // namespace

char* put_fixed2(char* out, float value, int width)
{
    // 41 digits hold FLT_MAX's integer part, plus sign, point and decimals.
    char tmp[48];
    char* end = tmp + sizeof tmp;
    char* p;
    double v = value;
    bool negative = std::signbit(v);
    if (std::isnan(v)) {
        p = end - 3;
        memcpy(p, "nan", 3);
    } else if (std::isinf(v)) {
        p = end - 3;
        memcpy(p, "inf", 3);
    } else {
        double magnitude = std::fabs(v);
        if (magnitude < 16777216.0) {
            // A float times 100 is exact in a double (24 + 7 bits), so
            // nearbyint rounds the exact value half to even, as printf does.
            uint64_t hundredths = static_cast<uint64_t>(std::nearbyint(magnitude * 100.0));
            p = put_digits_back(end, hundredths % 100, 2);
            *--p = '.';
            p = put_digits_back(p, hundredths / 100, 1);
        } else {
            // From 2^24 on a float is a whole number, and below 2^128 it fits.
            p = end - 3;
            memcpy(p, ".00", 3);
            p = put_digits_back(p, static_cast<unsigned __int128>(magnitude), 1);
        }
    }
    if (negative)
        *--p = '-';
    return put_padded(out, p, static_cast<size_t>(end - p), width);
}

size_t format_row(const Row& row, char* out)
{
    char* p = out;
    *p++ = '\r';
    p = put_fixed2(p, row.instant_util, 11);
    memcpy(p, "% | ", 4);
    p += 4;
    p = put_fixed2(p, row.norm_util, 8);
    memcpy(p, "% | ", 4);
    p += 4;
    p = put_int(p, row.shown_freq, 6);
    memcpy(p, " MHz | ", 7);
    p += 7;
    p = put_int(p, static_cast<int32_t>(row.cores), 5);
    memcpy(p, " | ", 3);
    p += 3;
    p = put_int(p, static_cast<int32_t>(row.max_cores), 8);
    memcpy(p, " | 0x", 5);
    p += 5;
    p = put_hex(p, row.core_mask);
    memcpy(p, "   ", 3);
    p += 3;
    return static_cast<size_t>(p - out);
}
