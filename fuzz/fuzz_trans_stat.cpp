// devfreq's trans_stat as any text a node could give (one page at most),
// and the summary made of it: a table that parses keeps its own bounds, is
// its own difference with nothing changed, and formats within the summary's
// buffer. Any breach aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "summary_format.h"
#include "trans_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char text[4096];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';
    TransStat table;
    if (parse_trans_stat(text, &table) != TransStatTable)
        return 0;
    if (table.states == 0 || table.states > MaxFreqStates ||
        table.marked >= static_cast<int32_t>(table.states))
        abort();
    TransStat delta;
    if (!subtract_trans_stat(table, table, &delta) || delta.states != table.states ||
        delta.total_transitions != 0)
        abort();
    for (uint32_t i = 0; i < table.states; ++i) {
        if (delta.time_ms[i] != 0 || delta.transitions_to[i] != 0)
            abort();
        int32_t row = find_trans_stat_row(table, table.freq_hz[i]);
        if (row < 0 || row > static_cast<int32_t>(i) || table.freq_hz[row] != table.freq_hz[i])
            abort();
    }
    SummaryReport report = {};
    take_trans_stat_rows(table, &report);
    for (uint32_t i = 1; i < report.states; ++i)
        if (report.rows[i - 1].hz > report.rows[i].hz)
            abort();
    report.samples = 1;
    static char out[SummaryCapacity];
    for (auto format : {format_summary_text, format_summary_json}) {
        size_t len = format(report, out, sizeof out);
        if (len >= sizeof out || out[len] != '\0')
            abort();
    }
    return 0;
}
