#include "summary.h"

#include <unistd.h>

#include "account_feed.h"
#include "schedule.h"
#include "shutdown_signals.h"
#include "summary_format.h"
#include "thermal_nodes.h"

namespace {

// The summary goes out after the settings are back; a stopped terminal
// may hold it this long at most.
constexpr uint64_t SummaryWriteBoundNs = 500 * NsPerMs;

SummaryFormat Format = SummaryText;
bool Started = false;

SummaryReport Report;
char SummaryText[SummaryCapacity];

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
    report_thermal(get_thermal_tally(), ZoneName, HasPassiveTrip, PassiveTripMc, GpuEnergyModel.states,
                   &Report);
    size_t len = Format == SummaryJson ? format_summary_json(Report, SummaryText, sizeof SummaryText)
                                       : format_summary_text(Report, SummaryText, sizeof SummaryText);
    write_bounded(STDERR_FILENO, SummaryText, len, SummaryWriteBoundNs);
}

constexpr Sink Summary = {false, start_summary, nullptr, nullptr, finish_summary};

} // namespace

const Sink* open_summary(SummaryFormat format)
{
    Format = format;
    return &Summary;
}
