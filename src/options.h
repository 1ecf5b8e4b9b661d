// The command line: its options, their values and the usage text.
#pragma once

#include <cstddef>
#include <cstdint>

enum TraceFormat : uint32_t {
    FormatCsv,
    FormatJson,
};

enum SummaryFormat : uint32_t {
    SummaryNone,
    SummaryText,
    SummaryJson,
};

struct Options {
    uint32_t interval_ms;
    uint32_t count;     // samples before stopping by itself; 0: until a signal
    const char* output; // the trace's path, "-" for standard output, null for none
    TraceFormat format;
    SummaryFormat summary; // printed on standard error when the run ends
    bool quiet;
    const char* metrics; // the Prometheus text file's path, null for none
    bool watch_only;
    const char* device; // the devfreq device -d names, null to find the GPU
    bool processes;     // the GPU's clients by process
    bool help;
    bool version;
};

inline constexpr char ProgramName[] = "gpu_utilization_clock_tracing";
inline constexpr uint32_t MinIntervalMs = 10;
inline constexpr uint32_t MaxIntervalMs = 60000;
inline constexpr uint32_t DefaultIntervalMs = 100;

inline constexpr char UsageText[] =
    "Usage: gpu_utilization_clock_tracing [-i MS] [-n COUNT] [-o FILE] [-f csv|json]\n"
    "                                     [-m FILE] [-s] [-q] [-w] [-d NAME] [-p]\n"
    "       gpu_utilization_clock_tracing -h | --help\n"
    "       gpu_utilization_clock_tracing -V | --version\n"
    "Shows the GPU's utilisation, frequency and shader cores on one live line,\n"
    "and can record every sample to a file.\n"
    "\n"
    "  -i, --interval=MS    sampling period in milliseconds, 10 to 60000 (default 100)\n"
    "  -n, --count=COUNT    stop after COUNT samples (default 0: until a signal)\n"
    "  -o, --output=FILE    also write one record per sample to FILE;\n"
    "                       '-' writes the records to standard output instead of\n"
    "                       the live line\n"
    "  -f, --format=FORMAT  record format: csv (default) or json (JSON Lines);\n"
    "                       needs -o\n"
    "  -m, --metrics=FILE   also keep FILE in Prometheus' text format, replaced\n"
    "                       whole at most once a second and at the end (for\n"
    "                       node_exporter's textfile collector: a name ending .prom)\n"
    "  -s, --summary[=FORM] when the run ends, print a summary on standard error:\n"
    "                       the utilisation's mean and percentiles, the time at\n"
    "                       each frequency, the time capped; FORM is text\n"
    "                       (default) or json (one JSON object)\n"
    "  -q, --quiet          no header, rule or live line; needs -o, -m or -s\n"
    "  -w, --watch-only     never change a devfreq setting\n"
    "  -d, --device=NAME    use the devfreq device /sys/class/devfreq/NAME, as\n"
    "                       when the GPU is not found or several are\n"
    "  -p, --processes      the GPU's clients by process: each one's share of the\n"
    "                       GPU's time and resident memory, below the live line,\n"
    "                       in JSON records (with -f csv: in FILE's stem plus\n"
    "                       .clients.csv), the summary and the metrics\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP puts the GPU's settings back and ends the run.\n";

inline constexpr char TryHelpLine[] = "Try 'gpu_utilization_clock_tracing --help'.\n";

// A whole decimal number from min to max, digits only: no sign, blank or
// base prefix. False for anything else.
bool parse_whole_number(const char* text, uint32_t min, uint32_t max, uint32_t* value);

// Whether the run writes its samples anywhere besides the live line. Every
// sink the command line can name belongs here: -q needs one of them.
bool has_any_output(const Options* options);

// Fills `options` from the command line with getopt_long's conventions
// (options and operands may mix; long options may be abbreviated). Refuses
// -q with no other output and -f with no trace, as they would do nothing.
// On a fault returns false with the line that says what is wrong in `error`,
// after "gpu_utilization_clock_tracing: " and without a newline. Prints
// nothing. Restarts getopt's scan, so it may be called again.
bool parse_options(int argc, char* const* argv, Options* options, char* error, size_t error_size);
