#include "startup_notice.h"

#include <unistd.h>

#include "freq_policy.h"
#include "node_text.h"
#include "ownership.h"
#include "platform_nodes.h"
#include "sample_source.h"
#include "schedule.h"
#include "shutdown_signals.h"
#include "startup_line.h"
#include "thermal_nodes.h"

// One line on standard error, even under -q: which GPU, how it was found,
// where its load comes from and what was switched. Written once a signal
// can cut it short.
void tell_startup(bool watch_only)
{
    StartupFacts facts = {};
    facts.device = Gpu.name;
    facts.driver = Gpu.driver;
    facts.found_by = Gpu.found_by;
    facts.load = load_source();
    facts.governor_before = Governor;
    facts.governor_after = SwitchGovernor;
    const char* limit = pinned_limit();
    if (limit) {
        facts.settings = SettingsSwitched;
        uint32_t hz = 0;
        match_freq(limit, &hz);
        facts.limit_hz = hz;
        facts.capped = cap_seen_at_switch();
    } else if (watch_only) {
        facts.settings = SettingsWatchOnly;
    } else if (!owns_settings()) {
        facts.settings = SettingsOtherOwner;
    } else {
        facts.settings = SettingsKept;
    }
    // Heat and power, where any of them was found beside the GPU.
    char thermal[256] = "";
    if (thermal_found())
        describe_thermal(thermal, sizeof thermal);
    facts.thermal = thermal;
    const char* before = nullptr;
    const char* after = nullptr;
    if (profiling_turned_on(&before, &after)) {
        facts.profiling_before = before;
        facts.profiling_after = after;
    }
    char line[StartupLineCapacity];
    // Standard error may be a full pipe nobody reads, or a terminal stopped
    // with Ctrl-S: the line gets 200 ms, then the run goes on without it.
    write_bounded(STDERR_FILENO, line, format_startup_line(facts, line, sizeof line), 200 * NsPerMs);
}
