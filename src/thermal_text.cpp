/*
 * Parses node texts strictly, keeps the power table sorted, adds up the tallies and decides which
 * node a check reads. The matchers rest on starts_with, match_digits and at_end, so a text with
 * anything left over is refused whole, and a refused number leaves the caller's variable
 * untouched. Nothing here keeps state between calls; the callers own the model, tally and plan.
 */
#include "thermal_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The text ends here: its end, or the one newline sysfs puts after a value.
bool at_end(const char* p)
{
    return *p == '\0' || (*p == '\n' && p[1] == '\0');
}

bool starts_with(const char* text, const char* prefix, const char** rest)
{
    size_t len = strlen(prefix);
    if (strncmp(text, prefix, len) != 0)
        return false;
    *rest = text + len;
    return true;
}

// Decimal digits up to the end; false without any, or past `limit`.
bool match_digits(const char* p, uint64_t limit, uint64_t* value)
{
    uint64_t v = 0;
    const char* start = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit also prevents overflow: the callers' limits fit in 32 bits, so
        // v * 10 + 9 fits in 64. "4294967296" against UINT32_MAX fails on its last digit.
        if (v > limit)
            return false;
    }
    if (p == start || !at_end(p))
        return false;
    *value = v;
    return true;
}

} // namespace

bool names_devfreq_cooling(const char* type, const char* name)
{
    const char* rest = nullptr;
    // An empty name is refused, as it would otherwise match a bare "devfreq-".
    if (!starts_with(type, "devfreq-", &rest) || name[0] == '\0')
        return false;
    size_t len = strlen(name);
    // The end test stops a name from matching a longer one: "gpu" does not match "devfreq-gpu1".
    return strncmp(rest, name, len) == 0 && at_end(rest + len);
}

bool is_numbered_devfreq_cooling(const char* type)
{
    const char* rest = nullptr;
    uint64_t n = 0;
    return starts_with(type, "thermal-devfreq-", &rest) && match_digits(rest, UINT32_MAX, &n);
}

bool is_gpu_zone_type(const char* type)
{
    const char* rest = nullptr;
    if (!starts_with(type, "gpu", &rest))
        return false;
    // The digits are optional, but nothing else may stand before "-thermal": "gpu12-thermal"
    // passes and "gpu-x-thermal" does not.
    while (*rest >= '0' && *rest <= '9')
        ++rest;
    return starts_with(rest, "-thermal", &rest) && at_end(rest);
}

bool is_passive_trip(const char* type)
{
    const char* rest = nullptr;
    return starts_with(type, "passive", &rest) && at_end(rest);
}

bool match_millidegrees(const char* text, int32_t* millidegrees)
{
    bool negative = text[0] == '-';
    uint64_t v = 0;
    // The magnitude stops at INT32_MAX, so the negation below cannot overflow and INT32_MIN is
    // never a result.
    if (!match_digits(text + (negative ? 1 : 0), INT32_MAX, &v))
        return false;
    *millidegrees = negative ? -static_cast<int32_t>(v) : static_cast<int32_t>(v);
    return true;
}

bool match_state(const char* text, uint32_t* state)
{
    uint64_t v = 0;
    if (!match_digits(text, UINT32_MAX, &v))
        return false;
    *state = static_cast<uint32_t>(v);
    return true;
}

size_t format_temp_c(int32_t millidegrees, char* out)
{
    int64_t m = millidegrees;
    bool negative = m < 0;
    // Widened to 64 bits first, so that negating INT32_MIN fits. Adding 50 rounds the half up in
    // magnitude: 45050 gives 451 tenths, 45049 gives 450.
    uint64_t tenths = static_cast<uint64_t>((negative ? -m : m) + 50) / 100;
    // -0.04 rounds to 0.0, and is written without a sign.
    int len =
        snprintf(out, TempTextCapacity, "%s%llu.%llu", negative && tenths ? "-" : "",
                 static_cast<unsigned long long>(tenths / 10), static_cast<unsigned long long>(tenths % 10));
    return len > 0 ? static_cast<size_t>(len) : 0;
}

double rounded_temp_c(int32_t millidegrees)
{
    // Adding 0.0 turns -0.0 into 0.0, which prints without a sign.
    return std::round(millidegrees / 100.0) / 10.0 + 0.0;
}

bool add_power_state(EnergyModel* model, uint64_t khz, uint64_t microwatts)
{
    if (model->states >= MaxPowerStates)
        return false;
    uint32_t i = 0;
    while (i < model->states && model->khz[i] < khz)
        ++i;
    if (i < model->states && model->khz[i] == khz)
        return false;
    // Moves from the top down, so no entry is overwritten before it is copied. Adding 600 to 200,
    // 400, 800 moves 800 to slot 3 and frees slot 2.
    for (uint32_t j = model->states; j > i; --j) {
        model->khz[j] = model->khz[j - 1];
        model->microwatts[j] = model->microwatts[j - 1];
    }
    model->khz[i] = khz;
    model->microwatts[i] = microwatts;
    ++model->states;
    return true;
}

uint64_t power_at(const EnergyModel& model, uint64_t hz)
{
    if (model.states == 0)
        return 0;
    // The model lists each operating point in whole kHz, cut short: an
    // operating point of 124999998 Hz is its state 124999.
    uint64_t khz = hz / 1000;
    // The ascending order makes the first match the lowest one: with states at 200000 and 400000
    // kHz, 300 MHz takes the power of 400000.
    for (uint32_t i = 0; i < model.states; ++i)
        if (model.khz[i] >= khz)
            return model.microwatts[i];
    return model.microwatts[model.states - 1];
}

double interval_joules(uint64_t interval_ns, uint64_t microwatts, double busy_pct)
{
    // One second at 2000000 µW and 50 percent busy gives 1 J.
    return static_cast<double>(interval_ns) * 1e-9 * static_cast<double>(microwatts) * 1e-6 * busy_pct /
           100.0;
}

void tally_temp(ThermalTally* tally, int32_t millidegrees)
{
    // The first read is taken whatever it is, or a run wholly below zero would keep the initial 0
    // as its maximum.
    if (tally->temp_reads == 0 || millidegrees > tally->temp_max_mc)
        tally->temp_max_mc = millidegrees;
    ++tally->temp_reads;
    tally->temp_sum_c += millidegrees / 1000.0;
}

void tally_energy(ThermalTally* tally, uint64_t interval_ns, double joules)
{
    tally->energy_ns += interval_ns;
    tally->energy_j += joules;
}

void tally_temp_time(ThermalTally* tally, int32_t millidegrees, uint64_t interval_ns)
{
    tally->temp_c_ns += millidegrees / 1000.0 * static_cast<double>(interval_ns);
    tally->temp_ns += interval_ns;
}

double mean_temp_c(const ThermalTally& tally)
{
    // One second at 45 degrees and three at 55 give 52.5, where a plain mean of two reads gives
    // 50.
    if (tally.temp_ns)
        return tally.temp_c_ns / static_cast<double>(tally.temp_ns);
    return tally.temp_reads ? tally.temp_sum_c / static_cast<double>(tally.temp_reads) : 0.0;
}

bool state_is_idle(const ThermalPlan& plan)
{
    // Without a frequency list there is no top to compare with.
    return plan.has_cooling && plan.limit_known && plan.top_hz != 0 && plan.limit_hz >= plan.top_hz;
}

ThermalRead choose_thermal_read(const ThermalPlan& plan)
{
    if (!plan.has_cooling || state_is_idle(plan))
        return plan.has_zone ? ThermalReadTemp : ThermalReadNone;
    if (!plan.has_zone)
        return ThermalReadState;
    // A state not yet read comes first even when the limit is unknown, which the test below adds.
    // With a top of 800 MHz, a cap moving from 600 to 400 MHz is read at once; while it stays at
    // 400 the zone and the state alternate.
    bool moved = plan.limit_known && (!plan.state_read || plan.state_limit_hz != plan.limit_hz);
    if (moved || !plan.state_read)
        return ThermalReadState;
    return plan.state_last ? ThermalReadTemp : ThermalReadState;
}

size_t format_thermal_found(const char* zone, const char* cooling, uint32_t power_states, char* out,
                            size_t size)
{
    char model[48];
    if (power_states)
        snprintf(model, sizeof model, "energy model %u states", power_states);
    else
        snprintf(model, sizeof model, "no energy model");
    // An absent part's name is empty, so it prints nothing after "no zone". The length returned is
    // that of the full text, so a result of `size` or more means it was cut.
    int len = snprintf(out, size, "thermal: %s%s, %s%s, %s", zone[0] ? "zone " : "no zone", zone,
                       cooling[0] ? "cooling device " : "no cooling device", cooling, model);
    return len > 0 ? static_cast<size_t>(len) : 0;
}
