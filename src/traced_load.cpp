#include "traced_load.h"

#include "schedule.h"

void start_traced_load(TracedLoad* load, const TracedReading& base, uint64_t polling_ms, uint64_t now_ns)
{
    *load = {};
    load->read_ns = now_ns;
    load->busy_sum = base.sums_read ? base.busy_sum : 0;
    load->total_sum = base.sums_read ? base.total_sum : 0;
    load->rest_known = base.rest_read;
    load->rested_ms = base.rested_ms;
    load->polling_ms = polling_ms;
}

// A tick's figures are the busy time of the events since the last reading
// over their total time plus the time the GPU rested meanwhile: a GPU that
// runtime-suspends suspends its devfreq device with it (panfrost and
// panthor do, about 50 ms after it goes idle), which then raises no event
// until it resumes, and resumes with its counts afresh. The events' times
// are in the driver's unit, halved seven times by simple_ondemand once an
// interval's count passes 2^24, so they cannot be added to milliseconds:
// their total stands for the part of the tick the GPU did not rest, and the
// rest is added in their unit at that rate. A tick with events and no rest
// is their share alone, as the driver counted it.
bool take_traced_reading(TracedLoad* load, const TracedReading& reading, uint64_t now_ns)
{
    uint64_t tick_ms = (now_ns - load->read_ns) / NsPerMs;
    load->read_ns = now_ns;
    uint64_t busy = 0;
    uint64_t total = 0;
    if (reading.sums_read) {
        if (reading.total_sum >= load->total_sum && reading.busy_sum >= load->busy_sum &&
            reading.busy_sum - load->busy_sum <= reading.total_sum - load->total_sum) {
            busy = reading.busy_sum - load->busy_sum;
            total = reading.total_sum - load->total_sum;
        }
        // Sums that went back (the histogram cleared) start the count again.
        load->busy_sum = reading.busy_sum;
        load->total_sum = reading.total_sum;
    }
    uint64_t rest_ms = 0;
    if (reading.rest_read) {
        if (load->rest_known && reading.rested_ms > load->rested_ms)
            rest_ms = reading.rested_ms - load->rested_ms;
        load->rest_known = true;
        load->rested_ms = reading.rested_ms;
    }
    if (total == 0 && rest_ms == 0)
        return false;
    if (total == 0) {
        // Rest alone: idle, in nanoseconds.
        total = rest_ms * NsPerMs;
    } else if (rest_ms != 0) {
        // Rested all the tick, by the two clocks' rounding: the events
        // came from before it.
        if (rest_ms >= tick_ms)
            busy = 0;
        unsigned __int128 rest = static_cast<unsigned __int128>(total) * rest_ms;
        rest = rest_ms < tick_ms ? rest / (tick_ms - rest_ms) : rest;
        total = rest < UINT64_MAX - total ? total + static_cast<uint64_t>(rest) : UINT64_MAX;
    }
    // A tick that came late covers several intervals: the ratio is what
    // counts, in 32 bits.
    while (total > UINT32_MAX) {
        busy >>= 1;
        total >>= 1;
    }
    load->busy_time = static_cast<uint32_t>(busy);
    load->idle_time = static_cast<uint32_t>(total - busy);
    load->have_figures = true;
    load->figures_ns = now_ns;
    return true;
}

// The event comes once per polling interval, whatever the tick: where the
// interval is longer than the tick, most ticks find none, and the last
// figures, still the latest the kernel has, stand for them. They lapse once
// no event and no rest has come for LateAfterIntervals intervals since they
// came: the devfreq core's timer may wait for a CPU to wake, which puts an
// event off by up to an interval, but a monitor that stopped (another
// governor, a polling_interval of 0) raises none again, and repeating its
// last figures would show a load that nobody measures.
bool traced_figures_stand(const TracedLoad& load, uint64_t now_ns)
{
    return load.have_figures && now_ns - load.figures_ns <= load.polling_ms * LateAfterIntervals * NsPerMs;
}
