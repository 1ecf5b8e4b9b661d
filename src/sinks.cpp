#include "sinks.h"

#include <ctime>

#include "account_feed.h"
#include "client_live.h"
#include "client_trace.h"
#include "gpu_clients.h"
#include "live_row.h"
#include "metrics.h"
#include "schedule.h"
#include "summary.h"
#include "trace_output.h"

namespace {

// In the order each tick feeds them: the live row before the record, the
// account before the metrics and the summary that format it, and the
// summary last, so that it prints after the live line has ended.
const Sink* Sinks[10];
int SinkCount = 0;
// Those with something to do every tick, in the same order.
const Sink* TickSinks[10];
int TickSinkCount = 0;
bool WallClock = false;
bool TraceOpened = false;
bool ClientsCsvOpened = false;

bool live_line_replaced(const Options& options)
{
    return options.output[0] == '-' && options.output[1] == '\0';
}

void add_sink(const Sink* sink)
{
    Sinks[SinkCount++] = sink;
    if (sink->take)
        TickSinks[TickSinkCount++] = sink;
    WallClock = WallClock || sink->wants_wall_clock;
}

} // namespace

bool open_sinks(const Options& options)
{
    bool live_line = !options.quiet;
    const Sink* trace = nullptr;
    if (options.output) {
        trace = open_trace(options.output, options.format);
        if (!trace)
            return false;
        TraceOpened = true;
        // Standard output carries the records instead.
        if (options.output[0] == '-' && options.output[1] == '\0')
            live_line = false;
    }
    const Sink* clients_csv = nullptr;
    if (trace && options.processes && options.format == FormatCsv && !live_line_replaced(options)) {
        clients_csv = open_clients_csv(options.output);
        if (!clients_csv) {
            abandon_sinks();
            return false;
        }
        ClientsCsvOpened = true;
    }
    const Sink* metrics = nullptr;
    if (options.metrics) {
        metrics = open_metrics(options.metrics);
        if (!metrics) {
            abandon_sinks();
            return false;
        }
    }
    // The clients are read first: every sink after them shows this tick's.
    if (options.processes)
        add_sink(open_clients(uint64_t{options.interval_ms} * NsPerMs));
    if (live_line)
        add_sink(open_live_row(uint64_t{options.interval_ms} * NsPerMs, trace != nullptr));
    if (live_line && options.processes)
        add_sink(open_client_live());
    if (trace)
        add_sink(trace);
    if (clients_csv)
        add_sink(clients_csv);
    // The lower limit is the metrics' alone, and so is the kernel's table
    // between the run's ends: a summary alone costs a tick no more.
    if (metrics || options.summary != SummaryNone)
        add_sink(open_account_feed(metrics != nullptr, metrics != nullptr));
    if (metrics)
        add_sink(metrics);
    if (options.summary != SummaryNone)
        add_sink(open_summary(options.summary));
    return true;
}

void abandon_sinks()
{
    if (TraceOpened)
        abandon_trace();
    if (ClientsCsvOpened)
        abandon_clients_csv();
}

bool start_sinks()
{
    for (int i = 0; i < SinkCount; ++i)
        if (!Sinks[i]->start())
            return false;
    return true;
}

void stamp_tick(Tick* tick, uint64_t mono_ns)
{
    tick->mono_ns = mono_ns;
    if (WallClock) {
        timespec utc;
        clock_gettime(CLOCK_REALTIME, &utc);
        tick->utc_s = utc.tv_sec;
        tick->utc_ns = static_cast<uint32_t>(utc.tv_nsec);
    }
}

bool feed_sinks(const Tick& tick)
{
    for (int i = 0; i < TickSinkCount; ++i)
        if (!TickSinks[i]->take(tick))
            return false;
    return true;
}

void stop_sinks()
{
    for (int i = 0; i < SinkCount; ++i)
        if (Sinks[i]->stop)
            Sinks[i]->stop();
}

void finish_sinks()
{
    for (int i = 0; i < SinkCount; ++i)
        Sinks[i]->finish();
}
