#include "summary.h"

#include <unistd.h>

#include "account_feed.h"
#include "client_table.h"
#include "gpu_clients.h"
#include "schedule.h"
#include "shutdown_signals.h"
#include "summary_format.h"

namespace {

// The summary goes out after the settings are back; a stopped terminal
// may hold it this long at most.
constexpr uint64_t SummaryWriteBoundNs = 500 * NsPerMs;

SummaryFormat Format = SummaryText;
bool Started = false;

SummaryReport Report;
ClientSummary Clients;
// The run's figures, and the busiest clients after them.
char SummaryText[SummaryCapacity + 8192];

// The clients go last: the JSON object's last key, the text's last table.
size_t add_clients(size_t len)
{
    double run_s = static_cast<double>(Report.length_ns) / 1e9;
    double gpu_busy_s = Report.instant_status == UtilKnown ? Report.instant.mean / 100 * run_s : -1;
    summarize_clients(get_client_table(), run_s, gpu_busy_s, &Clients);
    if (Format != SummaryJson)
        return len + format_client_summary_text(get_client_table(), Clients, SummaryText + len,
                                                sizeof SummaryText - len);
    if (len < 2 || SummaryText[len - 2] != '}')
        return len;
    char* at = SummaryText + len - 2;
    size_t room = sizeof SummaryText - (len - 1);
    size_t n = format_client_summary_json(get_client_table(), Clients, at + 1, room);
    if (n == 0 || n + 2 > room)
        return len;
    *at = ',';
    at[1 + n] = '}';
    at[2 + n] = '\n';
    return len + n + 1;
}

bool start_summary()
{
    Started = true;
    return true;
}

// After the live line has ended: the summary on its own lines.
void finish_summary()
{
    if (!Started)
        return;
    report_run(get_account(), &Report);
    size_t len = Format == SummaryJson ? format_summary_json(Report, SummaryText, SummaryCapacity)
                                       : format_summary_text(Report, SummaryText, SummaryCapacity);
    if (clients_enabled())
        len = add_clients(len);
    write_bounded(STDERR_FILENO, SummaryText, len, SummaryWriteBoundNs);
}

constexpr Sink Summary = {false, start_summary, nullptr, nullptr, finish_summary};

} // namespace

const Sink* open_summary(SummaryFormat format)
{
    Format = format;
    return &Summary;
}
