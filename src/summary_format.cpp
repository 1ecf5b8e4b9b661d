/*
 * Turns a stopped run's account into a SummaryReport and prints that report as text or as one line
 * of JSON. report_run clears the report and fills in all but heat and energy; report_thermal adds
 * those, so it has to come second. The two formatters then only read the report, writing piece by
 * piece into a TextBuffer over the caller's memory. Statuses and flags in the report decide
 * whether a figure is printed or said to be unknown. No state is kept between calls.
 */
#include "summary_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "text_buffer.h"

namespace {

// A frequency in MHz, with the decimals it has: "200", "266.5".
struct MhzText {
    // Returned by value, so mhz(x).text can be handed straight to put: the temporary lives until
    // that call is over, and two calls never share a buffer. The widest value takes 14 digits, the
    // point, six decimals and the terminator, 22 bytes.
    char text[32];
};

MhzText mhz(uint64_t hz)
{
    MhzText m;
    uint64_t whole = hz / 1000000;
    uint64_t rest = hz % 1000000;
    // Whole values must leave here: a rest of 0 would keep the loop below dividing for ever.
    if (rest == 0) {
        snprintf(m.text, sizeof m.text, "%llu", static_cast<unsigned long long>(whole));
        return m;
    }
    int digits = 6;
    while (rest % 10 == 0) {
        rest /= 10;
        --digits;
    }
    // The width puts back the zeros lost in the number: 5000250 Hz ends as 25 with five digits,
    // and prints as "5.00025".
    snprintf(m.text, sizeof m.text, "%llu.%0*llu", static_cast<unsigned long long>(whole), digits,
             static_cast<unsigned long long>(rest));
    return m;
}

// A percentage, and 0 when there is nothing to take a share of, so a run without samples prints
// 0.0 rather than NaN.
double share_of(uint64_t part, uint64_t whole)
{
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The whole that each row's share is taken of. Using the rows' own sum rather than the run's
// length makes the shares add up to 100 % but for rounding, even where the kernel's count differs
// a little from the run.
uint64_t total_time_ms(const SummaryReport& r)
{
    uint64_t sum = 0;
    for (uint32_t i = 0; i < r.states; ++i)
        sum += r.rows[i].time_ms;
    return sum;
}

// The reason as a person reads it. The formatters ask only when the times came from the samples,
// so TransStatUsed has no words. A new reason needs a case here and in fallback_name.
const char* fallback_text(TransStatFallback why)
{
    switch (why) {
    case TransStatAbsent:
        return "trans_stat cannot be opened";
    case TransStatNoTable:
        return "trans_stat says \"Not Supported.\"";
    case TransStatReadFailed:
        return "trans_stat could not be read";
    case TransStatTableChanged:
        return "trans_stat was reset or changed during the run";
    case TransStatLonger:
        return "trans_stat counted more time than the run had";
    case TransStatShorter:
        return "trans_stat counted less time than the run had, a reset it does not show";
    case TransStatUsed:
        break;
    }
    return "";
}

// The same reasons as fixed words for the JSON; a program may compare them, so rewording one
// changes the output format.
const char* fallback_name(TransStatFallback why)
{
    switch (why) {
    case TransStatAbsent:
        return "absent";
    case TransStatNoTable:
        return "not_supported";
    case TransStatReadFailed:
        return "read_failed";
    case TransStatTableChanged:
        return "changed";
    case TransStatLonger:
        return "longer_than_the_run";
    case TransStatShorter:
        return "shorter_than_the_run";
    case TransStatUsed:
        break;
    }
    return "";
}

// Said only where the run saw whose cap it was.
const char* cause_text(CapCause cause)
{
    switch (cause) {
    case CapAnotherRequest:
        return "another request's cap, seen at the switch";
    case CapCoolingDevice:
        return "the GPU's cooling device";
    case CapUnknown:
    case CapCauses:
        break;
    }
    return "";
}

// Unlike cause_text, this has a word for an unknown cause: the JSON writes its key whenever the
// limit was read, while the text leaves the clause out.
const char* cause_name(CapCause cause)
{
    switch (cause) {
    case CapAnotherRequest:
        return "another_request";
    case CapCoolingDevice:
        return "cooling_device";
    case CapUnknown:
    case CapCauses:
        break;
    }
    return "unknown";
}

// Only for a status other than UtilKnown: whatever is not UtilAbsent is described as unread.
const char* unknown_util_text(UtilStatus status)
{
    return status == UtilAbsent ? "the GPU has no utilisation figures" : "no sample read it";
}

void put_util_line(TextBuffer* out, const char* name, const UtilFigures& u, UtilStatus status)
{
    // The figures are not looked at unless the status vouches for them; a histogram without reads
    // would otherwise pass for an idle GPU.
    if (status != UtilKnown) {
        put(out, "%-13s not known, %s\n", name, unknown_util_text(status));
        return;
    }
    put(out, "%-13s mean %6.2f %%  p50 %6.2f %%  p90 %6.2f %%  p99 %6.2f %%  max %6.2f %%\n", name, u.mean,
        u.p50, u.p90, u.p99, u.max);
}

void put_util_json(TextBuffer* out, const char* name, const UtilFigures& u, UtilStatus status)
{
    // Null keeps the key in place and sets an unknown figure apart from a measured 0.
    if (status != UtilKnown) {
        put(out, "\"%s\":null", name);
        return;
    }
    put(out, "\"%s\":{\"mean\":%.2f,\"p50\":%.2f,\"p90\":%.2f,\"p99\":%.2f,\"max\":%.2f}", name, u.mean,
        u.p50, u.p90, u.p99, u.max);
}

UtilStatus status_of(const UtilHistogram& histogram, const UtilTally& tally)
{
    // A run without samples counts as known and shows zeros. Only when samples were taken and none
    // reached this histogram is the figure missing: 100 samples and a count of 0 give UtilAbsent
    // if the tally says there is no source, else UtilUnread.
    if (histogram.count != 0 || tally.samples == 0)
        return UtilKnown;
    return tally.util_absent ? UtilAbsent : UtilUnread;
}

// "Capped by: ..." with the time of each cause that held the limit, the
// cooling device's with the lowest cap it held. A cause the run never saw
// is not named.
void put_capped_by_text(TextBuffer* out, const SummaryReport& r)
{
    put(out, "Capped by:");
    // The first cause printed follows a space and later ones a comma, whichever of them are there:
    // 2 s of another request alone gives "Capped by: another request 2.000 s".
    const char* sep = " ";
    if (r.capped_by_ns[CapCoolingDevice]) {
        put(out, "%scooling device %.3f s", sep, static_cast<double>(r.capped_by_ns[CapCoolingDevice]) / 1e9);
        if (r.cooling_cap_hz)
            put(out, " (down to %s MHz)", mhz(r.cooling_cap_hz).text);
        sep = ", ";
    }
    if (r.capped_by_ns[CapAnotherRequest]) {
        put(out, "%sanother request %.3f s", sep,
            static_cast<double>(r.capped_by_ns[CapAnotherRequest]) / 1e9);
        sep = ", ";
    }
    if (r.capped_by_ns[CapUnknown])
        put(out, "%sunknown %.3f s", sep, static_cast<double>(r.capped_by_ns[CapUnknown]) / 1e9);
    put(out, "\n");
}

void put_thermal_text(TextBuffer* out, const SummaryReport& r)
{
    if (!r.zone[0]) {
        // A GPU without a zone: nothing to say.
    } else if (r.temp_reads == 0) {
        put(out, "Temperature (");
        put_printable(out, r.zone);
        put(out, "): not known, it could not be read\n");
    } else {
        put(out, "Temperature (");
        put_printable(out, r.zone);
        put(out, "): mean %.1f C, max %.1f C", r.temp_mean_c, r.temp_max_c);
        // The margin is negative once the trip was passed: a trip at 85.0 C and a maximum of 88.5
        // C give -3.5 C.
        if (r.has_passive_trip)
            put(out, ", passive trip at %.1f C, margin %.1f C", r.passive_trip_c,
                r.passive_trip_c - r.temp_max_c);
        put(out, "\n");
    }
    if (r.has_energy_model)
        put(out, "Energy (estimate from the kernel's energy model): %.3f J, mean %.3f W\n", r.energy_j,
            r.mean_watts);
}

// A JSON string of a sysfs name: quotes, backslashes and control bytes
// escaped, and each byte past ASCII by its code: a name is bytes, not
// always UTF-8, and the line must stay valid.
void put_json_string(TextBuffer* out, const char* text)
{
    put(out, "\"");
    for (const char* p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\')
            put(out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7f)
            put(out, "\\u%04x", c);
        else
            put(out, "%c", c);
    }
    put(out, "\"");
}

// Every key is written whatever was found, with null for what is not known, so the object keeps
// its shape. It begins with a comma and leaves the outer brace open: the caller must have written
// a member before it and closes the object after it.
void put_thermal_json(TextBuffer* out, const SummaryReport& r)
{
    put(out, ",\"thermal\":{\"zone\":");
    if (r.zone[0])
        put_json_string(out, r.zone);
    else
        put(out, "null");
    if (r.temp_reads)
        put(out, ",\"temp_mean_c\":%.1f,\"temp_max_c\":%.1f", r.temp_mean_c, r.temp_max_c);
    else
        put(out, ",\"temp_mean_c\":null,\"temp_max_c\":null");
    if (r.has_passive_trip)
        put(out, ",\"passive_trip_c\":%.1f", r.passive_trip_c);
    else
        put(out, ",\"passive_trip_c\":null");
    // A margin needs both the trip and a temperature. Either branch also closes the "thermal"
    // object, so a member added after this one has to take over the brace.
    if (r.has_passive_trip && r.temp_reads)
        put(out, ",\"margin_c\":%.1f}", r.passive_trip_c - r.temp_max_c);
    else
        put(out, ",\"margin_c\":null}");
    if (r.limit_read) {
        put(out, ",\"capped_by\":{\"cooling_device_s\":%.3f,\"cooling_device_cap_hz\":",
            static_cast<double>(r.capped_by_ns[CapCoolingDevice]) / 1e9);
        // 0 means the cooling device held no cap, and is written as null rather than as a cap of 0
        // Hz.
        if (r.cooling_cap_hz)
            put(out, "%u", r.cooling_cap_hz);
        else
            put(out, "null");
        put(out, ",\"another_request_s\":%.3f,\"unknown_s\":%.3f}",
            static_cast<double>(r.capped_by_ns[CapAnotherRequest]) / 1e9,
            static_cast<double>(r.capped_by_ns[CapUnknown]) / 1e9);
    } else {
        put(out, ",\"capped_by\":null");
    }
    if (r.has_energy_model)
        put(out, ",\"energy_estimate\":{\"joules\":%.3f,\"mean_watts\":%.3f}", r.energy_j, r.mean_watts);
    else
        put(out, ",\"energy_estimate\":null");
}

} // namespace

// Has to follow report_run, which wipes the report. The trip's temperature is converted even
// without a trip, so has_passive_trip must be checked before it is used.
void report_thermal(const ThermalTally& tally, const char* zone, bool has_passive_trip,
                    int32_t passive_trip_mc, uint32_t power_states, SummaryReport* r)
{
    // A zone name longer than the field is cut, still terminated.
    snprintf(r->zone, sizeof r->zone, "%s", zone);
    r->temp_reads = tally.temp_reads;
    // Rounded as the records round a read, so that one read's mean is its max.
    r->temp_mean_c = rounded_temp_c(static_cast<int32_t>(std::llround(mean_temp_c(tally) * 1000)));
    r->temp_max_c = rounded_temp_c(tally.temp_max_mc);
    r->has_passive_trip = has_passive_trip;
    r->passive_trip_c = rounded_temp_c(passive_trip_mc);
    r->has_energy_model = power_states != 0;
    r->energy_j = tally.energy_j;
    // Averaged over the time the estimate covers, not the run's length: 6 J over 4 s is 1.5 W.
    // Without covered time it is 0 rather than a division by zero.
    r->mean_watts = tally.energy_ns ? tally.energy_j / (static_cast<double>(tally.energy_ns) / 1e9) : 0.0;
}

UtilFigures summarize_util(const UtilHistogram& histogram)
{
    return {util_mean(histogram), util_percentile(histogram, 50), util_percentile(histogram, 90),
            util_percentile(histogram, 99), static_cast<double>(histogram.max)};
}

void report_util(const UtilTally& tally, SummaryReport* report)
{
    report->instant = summarize_util(tally.instant);
    report->norm = summarize_util(tally.norm);
    // Each figure has its own status, since one histogram may have reads while the other has none.
    report->instant_status = status_of(tally.instant, tally);
    report->norm_status = status_of(tally.norm, tally);
    report->saturated = tally.saturated;
    report->saturation_samples = tally.saturation_samples;
}

void sort_freq_rows(SummaryReport* report)
{
    // At most 32 rows: an insertion sort.
    for (uint32_t i = 1; i < report->states; ++i) {
        // The row is copied out first because the shift below overwrites its slot. For 800, 400,
        // 600: 400 moves before 800, then 600 stops behind 400. The strict comparison leaves rows
        // of equal frequency in their order.
        FreqRow row = report->rows[i];
        uint32_t j = i;
        for (; j > 0 && report->rows[j - 1].hz > row.hz; --j)
            report->rows[j] = report->rows[j - 1];
        report->rows[j] = row;
    }
}

// Starts by clearing the whole report, so anything put there earlier is lost, report_thermal's
// figures included. The account must have stopped, as its end time and the kernel's figures are
// read here.
void report_run(const RunAccount& a, SummaryReport* r)
{
    *r = {};
    // Without a sample there is no first time to count from, so the length is 0.
    r->length_ns = a.samples ? a.end_ns - a.first_ns : 0;
    r->samples = a.samples;
    r->slots_skipped = a.slots_skipped;
    report_util(a.util, r);
    r->top_hz = a.top_hz;
    r->limit_read = a.max_limit_read;
    r->capped_ns = capped_ns(a);
    r->cap_cause = main_cap_cause(a);
    for (uint32_t c = 0; c < CapCauses; ++c)
        r->capped_by_ns[c] = a.capped_ns[c];
    r->cooling_cap_hz = a.cooling_cap_hz;
    TransStatFallback why;
    // One source is chosen for the whole report; kernel_covers_run also gives the reason the text
    // and JSON name when the samples are used instead.
    r->source = kernel_covers_run(a, &why) ? FromTransStat : FromSamples;
    r->fallback = why;
    r->states = a.states;
    for (uint32_t i = 0; i < a.states; ++i) {
        const FreqState& f = a.state[i];
        // Samples are timed in nanoseconds and the kernel's rows in milliseconds, so sampled time
        // is rounded to the nearest millisecond: 1499999 ns becomes 1 and 1500000 ns becomes 2.
        if (r->source == FromTransStat)
            r->rows[i] = {f.hz, f.kernel_ms, f.kernel_entries};
        else
            r->rows[i] = {f.hz, (f.sampled_ns + 500000) / 1000000, f.sampled_entries};
    }
    // Taken from the same source as the rows; mixing the two would give a total that does not
    // belong to the entries listed above it.
    r->transitions = r->source == FromTransStat ? a.kernel_transitions : a.sample_transitions;
    // Comes last, once the rows and their number are set: the formatters print rows in the order
    // stored.
    sort_freq_rows(r);
}

size_t format_summary_text(const SummaryReport& r, char* text, size_t size)
{
    TextBuffer out = {text, size, 0, false};
    // put writes nothing into a one-byte buffer, so the empty text is terminated here; a size of 0
    // leaves no byte to write.
    if (size)
        text[0] = '\0';
    put(&out, "Summary: %.3f s, %llu samples, %llu slots skipped\n", static_cast<double>(r.length_ns) / 1e9,
        static_cast<unsigned long long>(r.samples), static_cast<unsigned long long>(r.slots_skipped));
    put_util_line(&out, "Instant Util", r.instant, r.instant_status);
    put_util_line(&out, "Norm Util", r.norm, r.norm_status);
    if (r.source == FromTransStat)
        put(&out, "Time at each frequency (from trans_stat):\n");
    else
        put(&out, "Time at each frequency (from the samples: %s):\n", fallback_text(r.fallback));
    // For rows of 1500 and 4500 ms the whole is 6000, and the shares print as 25.0 % and 75.0 %.
    uint64_t whole = total_time_ms(r);
    for (uint32_t i = 0; i < r.states; ++i) {
        const FreqRow& row = r.rows[i];
        put(&out, "%8s MHz", mhz(row.hz).text);
        put(&out, "  %10.3f s  %5.1f %%  %llu transitions in\n", static_cast<double>(row.time_ms) / 1e3,
            share_of(row.time_ms, whole), static_cast<unsigned long long>(row.transitions));
    }
    put(&out, "Transitions: %llu\n", static_cast<unsigned long long>(r.transitions));
    if (r.limit_read) {
        // This share is of the run's length, unlike the rows' shares: 3 s capped in a run of 12 s
        // is 25.0 %.
        put(&out, "Upper limit below the top: %.3f s (%.1f %%)", static_cast<double>(r.capped_ns) / 1e9,
            share_of(r.capped_ns, r.length_ns));
        if (r.capped_ns != 0 && r.cap_cause != CapUnknown)
            put(&out, ", %s", cause_text(r.cap_cause));
        put(&out, "\n");
        if (r.capped_ns != 0)
            put_capped_by_text(&out, r);
    } else {
        put(&out, "Upper limit below the top: not known, it could not be read\n");
    }
    // Saturation is judged from Instant Util, so it is unknown whenever that figure is. Its share
    // is of the samples that read both utilisation and frequency, not of all samples.
    if (r.instant_status != UtilKnown)
        put(&out, "Saturated: not known, %s\n", unknown_util_text(r.instant_status));
    else
        put(&out, "Saturated: %.1f %% of samples (Instant Util >= 90 %% at %s MHz)\n",
            share_of(r.saturated, r.saturation_samples), mhz(r.top_hz).text);
    put_thermal_text(&out, r);
    return out.len;
}

// The buffer has to hold the whole object, as SummaryCapacity is meant to: put cuts at the end,
// and a cut object is no longer JSON. Pieces carry their own commas, so moving one means checking
// its neighbours.
size_t format_summary_json(const SummaryReport& r, char* text, size_t size)
{
    TextBuffer out = {text, size, 0, false};
    if (size)
        text[0] = '\0';
    put(&out, "{\"length_s\":%.3f,\"samples\":%llu,\"slots_skipped\":%llu,",
        static_cast<double>(r.length_ns) / 1e9, static_cast<unsigned long long>(r.samples),
        static_cast<unsigned long long>(r.slots_skipped));
    put_util_json(&out, "instant_util_pct", r.instant, r.instant_status);
    put(&out, ",");
    put_util_json(&out, "norm_util_pct", r.norm, r.norm_status);
    if (r.source == FromTransStat)
        put(&out, ",\"freq_time_source\":\"trans_stat\",\"trans_stat_fallback\":null");
    else
        put(&out, ",\"freq_time_source\":\"samples\",\"trans_stat_fallback\":\"%s\"",
            fallback_name(r.fallback));
    put(&out, ",\"frequencies\":[");
    uint64_t whole = total_time_ms(r);
    for (uint32_t i = 0; i < r.states; ++i) {
        const FreqRow& row = r.rows[i];
        // The comma goes before each row but the first, so a list of no rows is a valid empty
        // array.
        put(&out, "%s{\"hz\":%llu,\"time_s\":%.3f,\"share_pct\":%.2f,\"transitions\":%llu}", i ? "," : "",
            static_cast<unsigned long long>(row.hz), static_cast<double>(row.time_ms) / 1e3,
            share_of(row.time_ms, whole), static_cast<unsigned long long>(row.transitions));
    }
    put(&out, "],\"transitions\":%llu,\"top_hz\":%llu,", static_cast<unsigned long long>(r.transitions),
        static_cast<unsigned long long>(r.top_hz));
    if (r.limit_read)
        put(&out, "\"capped_s\":%.3f,\"capped_pct\":%.2f,\"cause\":\"%s\",",
            static_cast<double>(r.capped_ns) / 1e9, share_of(r.capped_ns, r.length_ns),
            cause_name(r.cap_cause));
    else
        put(&out, "\"capped_s\":null,\"capped_pct\":null,\"cause\":null,");
    // Follows the same status as the text does, with both keys null together.
    if (r.instant_status != UtilKnown)
        put(&out, "\"saturated_samples\":null,\"saturated_pct\":null");
    else
        put(&out, "\"saturated_samples\":%llu,\"saturated_pct\":%.2f",
            static_cast<unsigned long long>(r.saturated), share_of(r.saturated, r.saturation_samples));
    put_thermal_json(&out, r);
    put(&out, "}\n");
    return out.len;
}
