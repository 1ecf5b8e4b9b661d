/*
 * Builds the one line that tells what start-up found and did, out of a StartupFacts and into the
 * caller's buffer. format_startup_line sets the order of the clauses: device and driver, how it
 * was found and where the load comes from, the settings, then profiling and heat where there are
 * any. Names read from outside go through put_printable, fixed wording through put. A line too
 * long for the buffer is cut, but still ends in a newline.
 */
#include "startup_line.h"

#include <cstdio>

#include "text_buffer.h"

namespace {

// Whole MHz where the frequency is, else its decimals as the summary shows
// them: an operating point of 799999987 Hz is not "799 MHz".
void put_mhz(TextBuffer* w, uint32_t hz)
{
    uint32_t rest = hz % 1000000;
    if (rest == 0) {
        put(w, "%u", hz / 1000000);
        return;
    }
    int digits = 6;
    // Drops trailing zeros and narrows the width with them: 266500000 Hz leaves 500000, which ends
    // as 5 with one digit, "266.5". The zero-padded width keeps zeros after the point: 200050000
    // Hz ends as 5 with two digits, "200.05".
    for (; rest % 10 == 0; rest /= 10)
        --digits;
    put(w, "%u.%0*u", hz / 1000000, digits, rest);
}

const char* describe_found(FoundBy by)
{
    switch (by) {
    case FoundByLayout:
        return "found at the vendor driver's fixed paths (misc device mali0)";
    case FoundByName:
        return "named with -d";
    case FoundByDiscovery:
        return "the one Mali GPU among the devfreq devices";
    }
    return "";
}

const char* describe_load(LoadFrom load)
{
    switch (load) {
    case LoadFromVendorNode:
        return "load from the driver's dvfs_utilization node";
    case LoadFromEvents:
        return "load from the devfreq core's events";
    case LoadFromNothing:
        return "no load figures";
    }
    return "";
}

void put_settings(TextBuffer* w, const StartupFacts& f)
{
    switch (f.settings) {
    case SettingsSwitched:
        // The arrow is not ASCII, so it goes through put; put_printable would turn its bytes into
        // question marks.
        put(w, "governor ");
        put_printable(w, f.governor_before);
        put(w, " \u2192 ");
        put_printable(w, f.governor_after);
        put(w, ", both limits at ");
        put_mhz(w, f.limit_hz);
        put(w, " MHz");
        if (f.capped)
            put(w, " (another request caps the upper one lower)");
        put(w, " until the end");
        return;
    case SettingsKept:
        // Only "performance" hides the load; any other governor already
        // follows it, so there is nothing to change or put back.
        if (f.governor_before[0]) {
            put(w, "governor ");
            put_printable(w, f.governor_before);
            // With profiling turned on, "nothing changed" would be untrue, so only "kept" is said
            // and the profiling clause follows.
            put(w, f.profiling_after ? " kept" : " kept: nothing changed");
        } else
            put(w, "governor unreadable: nothing changed");
        return;
    case SettingsWatchOnly:
        put(w, "watch only: nothing changed");
        return;
    case SettingsOtherOwner:
        put(w, "another monitor holds the settings: nothing changed");
        return;
    }
}

} // namespace

size_t format_startup_line(const StartupFacts& f, char* out, size_t size)
{
    // Even the terminator needs a byte, so an empty buffer is left untouched.
    if (size == 0)
        return 0;
    TextBuffer w = {out, size, 0, false};
    out[0] = '\0';
    put_printable(&w, f.device);
    if (f.driver[0]) {
        put(&w, " (");
        put_printable(&w, f.driver);
        put(&w, ")");
    }
    put(&w, ", %s; %s; ", describe_found(f.found_by), describe_load(f.load));
    put_settings(&w, f);
    if (f.profiling_after) {
        put(&w, "; the driver's profiling ");
        put_printable(&w, f.profiling_before ? f.profiling_before : "");
        put(&w, " \u2192 ");
        put_printable(&w, f.profiling_after);
        put(&w, " until the end");
    }
    if (f.thermal && f.thermal[0]) {
        put(&w, "; ");
        put_printable(&w, f.thermal);
    }
    // The newline has a byte kept for it whatever came before.
    if (w.len + 1 < size) {
        out[w.len++] = '\n';
        out[w.len] = '\0';
    } else if (size >= 2) {
        // The text fills the buffer, so its last character gives way to the newline: with 512
        // bytes, the newline goes to index 510, the terminator to 511, and 511 is returned.
        out[size - 2] = '\n';
        out[size - 1] = '\0';
        w.len = size - 1;
    }
    return w.len;
}
