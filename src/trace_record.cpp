#include "trace_record.h"

#include <cstring>

namespace {

// Exactly `Width` digits, zero-padded; a loop the compiler unrolls.
template <int Width> char* put_padded(char* out, uint32_t value)
{
    for (int i = Width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + Width;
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

// JSON holds the mask as a string, "0x..." in quotes.
char* put_core_mask(char* out, uint32_t mask, TraceFormat format)
{
    if (format != FormatJson)
        return put_hex(out, mask);
    *out++ = '"';
    out = put_hex(out, mask);
    *out++ = '"';
    return out;
}

char* put_signed(char* out, int32_t value)
{
    if (value < 0) {
        *out++ = '-';
        return put_unsigned(out, 0u - static_cast<uint64_t>(static_cast<int64_t>(value)));
    }
    return put_unsigned(out, static_cast<uint64_t>(value));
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

int64_t day_of(int64_t seconds)
{
    return seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
}

// "YYYY-MM-DDT" of a day since the epoch.
void format_date(int64_t days, char* out)
{
    int64_t year = 0;
    uint32_t month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    // Four digits hold every year a clock on a board will show; a year
    // beyond them keeps only its last four, never a longer field.
    auto year_digits = static_cast<uint32_t>(((year % 10000) + 10000) % 10000);
    char* p = put_padded<4>(out, year_digits);
    *p++ = '-';
    p = put_padded<2>(p, month);
    *p++ = '-';
    p = put_padded<2>(p, day);
    *p = 'T';
}

// "HH:MM:SS" of a second of the day.
void format_time_of_day(uint32_t second_of_day, char* out)
{
    char* p = put_padded<2>(out, second_of_day / 3600);
    *p++ = ':';
    p = put_padded<2>(p, second_of_day / 60 % 60);
    *p++ = ':';
    put_padded<2>(p, second_of_day % 60);
}

constexpr size_t DateTextSize = 11;

// "YYYY-MM-DDTHH:MM:SS" of a second: the 19 characters before the milliseconds.
void format_second(int64_t seconds, char* out)
{
    int64_t days = day_of(seconds);
    format_date(days, out);
    format_time_of_day(static_cast<uint32_t>(seconds - days * 86400), out + DateTextSize);
}

constexpr size_t SecondTextSize = sizeof UtcCache::text;

char* put_milliseconds(char* out, uint32_t nanoseconds)
{
    *out++ = '.';
    out = put_padded<3>(out, nanoseconds / 1000000 % 1000);
    *out++ = 'Z';
    return out;
}

// A separator held in a fixed field, so that copying it is a few moves
// rather than a call; the record's buffer has room for the spill.
struct Piece {
    char text[24];
    size_t len;
};

template <size_t N> constexpr Piece piece(const char (&text)[N])
{
    static_assert(N <= sizeof Piece::text);
    Piece p = {};
    for (size_t i = 0; i + 1 < N; ++i)
        p.text[i] = text[i];
    p.len = N - 1;
    return p;
}

char* put_piece(char* out, const Piece& piece)
{
    memcpy(out, piece.text, sizeof piece.text);
    return out + piece.len;
}

// The separators before each field and after the last: CSV's commas, or
// JSON's keys.
constexpr Piece CsvPieces[] = {piece(""),  piece(","), piece(","), piece(","), piece(","), piece(","),
                               piece(","), piece(","), piece(","), piece(","), piece(","), piece("\n")};
constexpr Piece JsonPieces[] = {
    piece("{\"utc\":\""),     piece("\",\"mono_ns\":"),   piece(",\"busy_time\":"),
    piece(",\"idle_time\":"), piece(",\"util_pct\":"),    piece(",\"norm_util_pct\":"),
    piece(",\"freq_mhz\":"),  piece(",\"cur_freq_hz\":"), piece(",\"cores\":"),
    piece(",\"max_cores\":"), piece(",\"core_mask\":"),   piece("}\n")};

// A figure this tick did not read: nothing between CSV's commas, JSON's null.
char* put_unread(char* out, TraceFormat format)
{
    if (format != FormatJson)
        return out;
    memcpy(out, "null", 4);
    return out + 4;
}

} // namespace

size_t format_utc(int64_t seconds, uint32_t nanoseconds, char* out)
{
    format_second(seconds, out);
    return static_cast<size_t>(put_milliseconds(out + SecondTextSize, nanoseconds) - out);
}

size_t format_utc(int64_t seconds, uint32_t nanoseconds, UtcCache* cache, char* out)
{
    if (cache->second != seconds) {
        int64_t days = day_of(seconds);
        if (days != cache->day) {
            format_date(days, cache->text);
            cache->day = days;
        }
        format_time_of_day(static_cast<uint32_t>(seconds - days * 86400), cache->text + DateTextSize);
        cache->second = seconds;
    }
    memcpy(out, cache->text, SecondTextSize);
    return static_cast<size_t>(put_milliseconds(out + SecondTextSize, nanoseconds) - out);
}

size_t format_trace_record(const TraceSample& s, TraceFormat format, char* out)
{
    UtcCache cache;
    return format_trace_record(s, format, &cache, out);
}

namespace {

// Each format is its own instance: CSV's separators are single commas,
// written as such.
template <bool Json> char* put_separator(char* out, int field)
{
    if constexpr (Json)
        return put_piece(out, JsonPieces[field]);
    *out = CsvPieces[field].text[0];
    return out + CsvPieces[field].len;
}

// The figures from busy_time to core_mask. Nearly every tick reads all of
// them: that case is its own instance, without a test per figure.
template <bool Json, bool AllRead> char* put_figures(const TraceSample& s, char* p)
{
    constexpr TraceFormat format = Json ? FormatJson : FormatCsv;
    const uint32_t read = s.sample.read;
    // A figure is written only when all it is computed from was read
    // this tick.
    auto fresh = [read](uint32_t inputs) { return AllRead || (read & inputs) == inputs; };
    p = fresh(ReadBusyTime) ? put_unsigned(p, s.sample.busy_time) : put_unread(p, format);
    p = put_separator<Json>(p, 3);
    p = fresh(ReadIdleTime) ? put_unsigned(p, s.sample.idle_time) : put_unread(p, format);
    p = put_separator<Json>(p, 4);
    // Width 0: the row's own two-decimal text, without its padding.
    p = fresh(InstantUtilInputs) ? put_fixed2(p, s.row.instant_util, 0) : put_unread(p, format);
    p = put_separator<Json>(p, 5);
    p = fresh(norm_util_inputs(s.sample.absent)) ? put_fixed2(p, s.row.norm_util, 0) : put_unread(p, format);
    p = put_separator<Json>(p, 6);
    p = fresh(shown_freq_inputs(s.sample.absent)) ? put_signed(p, s.row.shown_freq) : put_unread(p, format);
    p = put_separator<Json>(p, 7);
    p = fresh(ReadCurFreq) ? put_unsigned(p, s.sample.cur_freq) : put_unread(p, format);
    p = put_separator<Json>(p, 8);
    p = fresh(CoresInputs) ? put_unsigned(p, s.row.cores) : put_unread(p, format);
    p = put_separator<Json>(p, 9);
    p = fresh(MaxCoresInputs) ? put_unsigned(p, s.row.max_cores) : put_unread(p, format);
    p = put_separator<Json>(p, 10);
    return fresh(CoreMaskInputs) ? put_core_mask(p, s.row.core_mask, format) : put_unread(p, format);
}

// The last two: the GPU's temperature and its cooling state, as last read.
template <bool Json> char* put_thermal(const ThermalNow& t, char* p)
{
    constexpr TraceFormat format = Json ? FormatJson : FormatCsv;
    if constexpr (Json) {
        memcpy(p, ",\"temp_c\":", 10);
        p += 10;
    } else {
        *p++ = ',';
    }
    p = t.has_temp ? p + format_temp_c(t.temp_mc, p) : put_unread(p, format);
    if constexpr (Json) {
        memcpy(p, ",\"cooling_state\":", 17);
        p += 17;
    } else {
        *p++ = ',';
    }
    return t.has_state ? put_unsigned(p, t.state) : put_unread(p, format);
}

template <bool Json> size_t put_record(const TraceSample& s, UtcCache* cache, char* out)
{
    char* p = put_separator<Json>(out, 0);
    p += format_utc(s.utc_s, s.utc_ns, cache, p);
    p = put_separator<Json>(p, 1);
    p = put_unsigned(p, s.mono_ns);
    p = put_separator<Json>(p, 2);
    p = s.sample.read == ReadAll ? put_figures<Json, true>(s, p) : put_figures<Json, false>(s, p);
    p = put_thermal<Json>(s.thermal, p);
    return static_cast<size_t>(put_separator<Json>(p, 11) - out);
}

} // namespace

size_t format_trace_record(const TraceSample& s, TraceFormat format, UtcCache* cache, char* out)
{
    return format == FormatJson ? put_record<true>(s, cache, out) : put_record<false>(s, cache, out);
}
