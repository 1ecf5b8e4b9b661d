#include "node_text.h"

namespace {

// The C locale's isspace, without the call through the locale table.
inline bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline unsigned digit_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 99;
}

// One "%u" or "%x" conversion at s, which already points past leading white
// space. Follows glibc: an optional sign; for base 16 a "0x" whose "x" is
// consumed even when no digit follows; then strtoul on the digits, which
// saturates on overflow and negates in unsigned arithmetic. Returns the
// position after the number, or nullptr when there is no digit.
const unsigned char* scan_number(const unsigned char* s, unsigned base, uint64_t* out)
{
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    bool any_digit = false;
    if (base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        any_digit = true;
        s += 2;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (;;) {
        unsigned d = digit_value(*s);
        if (d >= base)
            break;
        any_digit = true;
        if (value > (UINT64_MAX - d) / base)
            overflow = true;
        else
            value = value * base + d;
        ++s;
    }
    if (!any_digit)
        return nullptr;
    if (overflow)
        *out = UINT64_MAX;
    else
        *out = negative ? 0 - value : value;
    return s;
}

} // namespace

int match_pattern(const char* text, const char* pattern, uint32_t* const values[])
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    int stored = 0;
    for (; *p; ++p) {
        if (is_space(*p)) {
            while (is_space(*s))
                ++s;
            continue;
        }
        if (*p == '%' && (p[1] == 'u' || p[1] == 'x')) {
            unsigned base = p[1] == 'u' ? 10 : 16;
            ++p;
            while (is_space(*s))
                ++s;
            uint64_t value;
            s = scan_number(s, base, &value);
            if (!s)
                break;
            *values[stored++] = static_cast<uint32_t>(value);
            continue;
        }
        // A literal; the terminator never equals one, so the end of the text
        // is a mismatch like any other.
        if (*s != *p)
            break;
        ++s;
    }
    return stored;
}

int match_util(const char* text, uint32_t* busy_time, uint32_t* idle_time)
{
    uint32_t* const values[] = {busy_time, idle_time};
    return match_pattern(text, UtilPattern, values);
}

int match_freq(const char* text, uint32_t* freq)
{
    // The single conversion of "%u", without walking a pattern.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    while (is_space(*s))
        ++s;
    uint64_t value;
    if (!scan_number(s, 10, &value))
        return 0;
    *freq = static_cast<uint32_t>(value);
    return 1;
}

int match_core_masks(const char* text, uint32_t masks[4])
{
    uint32_t* const values[] = {&masks[0], &masks[1], &masks[2], &masks[3]};
    return match_pattern(text, CorePattern, values);
}

int32_t parse_top_freq(const char* text)
{
    int32_t top = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        // strtol(s, &end, 10) on a 64-bit long: saturating at the long's
        // limits, and leaving the cursor alone when there is no digit.
        const unsigned char* q = s;
        while (is_space(*q))
            ++q;
        bool negative = false;
        if (*q == '+' || *q == '-') {
            negative = *q == '-';
            ++q;
        }
        uint64_t magnitude = 0;
        bool overflow = false;
        const unsigned char* digits = q;
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        while (*q >= '0' && *q <= '9') {
            unsigned d = *q - '0';
            if (magnitude > (limit - d) / 10)
                overflow = true;
            else
                magnitude = magnitude * 10 + d;
            ++q;
        }
        int64_t value = 0;
        if (q != digits) {
            if (overflow)
                magnitude = limit;
            value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
            s = q;
        }
        int32_t low = static_cast<int32_t>(static_cast<uint32_t>(value));
        if (low > top)
            top = low;
        if (*s)
            ++s;
    }
    return top;
}

void end_saved_text(char* buf, long n)
{
    if (n > 0)
        buf[n - 1] = '\0';
    else
        buf[0] = '\0';
}
