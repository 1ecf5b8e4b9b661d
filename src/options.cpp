#include "options.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

bool parse_whole_number(const char* text, uint32_t min, uint32_t max, uint32_t* value)
{
    if (*text == '\0')
        return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked per digit: a long enough number would wrap even 64 bits.
        if (v > max)
            return false;
    }
    if (v < min)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

namespace {

// A leading ':' makes a missing value its own case; '+' is not used, so
// operands may come anywhere and are found after the options.
constexpr char ShortOptions[] = ":i:n:o:f:m:sqwd:phV";

const option LongOptions[] = {
    {"interval", required_argument, nullptr, 'i'},
    {"count", required_argument, nullptr, 'n'},
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, 'f'},
    {"metrics", required_argument, nullptr, 'm'},
    {"summary", optional_argument, nullptr, 's'},
    {"quiet", no_argument, nullptr, 'q'},
    {"watch-only", no_argument, nullptr, 'w'},
    {"device", required_argument, nullptr, 'd'},
    {"processes", no_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

bool is_long(const char* arg)
{
    return arg[0] == '-' && arg[1] == '-';
}

// The option as the user typed it, up to any '=': "--interval" or "-i".
void name_option(const char* typed, int short_name, char* out, size_t size)
{
    if (typed && is_long(typed)) {
        size_t len = strcspn(typed, "=");
        snprintf(out, size, "%.*s", static_cast<int>(len), typed);
    } else {
        snprintf(out, size, "-%c", short_name);
    }
}

// The sinks a run can write its samples to besides the live line, as the
// hint for an option that needs one names them.
constexpr char SinkChoices[] = "-o FILE, -m FILE or -s";

// The option's full name: "--quiet" when given long, however abbreviated,
// else "-q". Inside a cluster the word getopt last passed is not this
// option's, so the word typed cannot tell.
void name_given(int long_index, int short_name, char* out, size_t size)
{
    if (long_index >= 0)
        snprintf(out, size, "--%s", LongOptions[long_index].name);
    else
        snprintf(out, size, "-%c", short_name);
}

} // namespace

bool has_any_output(const Options* options)
{
    return options->output != nullptr || options->metrics != nullptr || options->summary != SummaryNone;
}

bool parse_options(int argc, char* const* argv, Options* options, char* error, size_t error_size)
{
    *options = {DefaultIntervalMs, 0, nullptr, FormatCsv, SummaryNone, false, nullptr, false, nullptr, false, false, false};
    error[0] = '\0';
    opterr = 0;
    optind = 0; // 0, not 1: GNU getopt then resets all of its state
    // How -q and -f were given, for a complaint once every word is read.
    char quiet_name[16] = "";
    char format_name[16] = "";
    for (;;) {
        int long_index = -1;
        int c = getopt_long(argc, argv, ShortOptions, LongOptions, &long_index);
        if (c == -1)
            break;
        // After a fault in a long option, or a missing value, getopt has
        // moved past the word that holds it.
        const char* typed = optind > 0 ? argv[optind - 1] : nullptr;
        char name[64];
        switch (c) {
        case 'i':
            if (!parse_whole_number(optarg, MinIntervalMs, MaxIntervalMs, &options->interval_ms)) {
                snprintf(error, error_size,
                         "invalid interval '%s': a whole number of milliseconds from 10 to 60000", optarg);
                return false;
            }
            break;
        case 'n':
            if (!parse_whole_number(optarg, 0, UINT32_MAX, &options->count)) {
                snprintf(error, error_size, "invalid count '%s': a whole number from 0 to 4294967295",
                         optarg);
                return false;
            }
            break;
        case 'o':
            if (*optarg == '\0') {
                snprintf(error, error_size, "invalid output '': a file name, or '-' for standard output");
                return false;
            }
            options->output = optarg;
            break;
        case 'f':
            if (strcmp(optarg, "csv") == 0)
                options->format = FormatCsv;
            else if (strcmp(optarg, "json") == 0)
                options->format = FormatJson;
            else {
                snprintf(error, error_size, "invalid format '%s': csv or json", optarg);
                return false;
            }
            name_given(long_index, 'f', format_name, sizeof format_name);
            break;
        case 'm':
            if (*optarg == '\0') {
                snprintf(error, error_size, "invalid metrics file '': a file name");
                return false;
            }
            options->metrics = optarg;
            break;
        case 's':
            // Only the long form takes a form, and only after '='.
            if (!optarg || strcmp(optarg, "text") == 0)
                options->summary = SummaryText;
            else if (strcmp(optarg, "json") == 0)
                options->summary = SummaryJson;
            else {
                snprintf(error, error_size, "invalid summary form '%s': text or json", optarg);
                return false;
            }
            break;
        case 'q':
            options->quiet = true;
            name_given(long_index, 'q', quiet_name, sizeof quiet_name);
            break;
        case 'w':
            options->watch_only = true;
            break;
        case 'p':
            options->processes = true;
            break;
        case 'd':
            // Whether the name is a devfreq device is the platform's to
            // say; an empty one never is, so it is a wrong command line.
            if (*optarg == '\0') {
                snprintf(error, error_size, "invalid device '': a devfreq device's name");
                return false;
            }
            options->device = optarg;
            break;
        case 'h':
            options->help = true;
            break;
        case 'V':
            options->version = true;
            break;
        case ':':
            name_option(typed, optopt, name, sizeof name);
            snprintf(error, error_size, "option '%s' needs a value", name);
            return false;
        default:
            // optopt is 0 for a long option nobody knows, and a known letter
            // only for a long option given a value it does not take.
            if (optopt == 0)
                snprintf(error, error_size, "unknown option '%s'", typed ? typed : "");
            else if (optopt == ':' || !strchr(ShortOptions, optopt))
                snprintf(error, error_size, "unknown option '-%c'", optopt);
            else {
                name_option(typed, optopt, name, sizeof name);
                snprintf(error, error_size, "option '%s' takes no value", name);
            }
            return false;
        }
    }
    if (optind < argc) {
        snprintf(error, error_size, "unexpected operand '%s'", argv[optind]);
        return false;
    }
    // A run that shows and records nothing only holds the GPU pinned (or, with
    // -w, just runs) until someone kills it, and a format with no trace to
    // shape means the trace was forgotten: a typo either way. Help and version
    // run no monitor.
    if (options->help || options->version)
        return true;
    if (options->quiet && !has_any_output(options)) {
        snprintf(error, error_size, "option '%s' leaves nothing to show or record: add %s", quiet_name,
                 SinkChoices);
        return false;
    }
    if (format_name[0] && !options->output) {
        snprintf(error, error_size,
                 "option '%s' sets the format of a trace, but none is written: add -o FILE", format_name);
        return false;
    }
    return true;
}
