// devfreq's trans_stat as any texts a node could give (one page at most
// each, a form feed between readings), and the run's account and summary
// made of them: a table that parses keeps its own bounds, the account's
// counters never go back nor run past the time between readings by more
// than the kernel's slack, and the summary formats within its buffer. Any
// breach aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "run_account.h"
#include "summary_format.h"
#include "trans_stat.h"

namespace {

constexpr uint64_t Second = 1000000000;
RunAccount Account;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char text[4096];
    TransStat readings[8];
    TransStatFallback status[8];
    uint32_t count = 0;
    for (size_t at = 0; at <= size && count < 8;) {
        const void* feed = memchr(data + at, '\f', size - at);
        size_t end = feed ? static_cast<size_t>(static_cast<const uint8_t*>(feed) - data) : size;
        size_t n = end - at < sizeof text - 1 ? end - at : sizeof text - 1;
        memcpy(text, data + at, n);
        text[n] = '\0';
        status[count] =
            parse_trans_stat(text, &readings[count]) == TransStatTable ? TransStatUsed : TransStatReadFailed;
        const TransStat& t = readings[count];
        if (status[count] == TransStatUsed &&
            (t.states == 0 || t.states > MaxFreqStates || t.marked >= static_cast<int32_t>(t.states)))
            abort();
        ++count;
        at = end + 1;
    }
    uint64_t hz[MaxFreqStates];
    uint32_t states = 0;
    if (status[0] == TransStatUsed)
        list_table_frequencies(readings[0], hz, &states);
    start_account(&Account, hz, states);
    note_trans_stat(&Account, status[0], readings[0], 0);
    uint64_t before[MaxFreqStates] = {};
    for (uint32_t i = 0; i < count; ++i) {
        Sample s = {1, 1, static_cast<uint32_t>(states ? hz[i % states] : 0), 0xf, 0xff, ReadAll, 0};
        count_tick(&Account, {0, 0, i * Second, s, compute_row(s, 800000000), 0});
        if (i != 0)
            note_trans_stat(&Account, status[i], readings[i], i * Second);
        uint64_t sum = 0;
        for (uint32_t j = 0; j < Account.states; ++j) {
            if (Account.state[j].counter_ns < before[j])
                abort();
            before[j] = Account.state[j].counter_ns;
            sum += before[j];
        }
        if (sum > i * Second + kernel_slack_ns(MaxFreqStates))
            abort();
    }
    stop_account(&Account, count * Second);
    SummaryReport report;
    report_run(Account, &report);
    for (uint32_t i = 1; i < report.states; ++i)
        if (report.rows[i - 1].hz > report.rows[i].hz)
            abort();
    static char out[SummaryCapacity];
    for (auto format : {format_summary_text, format_summary_json}) {
        size_t len = format(report, out, sizeof out);
        if (len >= sizeof out || out[len] != '\0')
            abort();
    }
    return 0;
}
