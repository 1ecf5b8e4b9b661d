#include "trace_record.h"

#include <cstring>

namespace {

// Exactly `width` digits, zero-padded.
char* put_padded(char* out, uint32_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

char* put_hex(char* out, uint32_t value)
{
    *out++ = '0';
    *out++ = 'x';
    int digits = 1;
    for (uint32_t v = value >> 4; v; v >>= 4)
        ++digits;
    char* end = out + digits;
    for (char* p = end; p != out; value >>= 4)
        *--p = "0123456789abcdef"[value & 0xf];
    return end;
}

char* put_signed(char* out, int32_t value)
{
    if (value < 0) {
        *out++ = '-';
        return put_unsigned(out, 0u - static_cast<uint64_t>(static_cast<int64_t>(value)));
    }
    return put_unsigned(out, static_cast<uint64_t>(value));
}

char* put_text(char* out, const char* text)
{
    size_t len = strlen(text);
    memcpy(out, text, len);
    return out + len;
}

// Days since 1970-01-01 to a proleptic Gregorian date: eras of 400 years
// (146097 days) make every leap rule a matter of integer division.
void civil_from_days(int64_t days, int64_t* year, uint32_t* month, uint32_t* day)
{
    days += 719468; // from 0000-03-01, so that the leap day ends a year
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto day_of_era = static_cast<uint32_t>(days - era * 146097);
    uint32_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    uint32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    uint32_t month_from_march = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    *month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

} // namespace

size_t format_utc(int64_t seconds, uint32_t nanoseconds, char* out)
{
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    auto second_of_day = static_cast<uint32_t>(seconds - days * 86400);
    int64_t year = 0;
    uint32_t month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    // Four digits hold every year a clock on a board will show; a year
    // beyond them keeps only its last four, never a longer field.
    auto year_digits = static_cast<uint32_t>(((year % 10000) + 10000) % 10000);
    char* p = put_padded(out, year_digits, 4);
    *p++ = '-';
    p = put_padded(p, month, 2);
    *p++ = '-';
    p = put_padded(p, day, 2);
    *p++ = 'T';
    p = put_padded(p, second_of_day / 3600, 2);
    *p++ = ':';
    p = put_padded(p, second_of_day / 60 % 60, 2);
    *p++ = ':';
    p = put_padded(p, second_of_day % 60, 2);
    *p++ = '.';
    p = put_padded(p, nanoseconds / 1000000 % 1000, 3);
    *p++ = 'Z';
    return static_cast<size_t>(p - out);
}

size_t format_trace_record(const TraceSample& s, TraceFormat format, char* out)
{
    bool json = format == FormatJson;
    // The separators before each field: CSV's commas, or JSON's keys.
    const char* const Csv[] = {"", ",", ",", ",", ",", ",", ",", ",", ",", ",", ","};
    const char* const Json[] = {
        "{\"utc\":\"",    "\",\"mono_ns\":",     ",\"busy_time\":",  ",\"idle_time\":",
        ",\"util_pct\":", ",\"norm_util_pct\":", ",\"freq_mhz\":",   ",\"cur_freq_hz\":",
        ",\"cores\":",    ",\"max_cores\":",     ",\"core_mask\":\""};
    const char* const* sep = json ? Json : Csv;
    char* p = out;
    p = put_text(p, sep[0]);
    p += format_utc(s.utc_s, s.utc_ns, p);
    p = put_text(p, sep[1]);
    p = put_unsigned(p, s.mono_ns);
    p = put_text(p, sep[2]);
    p = put_unsigned(p, s.sample.busy_time);
    p = put_text(p, sep[3]);
    p = put_unsigned(p, s.sample.idle_time);
    p = put_text(p, sep[4]);
    // Width 0: the row's own two-decimal text, without its padding.
    p = put_fixed2(p, s.row.instant_util, 0);
    p = put_text(p, sep[5]);
    p = put_fixed2(p, s.row.norm_util, 0);
    p = put_text(p, sep[6]);
    p = put_signed(p, s.row.shown_freq);
    p = put_text(p, sep[7]);
    p = put_unsigned(p, s.sample.cur_freq);
    p = put_text(p, sep[8]);
    p = put_unsigned(p, s.row.cores);
    p = put_text(p, sep[9]);
    p = put_unsigned(p, s.row.max_cores);
    p = put_text(p, sep[10]);
    p = put_hex(p, s.row.core_mask);
    p = put_text(p, json ? "\"}\n" : "\n");
    return static_cast<size_t>(p - out);
}
