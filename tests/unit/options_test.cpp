/*
 * Command lines go through parse_options, and the options or the error text that come out are
 * compared with tables of expected results. The parse helper turns a list of words into an argv
 * and hands back the result together with the words it points into. Each table feeds a
 * parameterised suite whose rows become separate tests, and rows for accepted lines check fields
 * while rows for refused lines check the exact message. Plain tests then cover what no single row
 * can show, such as state left over from an earlier call. The number parser behind the numeric
 * options is also called directly, with ranges of its own.
 */
#include <gtest/gtest.h>

#include "../common/case_name.h"

#include <string>
#include <vector>

#include "options.h"

namespace {

PRINT_CASES_BY_NAME

struct Parsed {
    // What parse_options returned. The tests look at it before the other fields, since options
    // counts after a success and error after a refusal.
    bool ok;
    Options options;
    std::string error;
    // The parsed options point into the command line, which must outlive
    // them; a moved vector keeps its elements where they are.
    std::vector<std::string> words;
};

// Takes the words a user would type after the program's name and adds ProgramName in front,
// because getopt starts reading at argv[1]. For {"-i", "250"} the parser gets an argc of 3.
Parsed parse(std::vector<std::string> words)
{
    Parsed p;
    // The vector came in by value, so moving from it leaves the caller's table row as it was.
    p.words = std::move(words);
    p.words.insert(p.words.begin(), ProgramName);
    // The pointers are taken after the insertion above, not before. Inserting at the front shifts
    // the strings and may reallocate the vector, and a short string keeps its characters inside
    // the object, so earlier data() pointers would go stale.
    std::vector<char*> argv;
    for (auto& w : p.words)
        argv.push_back(w.data());
    // C programs get a null pointer at argv[argc], and this stands in for it. It is not in the
    // count passed below, which comes from the words.
    argv.push_back(nullptr);
    char error[256];
    p.ok = parse_options(static_cast<int>(p.words.size()), argv.data(), &p.options, error, sizeof error);
    // Copied whatever the result, so parse_options has to leave a terminated string in the buffer
    // on success as well as on failure.
    p.error = error;
    // The argv array ends with this function, so the options may point at the characters of the
    // words but not at entries of the array.
    return p;
}

// A command line that must be accepted, with the value expected in the fields listed. The metrics
// file, the summary and the device are checked by other tests below.
struct GoodCase {
    // Unique within its table and made of letters, digits and underscores, as GoogleTest requires
    // of the names in a parameterised suite.
    const char* name;
    std::vector<std::string> words;
    uint32_t interval_ms;
    uint32_t count;
    // Null means that no output was named, which is different from "-", the word for standard
    // output.
    const char* output;
    TraceFormat format;
    bool quiet, watch_only, help, version;
};

// The first row gives the defaults the others depart from: 100 ms, a count of 0, no output, CSV.
// Rows with -q or -f also name an output unless they ask for help or the version, as the line
// would be refused otherwise. In a cluster, a letter that takes a value claims the rest of the
// word: "-qn5" is -q with a count of 5, and "-qot" is -q with output "t". A required value is the
// next word even if it starts with a dash, so "-o -n" writes to "-n" and leaves the count at 0.
const GoodCase kGoodCases[] = {
    {"none", {}, 100, 0, nullptr, FormatCsv, false, false, false, false},
    {"interval_short", {"-i", "250"}, 250, 0, nullptr, FormatCsv, false, false, false, false},
    {"interval_attached", {"-i20"}, 20, 0, nullptr, FormatCsv, false, false, false, false},
    {"interval_long_equals", {"--interval=60000"}, 60000, 0, nullptr, FormatCsv, false, false, false, false},
    {"interval_long_word", {"--interval", "10"}, 10, 0, nullptr, FormatCsv, false, false, false, false},
    {"interval_abbreviated", {"--int=30"}, 30, 0, nullptr, FormatCsv, false, false, false, false},
    {"interval_leading_zeros", {"-i", "0010"}, 10, 0, nullptr, FormatCsv, false, false, false, false},
    {"count_zero", {"-n", "0"}, 100, 0, nullptr, FormatCsv, false, false, false, false},
    {"count_max", {"--count=4294967295"}, 100, 4294967295u, nullptr, FormatCsv, false, false, false, false},
    {"output_file", {"-o", "run.csv"}, 100, 0, "run.csv", FormatCsv, false, false, false, false},
    {"output_stdout", {"--output=-"}, 100, 0, "-", FormatCsv, false, false, false, false},
    {"format_json", {"-f", "json", "-o", "t"}, 100, 0, "t", FormatJson, false, false, false, false},
    {"format_csv_after_json",
     {"-f", "json", "--format=csv", "-o", "t"},
     100,
     0,
     "t",
     FormatCsv,
     false,
     false,
     false,
     false},
    {"format_before_output",
     {"--format=json", "--output=-"},
     100,
     0,
     "-",
     FormatJson,
     false,
     false,
     false,
     false},
    {"flags_clustered", {"-qw", "-o", "t"}, 100, 0, "t", FormatCsv, true, true, false, false},
    {"flags_long", {"--quiet", "--watch-only", "-o-"}, 100, 0, "-", FormatCsv, true, true, false, false},
    {"cluster_with_value", {"-qn5", "-o", "t"}, 100, 5, "t", FormatCsv, true, false, false, false},
    {"quiet_output_clustered", {"-qot"}, 100, 0, "t", FormatCsv, true, false, false, false},
    // Help and version run no monitor, so an option that would do nothing
    // beside them is no fault.
    {"help_beside_quiet", {"-q", "--help"}, 100, 0, nullptr, FormatCsv, true, false, true, false},
    {"version_beside_format", {"-f", "json", "-V"}, 100, 0, nullptr, FormatJson, false, false, false, true},
    {"help", {"--help"}, 100, 0, nullptr, FormatCsv, false, false, true, false},
    {"version", {"-V"}, 100, 0, nullptr, FormatCsv, false, false, false, true},
    {"everything",
     {"-i", "20", "-n", "50", "-o", "t.json", "-f", "json", "-q", "-w"},
     20,
     50,
     "t.json",
     FormatJson,
     true,
     true,
     false,
     false},
    {"value_starting_with_dash", {"-o", "-n"}, 100, 0, "-n", FormatCsv, false, false, false, false},
};

class GoodCommandLine : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodCommandLine, Parses)
{
    const GoodCase& c = GetParam();
    Parsed p = parse(c.words);
    // Stops the test on a refusal and shows the message, so the field checks don't add noise about
    // options that were never completed.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.interval_ms, c.interval_ms);
    EXPECT_EQ(p.options.count, c.count);
    // The text is compared rather than the pointer, which leads into the parsed words. For "-qot"
    // it would point at the last letter of that word.
    if (c.output)
        EXPECT_STREQ(p.options.output, c.output);
    else
        EXPECT_EQ(p.options.output, nullptr);
    EXPECT_EQ(p.options.format, c.format);
    EXPECT_EQ(p.options.quiet, c.quiet);
    EXPECT_EQ(p.options.watch_only, c.watch_only);
    EXPECT_EQ(p.options.help, c.help);
    EXPECT_EQ(p.options.version, c.version);
}

// GoogleTest puts the first argument in front of the suite's name, so the suites here can share
// the prefix Options without clashing.
INSTANTIATE_TEST_SUITE_P(Options, GoodCommandLine, testing::ValuesIn(kGoodCases), CaseName());

// The metrics file is an output of its own: -q needs nothing more.
struct MetricsCase {
    const char* name;
    std::vector<std::string> words;
    // Null in the row that writes a trace but no metrics, which shows that -o alone does not set
    // this field.
    const char* metrics;
    const char* output;
    bool quiet;
};

// Rows with -q and no trace must pass because the metrics file counts as an output. In "-qm
// gpu.prom" the m ends its cluster, so its value is the following word.
const MetricsCase kMetricsCases[] = {
    {"short", {"-m", "gpu.prom"}, "gpu.prom", nullptr, false},
    {"long_quiet_watch_only", {"--metrics=gpu.prom", "-q", "-w"}, "gpu.prom", nullptr, true},
    {"abbreviated", {"--met", "gpu.prom", "--quiet"}, "gpu.prom", nullptr, true},
    {"clustered", {"-qm", "gpu.prom"}, "gpu.prom", nullptr, true},
    {"beside_trace", {"-o", "t.csv", "-m", "gpu.prom", "-q"}, "gpu.prom", "t.csv", true},
    {"none", {"-o", "t.csv"}, nullptr, "t.csv", false},
};

class MetricsCommandLine : public testing::TestWithParam<MetricsCase> {};

TEST_P(MetricsCommandLine, Parses)
{
    const MetricsCase& c = GetParam();
    Parsed p = parse(c.words);
    ASSERT_TRUE(p.ok) << p.error;
    if (c.metrics)
        EXPECT_STREQ(p.options.metrics, c.metrics);
    else
        EXPECT_EQ(p.options.metrics, nullptr);
    if (c.output)
        EXPECT_STREQ(p.options.output, c.output);
    else
        EXPECT_EQ(p.options.output, nullptr);
    EXPECT_EQ(p.options.quiet, c.quiet);
    // Holds for the whole table because its rows name a metrics file, a trace or both. A new row
    // with neither would need its own expectation; the summary tests cover the false case.
    EXPECT_TRUE(has_any_output(&p.options));
}

INSTANTIATE_TEST_SUITE_P(Options, MetricsCommandLine, testing::ValuesIn(kMetricsCases), CaseName());

// A command line that must be refused, with the message it must give.
struct BadCase {
    const char* name;
    std::vector<std::string> words;
    // Compared in full, so a change of wording, of a range or of an option's spelling in the
    // parser has to be made here too.
    const char* error;
};

// A short option is quoted by its letter alone, so "-qx" complains of '-x'. An abbreviated long
// one is quoted in full, so "--qu" complains of '--quiet'. Complaints about combinations wait
// until the whole line is read: "-q --bogus" names --bogus, though -q alone would be refused as
// well. If both -q and -f lack an output, -q is named. Asking for help does not end the checks, so
// a later "-i 1" still fails. The values 9 and 60001 lie one step outside the interval's range.
const BadCase kBadCases[] = {
    {"unknown_short", {"-x"}, "unknown option '-x'"},
    {"unknown_short_in_cluster", {"--quiet", "-qx"}, "unknown option '-x'"},
    {"unknown_long", {"--bogus"}, "unknown option '--bogus'"},
    {"unknown_long_with_value", {"--bogus=1"}, "unknown option '--bogus=1'"},
    {"colon_is_no_option", {"-:"}, "unknown option '-:'"},
    {"operand", {"now"}, "unexpected operand 'now'"},
    {"metrics_empty", {"-m", ""}, "invalid metrics file '': a file name"},
    {"device_empty", {"--device="}, "invalid device '': a devfreq device's name"},
    {"device_without_name", {"-d"}, "option '-d' needs a value"},
    {"metrics_without_file", {"--metrics"}, "option '--metrics' needs a value"},
    {"format_beside_metrics_only", {"-m", "gpu.prom", "-f", "json"},
     "option '-f' sets the format of a trace, but none is written: add -o FILE"},
    {"operand_after_options", {"-q", "now"}, "unexpected operand 'now'"},
    {"operand_after_double_dash", {"--", "-q"}, "unexpected operand '-q'"},
    // Options that would leave a run showing or recording nothing.
    {"quiet_alone", {"-q"}, "option '-q' leaves nothing to show or record: add -o FILE, -m FILE or -s"},
    {"quiet_long", {"-n", "5", "--quiet"}, "option '--quiet' leaves nothing to show or record: add -o FILE, -m FILE or -s"},
    {"quiet_abbreviated", {"--qu"}, "option '--quiet' leaves nothing to show or record: add -o FILE, -m FILE or -s"},
    {"quiet_in_cluster_after_long",
     {"--interval=20", "-wq"},
     "option '-q' leaves nothing to show or record: add -o FILE, -m FILE or -s"},
    {"quiet_watch_only",
     {"-w", "-q", "-i", "20"},
     "option '-q' leaves nothing to show or record: add -o FILE, -m FILE or -s"},
    {"format_json_alone",
     {"-f", "json"},
     "option '-f' sets the format of a trace, but none is written: add -o FILE"},
    {"format_csv_alone",
     {"--format=csv"},
     "option '--format' sets the format of a trace, but none is written: add -o FILE"},
    {"format_attached",
     {"-fjson", "-n", "3"},
     "option '-f' sets the format of a trace, but none is written: add -o FILE"},
    {"quiet_and_format", {"-q", "-f", "json"}, "option '-q' leaves nothing to show or record: add -o FILE, -m FILE or -s"},
    // A word that is wrong in itself is named first.
    {"quiet_and_unknown", {"-q", "--bogus"}, "unknown option '--bogus'"},
    {"interval_missing", {"-i"}, "option '-i' needs a value"},
    {"interval_long_missing", {"--interval"}, "option '--interval' needs a value"},
    {"count_missing", {"-q", "-n"}, "option '-n' needs a value"},
    {"flag_given_value", {"--quiet=yes"}, "option '--quiet' takes no value"},
    {"help_given_value", {"--help=me"}, "option '--help' takes no value"},
    {"interval_too_short",
     {"-i", "9"},
     "invalid interval '9': a whole number of milliseconds from 10 to 60000"},
    {"interval_too_long",
     {"-i", "60001"},
     "invalid interval '60001': a whole number of milliseconds from 10 to 60000"},
    {"interval_zero", {"-i", "0"}, "invalid interval '0': a whole number of milliseconds from 10 to 60000"},
    {"interval_empty",
     {"--interval="},
     "invalid interval '': a whole number of milliseconds from 10 to 60000"},
    {"interval_fraction",
     {"-i", "10.5"},
     "invalid interval '10.5': a whole number of milliseconds from 10 to 60000"},
    {"interval_signed",
     {"-i", "+100"},
     "invalid interval '+100': a whole number of milliseconds from 10 to 60000"},
    {"interval_blank",
     {"-i", " 100"},
     "invalid interval ' 100': a whole number of milliseconds from 10 to 60000"},
    {"interval_hex",
     {"-i", "0x64"},
     "invalid interval '0x64': a whole number of milliseconds from 10 to 60000"},
    {"count_negative", {"-n", "-1"}, "invalid count '-1': a whole number from 0 to 4294967295"},
    {"count_too_large",
     {"-n", "4294967296"},
     "invalid count '4294967296': a whole number from 0 to 4294967295"},
    {"count_far_too_large",
     {"-n", "99999999999999999999999"},
     "invalid count '99999999999999999999999': a whole number from 0 to 4294967295"},
    {"count_suffix", {"-n", "5s"}, "invalid count '5s': a whole number from 0 to 4294967295"},
    {"format_unknown", {"-f", "xml"}, "invalid format 'xml': csv or json"},
    {"format_upper_case", {"-f", "CSV"}, "invalid format 'CSV': csv or json"},
    {"output_empty", {"-o", ""}, "invalid output '': a file name, or '-' for standard output"},
    {"bad_after_help",
     {"--help", "-i", "1"},
     "invalid interval '1': a whole number of milliseconds from 10 to 60000"},
};

class BadCommandLine : public testing::TestWithParam<BadCase> {};

// The options are left unchecked, since a refused line promises nothing about them.
TEST_P(BadCommandLine, SaysWhatIsWrong)
{
    Parsed p = parse(GetParam().words);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Options, BadCommandLine, testing::ValuesIn(kBadCases), CaseName());

// The summary: a form only after '=' of the long option; -s and -q make a
// run that shows nothing until it ends.
struct SummaryCase {
    const char* name;
    std::vector<std::string> words;
    bool ok;
    // Compared for accepted rows; refused rows are judged by the error text instead.
    SummaryFormat summary;
    const char* error;
};

// The form is an optional value, which getopt takes from the same word. "--summary=json" therefore
// sets the form, while in "-s json" the second word stays behind as an operand and is refused. A
// summary is enough for -q, but -f still needs a trace, as the last row shows.
const SummaryCase kSummaryCases[] = {
    {"none", {"-n", "3"}, true, SummaryNone, ""},
    {"short", {"-s"}, true, SummaryText, ""},
    {"long", {"--summary"}, true, SummaryText, ""},
    {"long_text", {"--summary=text"}, true, SummaryText, ""},
    {"long_json", {"--summary=json"}, true, SummaryJson, ""},
    {"abbreviated_json", {"--sum=json"}, true, SummaryJson, ""},
    {"quiet_with_summary", {"-q", "-s"}, true, SummaryText, ""},
    {"quiet_cluster_with_summary", {"-qs"}, true, SummaryText, ""},
    {"quiet_with_json_summary", {"--quiet", "--summary=json", "-n", "5"}, true, SummaryJson, ""},
    // A short option's value would be the next word: -s takes none.
    {"short_takes_no_form", {"-s", "json"}, false, SummaryText, "unexpected operand 'json'"},
    {"long_form_unknown", {"--summary=xml"}, false, SummaryNone, "invalid summary form 'xml': text or json"},
    {"long_form_empty", {"--summary="}, false, SummaryNone, "invalid summary form '': text or json"},
    {"format_needs_a_trace_not_a_summary",
     {"-s", "-f", "json"},
     false,
     SummaryText,
     "option '-f' sets the format of a trace, but none is written: add -o FILE"},
};

class SummaryOption : public testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryOption, Parses)
{
    const SummaryCase& c = GetParam();
    Parsed p = parse(c.words);
    // Must end the test on a mismatch, because the branch below is chosen by the expected result
    // and would otherwise check the wrong half.
    ASSERT_EQ(p.ok, c.ok) << p.error;
    if (c.ok) {
        EXPECT_EQ(p.options.summary, c.summary);
        // The two sides agree because no accepted row names a trace or a metrics file, so the
        // summary is the one possible output. A row with -o or -m would break this equation.
        EXPECT_EQ(has_any_output(&p.options), c.summary != SummaryNone);
    } else {
        EXPECT_EQ(p.error, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, SummaryOption, testing::ValuesIn(kSummaryCases), CaseName());

TEST(ParseOptions, StartsAfreshOnEveryCall)
{
    // getopt keeps its place between calls; a parse that stopped in the
    // middle of a cluster must not leak into the next one.
    EXPECT_FALSE(parse({"-qx"}).ok);
    // If getopt's index were still past argv[1] from the call before, this parse would find no
    // words left: it would succeed with watch_only unset. That is why the flag is checked as well
    // as the result.
    Parsed p = parse({"-w"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.options.watch_only);
    EXPECT_FALSE(p.options.quiet);
    // Nor may a refused -q or -f of one call linger into the next.
    EXPECT_FALSE(parse({"-q", "-f", "json"}).ok);
    // The assignment replaces the words and the options together, so the pointers keep matching
    // the strings they lead into. This line sets neither -q nor -f, so both must be back at their
    // defaults.
    p = parse({"-n", "1"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_FALSE(p.options.quiet);
    EXPECT_EQ(p.options.format, FormatCsv);
}

TEST(ParseOptions, DeviceNamesTheDevfreqDevice)
{
    // The first list spells out its type because the loop deduces the element type from it; the
    // bare braces after it give nothing to deduce from. The four spellings are a separate value,
    // an attached one, one after '=', and an abbreviated name.
    for (std::vector<std::string> words : {std::vector<std::string>{"-d", "fb000000.gpu"}, {"-dfb000000.gpu"},
                                          {"--device=fb000000.gpu"}, {"--dev", "fb000000.gpu", "-w"}}) {
        Parsed p = parse(words);
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_NE(p.options.device, nullptr);
        EXPECT_STREQ(p.options.device, "fb000000.gpu");
    }
    // Without the option the pointer stays null, so "no device named" can be told from a name.
    Parsed p = parse({"-w"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.device, nullptr);
}

// One call of parse_whole_number. Both bounds belong to the accepted range, as the rows at 10 and
// at 60000 show.
struct NumberCase {
    const char* name;
    const char* text;
    uint32_t min, max;
    bool ok;
    uint32_t value;
};

// Several refused texts would pass a careless conversion. 18446744073709551617 is 2^64 + 1 and
// wraps to 1 in 64 bits, and 4294967296 wraps to 0 in 32 bits, both within the row's range. "-0"
// has a value in range but is refused for its sign, and "12\n" for the byte after its digits.
const NumberCase kNumberCases[] = {
    {"at_min", "10", 10, 60000, true, 10},
    {"at_max", "60000", 10, 60000, true, 60000},
    {"below_min", "9", 10, 60000, false, 0},
    {"above_max", "60001", 10, 60000, false, 0},
    {"full_range_top", "4294967295", 0, UINT32_MAX, true, UINT32_MAX},
    {"one_past_32_bits", "4294967296", 0, UINT32_MAX, false, 0},
    {"wraps_64_bits", "18446744073709551617", 0, UINT32_MAX, false, 0},
    {"empty", "", 0, UINT32_MAX, false, 0},
    {"minus", "-0", 0, UINT32_MAX, false, 0},
    {"trailing_newline", "12\n", 0, UINT32_MAX, false, 0},
};

class WholeNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, TakesDigitsInRangeOnly)
{
    const NumberCase& c = GetParam();
    // No row expects 7, so it tells a target that was left alone from one that was written,
    // including one set to 0.
    uint32_t value = 7;
    EXPECT_EQ(parse_whole_number(c.text, c.min, c.max, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 7u) << "a refused number leaves the target alone";
}

INSTANTIATE_TEST_SUITE_P(Options, WholeNumber, testing::ValuesIn(kNumberCases), CaseName());

} // namespace
