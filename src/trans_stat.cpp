/*
 * Turns the text of devfreq's trans_stat into a fixed-size table, and takes the difference of two
 * such tables. The parser walks the text once: the column header gives the number of frequencies,
 * and as many rows must follow. Each row appends itself to the output while the caller adds up its
 * counts by column. Each helper works on a range that ends at a newline or the terminator, so a
 * text cut short is reported as unreadable. The other two functions work on parsed tables alone.
 */
#include "trans_stat.h"

#include <cstring>

namespace {

constexpr size_t ColumnWidth = 10;

const char* skip_blanks(const char* s)
{
    while (*s == ' ' || *s == '\t')
        ++s;
    return s;
}

// Stops at the terminator too; callers see a line cut short by `*end` not being a newline.
const char* line_end(const char* s)
{
    while (*s && *s != '\n')
        ++s;
    return s;
}

// Decimal digits from s to end, after leading blanks; false for anything
// else or for a value past 64 bits.
bool parse_field(const char* s, const char* end, uint64_t* value)
{
    s = skip_blanks(s);
    // skip_blanks does not know `end`, so a field of blanks alone may leave s beyond it: hence >=
    // and not ==.
    if (s >= end)
        return false;
    uint64_t v = 0;
    for (; s < end; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        // 18446744073709551615 still passes; one more is refused instead of wrapping to 0.
        if (__builtin_mul_overflow(v, 10, &v) ||
            __builtin_add_overflow(v, static_cast<uint64_t>(*s - '0'), &v))
            return false;
    }
    *value = v;
    return true;
}

bool starts_with(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The header's second line: blanks, ':', one column per frequency, then
// "time(ms)". Gives the number of columns.
bool parse_column_line(const char* s, const char* end, uint32_t* columns)
{
    s = skip_blanks(s);
    if (s >= end || *s != ':')
        return false;
    ++s;
    // The line is cut from its right end: trailing blanks, the label, then the blanks before it.
    // What remains after ':' is the frequency columns alone, 20 characters for two of them.
    const char* time = end;
    while (time > s && time[-1] == ' ')
        --time;
    constexpr char TimeLabel[] = "time(ms)";
    if (static_cast<size_t>(time - s) < sizeof TimeLabel - 1 ||
        memcmp(time - (sizeof TimeLabel - 1), TimeLabel, sizeof TimeLabel - 1) != 0)
        return false;
    time -= sizeof TimeLabel - 1;
    while (time > s && time[-1] == ' ')
        --time;
    // Frequencies below 10 GHz are exactly a column wide each.
    size_t width = static_cast<size_t>(time - s);
    // The upper bound matters beyond this line: the caller's arrays hold MaxFreqStates entries and
    // are indexed by column and by row.
    if (width % ColumnWidth != 0 || width / ColumnWidth == 0 || width / ColumnWidth > MaxFreqStates)
        return false;
    // The values are only checked here; the table's frequencies are taken from the rows.
    for (const char* c = s; c < time; c += ColumnWidth) {
        uint64_t hz = 0;
        if (!parse_field(c, c + ColumnWidth, &hz))
            return false;
    }
    *columns = static_cast<uint32_t>(width / ColumnWidth);
    return true;
}

// One row: a mark, the frequency and ':', `columns` counts of exactly one
// column each, then the time to the end of the line.
bool parse_row(const char* s, const char* end, uint32_t columns, TransStat* out, uint64_t counts[])
{
    bool marked = *s == '*';
    if (marked)
        ++s;
    const char* colon = static_cast<const char*>(memchr(s, ':', static_cast<size_t>(end - s)));
    uint32_t row = out->states;
    if (!colon || !parse_field(s, colon, &out->freq_hz[row]))
        return false;
    const char* c = colon + 1;
    // Room for the counts and at least one column of time: with two frequencies, 30 characters
    // after the colon. The fixed-width reads below then stay inside the line.
    if (static_cast<size_t>(end - c) < (columns + 1) * ColumnWidth)
        return false;
    for (uint32_t j = 0; j < columns; ++j, c += ColumnWidth)
        if (!parse_field(c, c + ColumnWidth, &counts[j]))
            return false;
    if (!parse_field(c, end, &out->time_ms[row]))
        return false;
    if (marked)
        out->marked = static_cast<int32_t>(row);
    // Advanced last, so a row that fails halfway is not counted.
    out->states = row + 1;
    return true;
}

} // namespace

TransStatKind parse_trans_stat(const char* text, TransStat* out)
{
    *out = {};
    // A zero would name the first row as marked.
    out->marked = -1;
    const char* s = skip_blanks(text);
    if (starts_with(s, "Not Supported."))
        return TransStatNotSupported;
    // "From  :   To"
    const char* end = line_end(s);
    if (!starts_with(s, "From") || *end != '\n')
        return TransStatUnreadable;
    s = end + 1;
    end = line_end(s);
    uint32_t columns = 0;
    if (*end != '\n' || !parse_column_line(s, end, &columns))
        return TransStatUnreadable;
    uint64_t column_sums[MaxFreqStates] = {};
    // The table is square. With a row missing, the loop meets the total line or the end of the
    // text and gives up.
    for (uint32_t row = 0; row < columns; ++row) {
        s = end + 1;
        end = line_end(s);
        uint64_t counts[MaxFreqStates];
        if (*end != '\n' || !parse_row(s, end, columns, out, counts))
            return TransStatUnreadable;
        for (uint32_t j = 0; j < columns; ++j)
            column_sums[j] += counts[j];
    }
    uint64_t total = 0;
    for (uint32_t j = 0; j < columns; ++j) {
        out->transitions_to[j] = column_sums[j];
        total += column_sums[j];
    }
    out->total_transitions = total;
    // Kernels before 5.10 end with the last row.
    s = end + 1;
    end = line_end(s);
    constexpr char TotalLabel[] = "Total transition :";
    if (starts_with(s, TotalLabel)) {
        uint64_t stated = 0;
        // Unlike the rows, this line may end at the terminator without a newline.
        if (!parse_field(s + sizeof TotalLabel - 1, end, &stated))
            return TransStatUnreadable;
        out->total_transitions = stated;
    }
    return TransStatTable;
}

bool subtract_trans_stat(const TransStat& start, const TransStat& end, TransStat* delta)
{
    // Checked before anything is copied. A mismatch found in the loop below leaves `delta` partly
    // changed, so it has a meaning only on true.
    if (start.states != end.states)
        return false;
    *delta = end;
    for (uint32_t i = 0; i < end.states; ++i) {
        if (start.freq_hz[i] != end.freq_hz[i] || start.time_ms[i] > end.time_ms[i] ||
            start.transitions_to[i] > end.transitions_to[i])
            return false;
        delta->time_ms[i] = end.time_ms[i] - start.time_ms[i];
        delta->transitions_to[i] = end.transitions_to[i] - start.transitions_to[i];
    }
    if (start.total_transitions > end.total_transitions)
        return false;
    delta->total_transitions = end.total_transitions - start.total_transitions;
    return true;
}

int32_t find_trans_stat_row(const TransStat& table, uint64_t hz)
{
    for (uint32_t i = 0; i < table.states; ++i)
        if (table.freq_hz[i] == hz)
            return static_cast<int32_t>(i);
    return -1;
}
