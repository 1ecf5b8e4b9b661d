// The C library's own conversions, as the references that the purpose-built
// matchers and formatters must agree with, byte for byte.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "node_text.h"
#include "row.h"

// sscanf with the node's pattern; returns what it stored, as a count >= 0.
inline int reference_match(const char* pattern, const char* text, unsigned values[4])
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = sscanf(text, pattern, &values[0], &values[1], &values[2], &values[3]);
#pragma GCC diagnostic pop
    return n < 0 ? 0 : n;
}

// The purpose-built matcher for the same pattern.
inline int product_match(const char* pattern, const char* text, uint32_t values[4])
{
    if (pattern == UtilPattern)
        return match_util(text, &values[0], &values[1]);
    if (pattern == FreqPattern)
        return match_freq(text, &values[0]);
    return match_core_masks(text, values);
}

// The frequency list read with strtol, cut to 32 bits, one separator
// stepped over after each number.
inline int32_t reference_top_freq(const char* text)
{
    int32_t top = 0;
    const char* s = text;
    const char* end = text + strlen(text);
    while (s != end) {
        char* next;
        long value = strtol(s, &next, 10);
        s = next;
        auto low = static_cast<int32_t>(static_cast<uint32_t>(value));
        if (low > top)
            top = low;
        if (s != end)
            ++s;
    }
    return top;
}

inline std::string reference_row(const Row& r)
{
    char buf[512];
    int n = snprintf(buf, sizeof buf, "\r%11.2f%% | %8.2f%% | %6d MHz | %5d | %8d | 0x%x   ",
                     static_cast<double>(r.instant_util), static_cast<double>(r.norm_util), r.shown_freq,
                     static_cast<int>(r.cores), static_cast<int>(r.max_cores), r.core_mask);
    return std::string(buf, static_cast<size_t>(n));
}
