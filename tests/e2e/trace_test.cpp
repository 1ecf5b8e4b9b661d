// The command line and the trace: the real binary on the simulated board.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "options.h"
#include "schedule.h"
#include "trace_record.h"

namespace {

PRINT_CASES_BY_NAME

const std::string TryHelp = TryHelpLine;

// One record, whichever the format, as its fields in column order.
struct Record {
    // utc and mono_ns repeat fields[0] and fields[1]; the second is turned into a number so that
    // the schedule tests can subtract one time from another.
    std::string utc;
    uint64_t mono_ns = 0;
    std::vector<std::string> fields; // all thirteen, as text
};

// Thirteen groups, in column order. The last two, temperature and cooling state, are optional: a
// group that takes no part in the match gives an empty string, so a record without them still has
// thirteen fields and the indices used below hold.
const std::regex CsvRecord(R"re((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z),(\d+),(\d+),(\d+),(\d+\.\d\d),)re"
                           R"re((\d+\.\d\d),(-?\d+),(\d+),(\d+),(\d+),(0x[0-9a-f]+),(-?\d+\.\d)?,(\d+)?)re");
// The groups stand in the same order as in CsvRecord, so one index means the same column in both
// formats. Keys, their order and the lack of blanks are fixed by the pattern. An absent reading
// comes out as "null" here, where the CSV gives an empty string.
const std::regex JsonRecord(
    R"re(\{"utc":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)","mono_ns":(\d+),"busy_time":(\d+),)re"
    R"re("idle_time":(\d+),"util_pct":(\d+\.\d\d),"norm_util_pct":(\d+\.\d\d),"freq_mhz":(-?\d+),)re"
    R"re("cur_freq_hz":(\d+),"cores":(\d+),"max_cores":(\d+),"core_mask":"(0x[0-9a-f]+)",)re"
    R"re("temp_c":(-?\d+\.\d|null),"cooling_state":(\d+|null)\})re");

// regex_match wants the whole line, so stray text before or after a record makes it fail. On
// failure *record is left as it was.
bool parse_record(const std::string& line, TraceFormat format, Record* record)
{
    std::smatch m;
    if (!std::regex_match(line, m, format == FormatJson ? JsonRecord : CsvRecord))
        return false;
    record->fields.clear();
    // From 1, because m[0] is the whole line; field i of the record is therefore group i + 1.
    for (size_t i = 1; i < m.size(); ++i)
        record->fields.push_back(m[i]);
    record->utc = m[1];
    // The pattern has let digits only through, so stoull can fail only on a number beyond 64 bits,
    // which it reports by throwing.
    record->mono_ns = std::stoull(m[2]);
    return true;
}

// A trace's records; every line must be whole and parse, after the CSV
// header where there is one.
std::vector<Record> parse_trace(const std::string& text, TraceFormat format)
{
    // The checks here are EXPECT and not ASSERT, since ASSERT returns without a value and cannot
    // stand in a function that returns one. A bad line is reported and parsing goes on.
    std::vector<Record> records;
    std::string body = text;
    if (format == FormatCsv) {
        // On a text shorter than the header substr gives what there is, so a cut header shows as a
        // mismatch.
        EXPECT_EQ(text.substr(0, strlen(CsvHeader)), CsvHeader);
        // substr throws when it starts beyond the end; the min turns a text shorter than the
        // header into an empty body instead.
        body = text.substr(std::min(text.size(), strlen(CsvHeader)));
    }
    // getline hands out a last line without its newline just like a whole one, so the ending has
    // to be checked here. For a body with no newline at all, rfind gives npos, npos + 1 wraps to
    // 0, and the message shows the whole body.
    EXPECT_TRUE(body.empty() || body.back() == '\n')
        << "a record cut short: " << body.substr(body.rfind('\n') + 1);
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        Record r;
        EXPECT_TRUE(parse_record(line, format, &r)) << "not a record: " << line;
        // Added even when the line did not parse, then with no fields, so that the number of
        // records stays the number of lines.
        records.push_back(r);
    }
    return records;
}

// A row's six figures as the record writes them: "37.50% " -> "37.50".
std::vector<std::string> row_figures(const std::string& row)
{
    // "\r      37.50% |    15.00% |    600 MHz |     4 |       10 | 0xf   " gives "37.50",
    // "15.00", "600", "4", "10", "0xf".
    std::vector<std::string> figures;
    // Drops the leading carriage return. The row must not be empty, or substr throws; those from
    // rows_of() start with '\r'.
    std::istringstream in(row.substr(1));
    for (std::string field; std::getline(in, field, '|');) {
        std::istringstream words(field);
        std::string word;
        // Takes the first word of the cell: the padding before it is skipped and a unit set off by
        // a blank, such as MHz, is left behind. Only the percent sign, which touches its number,
        // needs removing by hand.
        words >> word;
        if (!word.empty() && word.back() == '%')
            word.pop_back();
        figures.push_back(word);
    }
    return figures;
}

// Cuts the live line's output into rows, each with its leading '\r' and without what ends it.
// "H\n\rA\rB\n" gives "\rA" and "\rB": the header before the first '\r' is skipped.
std::vector<std::string> rows_of(const std::string& output)
{
    std::vector<std::string> rows;
    for (size_t at = output.find('\r'); at != std::string::npos;) {
        // The search starts one past the row's own '\r', which would otherwise be found again and
        // give an empty row for ever.
        size_t next = output.find_first_of("\r\n", at + 1);
        rows.push_back(output.substr(at, next == std::string::npos ? std::string::npos : next - at));
        // A '\r' begins the next row; a newline or the end of the text ends the live line, and
        // whatever follows is not looked at.
        at = next == std::string::npos || output[next] == '\n' ? std::string::npos : next;
    }
    return rows;
}

// The record's figures that the row shows, in the row's order.
std::vector<std::string> shown_figures(const Record& r)
{
    // Field 7, the frequency in Hz, is left out because the row shows only the MHz of field 6. The
    // texts are compared, not numbers, so the rounding must agree too.
    return {r.fields[4], r.fields[5], r.fields[6], r.fields[8], r.fields[9], r.fields[10]};
}

// Milliseconds since the epoch, on the same scale as wall_ms_now(): one second and 250 ms past the
// epoch gives 1250.
int64_t utc_ms(const std::string& utc)
{
    tm parts = {};
    // The format ends at the seconds, so strptime stops at the point. Those are 19 characters,
    // which puts the point at 19 and the three digits of the milliseconds at 20 to 22.
    strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    // timegm takes the parts as UTC; mktime would shift them by the time zone of the machine the
    // tests run on.
    return static_cast<int64_t>(timegm(&parts)) * 1000 + std::stoi(utc.substr(20, 3));
}

// Read before and after a run, it gives the bounds between which the records' UTC times must lie.
int64_t wall_ms_now()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The base of the fixtures below. A test makes the board first, then sets faults, scripts or hooks
// on it, and only then starts the tool, which could otherwise read the board before they are in
// place.
class Trace : public OnBoardWithDir {
protected:
    // Nothing written, no claim on the settings, no node opened.
    void expect_untouched()
    {
        EXPECT_TRUE(board->journal().empty());
        EXPECT_EQ(board->state_text(), std::nullopt);
        // Tells something only if count_opens() ran before the tool started; without the hooks the
        // counter stays 0 whatever is opened.
        EXPECT_EQ(opens.load(), 0);
        EXPECT_EQ(board->policy_state(), before);
    }

    // Needs the board, so it comes after START_BOARD, and must come before the tool starts or the
    // early opens go uncounted.
    void count_opens()
    {
        for (const char* path : {UtilNode, ClkNode[0], CoreNode, GovernorNode[0], MaxFreqNode[0]}) {
            // The hook keeps its own copy of this pointer, so it stays good after the loop
            // variable is gone; what it points to lives as long as the fixture.
            std::atomic<int>* n = &opens;
            board->on_open(path, [n](int) { ++*n; });
        }
    }

    // One counter for the five hooked nodes together: a test asks whether there was an open, not
    // which node it was.
    std::atomic<int> opens{0};
};

// ---- The command line ----

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // The middle of the message only; the test puts the program's name before it and the line
    // pointing to the help after it.
    const char* complaint;
    // Most cases also name an output file, to show it is not even created;
    // those about a missing output cannot.
    bool names_output = true;
};

// The messages are compared whole, so a case fixes the wording as well as the refusal. The value 9
// lies just under the shortest interval, 10.
const UsageCase kUsageCases[] = {
    {"unknown_option", {"--verbose"}, "unknown option '--verbose'"},
    {"unknown_letter", {"-x"}, "unknown option '-x'"},
    {"operand", {"help"}, "unexpected operand 'help'"},
    {"interval_too_short",
     {"-i", "9"},
     "invalid interval '9': a whole number of milliseconds from 10 to 60000"},
    {"interval_malformed",
     {"--interval=1s"},
     "invalid interval '1s': a whole number of milliseconds from 10 to 60000"},
    {"count_negative", {"-n", "-3"}, "invalid count '-3': a whole number from 0 to 4294967295"},
    {"count_missing", {"-n"}, "option '-n' needs a value"},
    {"format_unknown", {"-f", "xml", "-o", "t"}, "invalid format 'xml': csv or json"},
    {"flag_with_value", {"--watch-only=1"}, "option '--watch-only' takes no value"},
    // A bad word after a good one: still nothing done, not even the help.
    {"help_then_typo", {"--help", "--cuont=3"}, "unknown option '--cuont=3'"},
    // Options that would leave a silent monitor holding the GPU.
    {"quiet_without_output",
     {"-q"},
     "option '-q' leaves nothing to show or record: add -o FILE, -m FILE or -s",
     false},
    {"quiet_watch_only_without_output",
     {"-w", "--quiet", "-n", "5"},
     "option '--quiet' leaves nothing to show or record: add -o FILE, -m FILE or -s",
     false},
    {"json_without_output",
     {"-f", "json"},
     "option '-f' sets the format of a trace, but none is written: add -o FILE",
     false},
};

class Usage : public Trace, public testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, RefusedWithStatusTwoAndNothingTouched)
{
    START_BOARD();
    count_opens();
    // A copy, because the output option is added to it. It goes in front: behind the lone "-n" of
    // count_missing, "-o" would stand where the missing value belongs and the case would test
    // something else.
    std::vector<std::string> args = GetParam().args;
    // An output file named on the command line is not even created.
    if (GetParam().names_output)
        args.insert(args.begin(), {"-o", dir + "/never.csv"});
    start_with(args);
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 2)) << status;
    EXPECT_EQ(tool->errors(), std::string(ProgramName) + ": " + GetParam().complaint + "\n" + TryHelp);
    EXPECT_EQ(tool->output(), "");
    // For the cases that name no output file this holds anyway; for the others it shows that the
    // command line was judged before the trace was opened.
    EXPECT_NE(access((dir + "/never.csv").c_str(), F_OK), 0);
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Usage, testing::ValuesIn(kUsageCases), CaseName());

// The trace and the metrics in one file would leave neither: however the
// two names spell it, a wrong command line.
struct SameFileCase {
    const char* name;
    const char* output; // "DIR" stands for the test's directory; "-" standard output
    const char* metrics;
    bool exists;          // DIR/F is there before the run
    const char* redirect; // standard output sent there by a shell, or null
};

// Where the file exists, its names can be compared by inode. Where it does not there is no inode
// yet, and the two names must be found to lead to one place without creating it.
const SameFileCase kSameFileCases[] = {
    {"one_name", "DIR/F", "DIR/F", true, nullptr},
    {"one_name_not_there", "DIR/F", "DIR/F", false, nullptr},
    {"dot_in_the_path", "DIR/./F", "DIR/F", true, nullptr},
    {"dot_in_the_path_not_there", "DIR//F", "DIR/./F", false, nullptr},
    {"link_to_it", "DIR/link", "DIR/F", true, nullptr},
    {"link_to_it_not_there", "DIR/link", "DIR/F", false, nullptr},
    {"hard_link", "DIR/hard", "DIR/F", true, nullptr},
    {"through_a_linked_directory", "DIR/dirlink/F", "DIR/F", false, nullptr},
    {"standard_output_is_it", "-", "DIR/F", true, "DIR/F"},
};

class SameFile : public Trace, public testing::WithParamInterface<SameFileCase> {};

TEST_P(SameFile, RefusedWithStatusTwoAndNothingTouched)
{
    START_BOARD();
    count_opens();
    // "DIR/./F" becomes the test's directory followed by "/./F"; "-" comes back unchanged. The odd
    // spelling is kept, since it is what the case is about.
    auto in_dir = [this](std::string arg) {
        return arg.compare(0, 3, "DIR") == 0 ? dir + arg.substr(3) : arg;
    };
    const std::string file = dir + "/F";
    if (GetParam().exists) {
        // The stream is a temporary, so it is closed and its text written by the end of this
        // statement, before the tool can look at the file.
        std::ofstream(file) << "earlier";
        // A hard link needs an existing file, so it is made only in this branch, and the hard_link
        // case has its file there from the start.
        ASSERT_EQ(link(file.c_str(), (dir + "/hard").c_str()), 0);
    }
    // The target is relative to the link's own directory. symlink() does not ask whether it
    // exists, so without F this link simply dangles, as link_to_it_not_there needs.
    ASSERT_EQ(symlink("F", (dir + "/link").c_str()), 0);
    // A link to the directory it stands in: DIR/dirlink/F is DIR/F.
    ASSERT_EQ(symlink(".", (dir + "/dirlink").c_str()), 0);
    // The last "sh" becomes $0 and the tool's words become "$@". With exec the tool takes the
    // shell's place and process id, so wait() gets the tool's own status. The shell opens the file
    // with >>, as > would empty it before the tool ran and spoil the check for "earlier".
    std::vector<std::string> wrapper;
    if (GetParam().redirect)
        wrapper = {"sh", "-c", "exec \"$@\" >>'" + in_dir(GetParam().redirect) + "'", "sh"};
    const std::string output = in_dir(GetParam().output), metrics = in_dir(GetParam().metrics);
    start_with({"-o", output, "-m", metrics}, wrapper);
    ASSERT_TRUE(exited_with(tool->wait(), 2)) << tool->errors();
    // Both names are quoted as they were given on the command line, not as resolved.
    EXPECT_EQ(tool->errors(), std::string(ProgramName) + ": -o '" + output + "' and -m '" + metrics +
                                  "' are one file: each needs its own\n" + TryHelp);
    // A run that goes ahead empties an earlier trace, as TruncatesAnEarlierTrace shows, so the old
    // text still being there proves that the refusal came first.
    if (GetParam().exists)
        EXPECT_EQ(read_file(file), "earlier");
    else
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SameFile, testing::ValuesIn(kSameFileCases), CaseName());

struct InfoCase {
    const char* name;
    const char* option;
    std::string output;
};

// The long and the short spelling of an option must give the same text.
const InfoCase kInfoCases[] = {
    {"help_long", "--help", UsageText},
    {"help_short", "-h", UsageText},
    {"version_long", "--version", "gpu_utilization_clock_tracing " PACKAGE_VERSION "\n"},
    {"version_short", "-V", "gpu_utilization_clock_tracing " PACKAGE_VERSION "\n"},
};

class Info : public Trace, public testing::WithParamInterface<InfoCase> {};

TEST_P(Info, AnswersAndTouchesNothing)
{
    START_BOARD();
    count_opens();
    start_with({GetParam().option});
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 0)) << status;
    // Help that was asked for is an answer: standard output and status 0. A wrong command line
    // speaks on standard error with status 2 and leaves this stream empty.
    EXPECT_EQ(tool->output(), GetParam().output);
    EXPECT_EQ(tool->errors(), "");
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Answers, Info, testing::ValuesIn(kInfoCases), CaseName());

// ---- A count, and records equal to their rows ----

struct CountCase {
    const char* name;
    int count;
    TraceFormat format;
};

// With a count of one the first sample is also the last, so the switch, a single row and the
// restore follow each other directly.
const CountCase kCountCases[] = {
    {"one_csv", 1, FormatCsv},
    {"seven_csv", 7, FormatCsv},
    {"seven_json", 7, FormatJson},
};

class Count : public Trace, public testing::WithParamInterface<CountCase> {};

TEST_P(Count, EndsByItselfWithTheRestoreAndOneRecordPerRow)
{
    START_BOARD();
    // Every read of the counters a new text: each row differs from the last.
    std::vector<std::string> texts;
    // Busy and idle add up to 10, so text i stands for a load of i times 10 percent. Nine texts
    // are more than the seven samples of the longest case, so the script does not run out.
    for (int i = 1; i <= 9; ++i)
        texts.push_back("busy_time: " + std::to_string(i) + " idle_time: " + std::to_string(10 - i) + "\n");
    board->script_utilization(texts);
    std::string path = dir + "/trace";
    const char* format = GetParam().format == FormatJson ? "json" : "csv";
    start_with({"-i", "20", "-n", std::to_string(GetParam().count), "-o", path, "-f", format});
    int status = tool->wait();
    ASSERT_TRUE(exited_with(status, 0)) << status;
    std::string out = tool->output();
    EXPECT_EQ(out.substr(0, Header.size()), Header);
    // The live line is ended, so that a shell's prompt would start on a line of its own.
    EXPECT_EQ(out.back(), '\n');
    std::vector<std::string> rows = rows_of(out);
    std::vector<Record> records = parse_trace(read_file(path), GetParam().format);
    // These two are ASSERTs because the loop below indexes rows and records side by side.
    ASSERT_EQ(rows.size(), static_cast<size_t>(GetParam().count));
    ASSERT_EQ(records.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(shown_figures(records[i]), row_figures(rows[i])) << "record " << i;
        // Record 0 must hold the first text, busy 1 and idle 9, and record 6 the seventh, busy 7
        // and idle 3. An extra read of the counters, before the first sample or between two, would
        // shift the numbers.
        EXPECT_EQ(records[i].fields[2], std::to_string(i + 1)) << "busy_time as read";
        EXPECT_EQ(records[i].fields[3], std::to_string(9 - i)) << "idle_time as read";
        EXPECT_EQ(records[i].fields[7], "800000000") << "cur_freq as read";
    }
    // The order counts: the writes of the switch, then those of the restore, and nothing before,
    // between or after.
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also holds the file's type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(Counts, Count, testing::ValuesIn(kCountCases), CaseName());

TEST_F(Trace, TruncatesAnEarlierTrace)
{
    START_BOARD();
    std::string path = dir + "/trace.csv";
    // Far longer than a header and two records, so a file merely written over from its start would
    // keep a tail of x's, and parse_trace() would reject it.
    std::ofstream(path) << std::string(10000, 'x');
    start_with({"-n", "2", "-i", "10", "-q", "-o", path});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(parse_trace(read_file(path), FormatCsv).size(), 2u);
}

// ---- Records on standard output ----

TEST_F(Trace, RecordsOnStandardOutputFollowTheBoard)
{
    START_BOARD();
    start_with({"-o", "-", "-f", "json", "-i", "20"});
    // JSON has no header line, so two newlines are two whole records. The board changes only after
    // that, which shows that later records follow it.
    ASSERT_TRUE(
        tool->wait_for([](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 2; }));
    board->set_load(1, 3);
    board->set_masks(0, 0x3, 0x3, 0x3);
    // The load is 1 / (1 + 3) = 25.00 percent. The mask 0x3 has two bits set, hence 2 cores of 2,
    // and at 800 MHz the normalized figure is the same. The search runs over the whole output
    // because a record may fall between the two changes above and show only the first.
    EXPECT_TRUE(tool->wait_for([](const std::string& out) {
        return out.find("\"busy_time\":1,\"idle_time\":3,\"util_pct\":25.00,\"norm_util_pct\":25.00,"
                        "\"freq_mhz\":800,\"cur_freq_hz\":800000000,\"cores\":2,\"max_cores\":2,"
                        "\"core_mask\":\"0x3\",") != std::string::npos;
    })) << tool->output();
    // Without -n the run has no end of its own.
    tool->send(SIGINT);
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    // Records only: no header, rule, carriage return or final newline of a live line.
    std::string out = tool->output();
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find(HeaderLine), std::string::npos);
    std::vector<Record> records = parse_trace(out, FormatJson);
    // Two records were out before the board changed, and at least one came after it.
    EXPECT_GE(records.size(), 3u);
    EXPECT_EQ(tool->errors(), "");
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
}

TEST_F(Trace, StartupMessagesGoToStandardErrorBesideRecords)
{
    START_BOARD();
    // A viewer's notice: the owner first, then a monitor recording to stdout.
    start_with({"-q", "-o", dir + "/owner.csv"});
    // Keeps the first run alive under another name. Left in tool, it would be replaced by the next
    // start, and the destructor of ToolRun kills its child.
    auto owner = std::move(tool);
    // Up to 1000 waits of 10 ms, ten seconds, for the whole switch. A second run started sooner
    // might find the settings not yet held and take them itself.
    for (int i = 0; i < 1000 && board->journal().size() < switch_writes().size(); ++i)
        usleep(10000);
    ASSERT_EQ(board->journal(), switch_writes());
    start_with({"-o", "-", "-n", "3", "-i", "20"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_NE(tool->errors().find("holds the GPU settings: this one only watches."), std::string::npos)
        << tool->errors();
    // The parse doubles as the check that the notice did not get in among the records.
    EXPECT_EQ(parse_trace(tool->output(), FormatCsv).size(), 3u);
    owner->send(SIGTERM);
    EXPECT_TRUE(exited_with(owner->wait(), 0));
    EXPECT_EQ(board->policy_state(), before);
}

TEST_F(Trace, ReaderOfRecordsGoneEndsAfterTheRestore)
{
    START_BOARD();
    // The reader takes the header and 200 bytes more, then closes the pipe, so a later write of
    // the tool fails in the middle of the run. There is no -n, so nothing else would end it.
    start_with({"-o", "-", "-i", "10"}, strlen(CsvHeader) + 200);
    int status = tool->wait();
    // ToolRun starts the child with SIGPIPE at its default action, under which the first failed
    // write would kill it at once. Ending by that signal and still having the restore in the
    // journal means the settings went back first.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
}

// ---- Output that cannot be opened or written ----

struct OpenCase {
    const char* name;
    const char* path; // below the test's directory
    const char* reason;
};

// The reasons are the system's texts for ENOENT and EISDIR. The empty path leaves the test's
// directory itself as the output.
const OpenCase kOpenCases[] = {
    {"no_such_directory", "/absent/trace.csv", "No such file or directory"},
    {"a_directory", "", "Is a directory"},
};

class OutputRefused : public Trace, public testing::WithParamInterface<OpenCase> {};

TEST_P(OutputRefused, StatusOneAndNothingTouched)
{
    START_BOARD();
    count_opens();
    std::string path = dir + GetParam().path;
    start_with({"-o", path});
    int status = tool->wait();
    EXPECT_TRUE(exited_with(status, 1)) << status;
    EXPECT_EQ(tool->errors(), "error: cannot open " + path + ": " + GetParam().reason + "\n");
    EXPECT_EQ(tool->output(), "");
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Paths, OutputRefused, testing::ValuesIn(kOpenCases), CaseName());

// A run that ends before its first sample leaves the trace as it found it:
// an earlier one whole, none where there was none.
struct FailedStartCase {
    const char* name;
    simboard::Platform platform;
    std::vector<std::string> args; // "DIR": the test's directory
    const char* missing_node;      // made absent before the run; null for none
};

const FailedStartCase kFailedStartCases[] = {
    {"no_gpu", simboard::Platform::NoGpu, {}, nullptr},
    {"no_such_device", simboard::Platform::DeviceTree, {"-d", "nothing"}, nullptr},
    {"sampling_node_missing", simboard::Platform::DeviceTree, {}, ClkNode[0]},
    {"metrics_refused", simboard::Platform::DeviceTree, {"-m", "DIR/absent/gpu.prom"}, nullptr},
};

class FailedStart : public Trace, public testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStart, LeavesTheTraceAsItWas)
{
    // The platform is part of the configuration the board is made from, so it is set before
    // START_BOARD; a fault is set on the finished board.
    Config config = fixed_board();
    config.platform = GetParam().platform;
    START_BOARD(config);
    if (GetParam().missing_node)
        board->set_fault(GetParam().missing_node, Fault::Absent);
    const std::string path = dir + "/keep.csv";
    // Both rounds use one board, so the checks on the journal and the policy in the second also
    // cover the first.
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "an earlier trace" : "no trace before");
        const std::string earlier(87000, 'x');
        if (existed)
            std::ofstream(path) << earlier;
        std::vector<std::string> args = {"-q", "-o", path};
        for (const std::string& arg : GetParam().args)
            args.push_back(arg.compare(0, 3, "DIR") == 0 ? dir + arg.substr(3) : arg);
        start_with(args);
        ASSERT_TRUE(exited_with(tool->wait(), 1)) << tool->errors();
        // Compared with == inside EXPECT_TRUE, so that a failure prints the size and not two texts
        // of 87000 characters.
        if (existed)
            EXPECT_TRUE(read_file(path) == earlier)
                << "the earlier trace now has " << read_file(path).size() << " bytes";
        else
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "a trace was left where there was none";
        EXPECT_TRUE(board->journal().empty());
        EXPECT_EQ(board->policy_state(), before);
        // Clears the path for the second round, which needs it absent. After that round there is
        // nothing to remove, and the failure of the call does not matter.
        unlink(path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, FailedStart, testing::ValuesIn(kFailedStartCases), CaseName());

TEST_F(Trace, FullDiskReportedOnceAndTheRunGoesOn)
{
    START_BOARD();
    // /dev/full opens like any file and fails every write with ENOSPC, so the run gets past its
    // start and meets the error while recording.
    start_with({"-o", "/dev/full", "-n", "5", "-i", "10"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    // The whole of standard error is compared: five samples, yet one message.
    EXPECT_EQ(tool->errors(), "error: cannot write /dev/full: No space left on device\n");
    EXPECT_EQ(count_rows(tool->output()), 5u);
    EXPECT_EQ(board->policy_state(), before);
}

// ---- Quiet ----

TEST_F(Trace, QuietShowsNoLiveLine)
{
    START_BOARD();
    std::string path = dir + "/trace.csv";
    start_with({"-q", "-n", "3", "-i", "10", "-o", path});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    EXPECT_EQ(tool->output(), "");
    EXPECT_EQ(parse_trace(read_file(path), FormatCsv).size(), 3u);
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
}

// ---- Watch only ----

// An upper limit below the table's top: the reference is 600 MHz.
Config capped_board()
{
    // The limit is in Hz, as text.
    Config config = fixed_board();
    config.max_freq = "600000000";
    return config;
}

TEST_F(Trace, WatchOnlyWritesNothingAndMeasuresAgainstTheLimitFound)
{
    START_BOARD(capped_board());
    count_opens();
    start_with({"-w", "-n", "3", "-i", "10"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    // 37.50 percent on 4 of 10 cores at 600 of 600 MHz is 37.50 * 0.4 * 1 = 15.00. Measured
    // against the table's top, 800 MHz, it would read 11.25.
    EXPECT_EQ(tool->output(), Header +
                                  "\r      37.50% |    15.00% |    600 MHz |     4 |       10 | 0xf   "
                                  "\r      37.50% |    15.00% |    600 MHz |     4 |       10 | 0xf   "
                                  "\r      37.50% |    15.00% |    600 MHz |     4 |       10 | 0xf   \n");
    EXPECT_TRUE(board->journal().empty());
    EXPECT_EQ(board->state_text(), std::nullopt);
}

TEST_F(Trace, WatchOnlyBesideAnOwnerTakesTheOwnersReference)
{
    START_BOARD(capped_board());
    start_tool();
    // The owner pins both limits to the top, 800 MHz; its reference stays
    // the 600 MHz it found, and so must the watcher's.
    const std::string owner_row = "\r      37.50% |    20.00% |    800 MHz |     4 |       10 | 0xf   ";
    // The owner runs at 800 MHz against a reference of 600: 37.50 * 0.4 * 800 / 600 = 20.00.
    ASSERT_TRUE(tool->wait_for([&](const std::string& out) { return last_row(out) == owner_row; }))
        << tool->output();
    auto owner = std::move(tool);
    // Taken before the watcher starts, so that a write added to the journal from then on shows as
    // a difference.
    std::vector<Write> owner_writes = board->journal();
    start_with({"-w", "-n", "3", "-i", "10"});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    // A watcher that took the limit it finds now, 800 MHz, as its reference would show 37.50 * 0.4
    // * 800 / 800 = 15.00 and not the owner's 20.00.
    EXPECT_EQ(tool->output(), Header + owner_row + owner_row + owner_row + "\n");
    EXPECT_EQ(board->journal(), owner_writes) << "the watcher wrote";
    owner->send(SIGINT);
    ASSERT_TRUE(exited_with(owner->wait(), 0));
    EXPECT_EQ(board->policy_state(), before);
}

// A watcher needs no right to change a setting: whatever it reads, it opens
// for reading only.
struct WatcherCase {
    const char* name;
    std::vector<std::string> args; // "PROM": the metrics file in the test's directory
    bool owner;                    // another monitor holds the settings
};

const WatcherCase kWatcherCases[] = {
    {"watch_only", {"-w"}, false},
    {"watch_only_with_metrics", {"-w", "-m", "PROM"}, false},
    {"watch_only_beside_owner", {"-w"}, true},
    {"viewer_beside_owner", {}, true},
};

class Watcher : public Trace, public testing::WithParamInterface<WatcherCase> {};

TEST_P(Watcher, OpensNoNodeForWriting)
{
    START_BOARD();
    // Stays null in the cases without an owner. It is declared out here because the owner must
    // hold the settings until the watcher has finished.
    std::unique_ptr<ToolRun> owner;
    if (GetParam().owner) {
        start_with({"-q", "-o", dir + "/owner.csv"});
        owner = std::move(tool);
        ASSERT_TRUE(eventually(10, [&] { return board->journal() == switch_writes(); }));
    }
    std::vector<std::string> args = {"-n", "3", "-i", "10"};
    for (const std::string& arg : GetParam().args)
        args.push_back(arg == "PROM" ? dir + "/gpu.prom" : arg);
    start_with(args);
    ASSERT_TRUE(exited_with(tool->wait(), 0)) << tool->errors();
    // Asked by process, as the owner does open nodes to write its settings. Comparing with an
    // empty list makes a failure name the nodes.
    EXPECT_EQ(board->write_opens(tool_pid), std::vector<std::string>{});
    if (owner) {
        owner->send(SIGTERM);
        EXPECT_TRUE(exited_with(owner->wait(), 0));
    }
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Watchers, Watcher, testing::ValuesIn(kWatcherCases), CaseName());

// ---- A killed recorder ----

struct KillCase {
    const char* name;
    TraceFormat format;
};

const KillCase kKillCases[] = {{"csv", FormatCsv}, {"json", FormatJson}};

class Killed : public Trace, public testing::WithParamInterface<KillCase> {};

TEST_P(Killed, LeavesOnlyWholeRecords)
{
    START_BOARD();
    std::string path = dir + "/trace";
    start_with({"-i", "10", "-q", "-o", path, "-f", GetParam().format == FormatJson ? "json" : "csv"});
    // Counts newlines in the file itself, as the quiet run puts nothing on standard output to wait
    // for.
    auto lines = [&] {
        std::string text = read_file(path);
        return std::count(text.begin(), text.end(), '\n');
    };
    for (int i = 0; i < 1000 && lines() < 30; ++i)
        usleep(10000);
    // SIGKILL cannot be caught, so the tool gets no chance to finish or flush a record: what is
    // whole in the file was whole before.
    tool->send(SIGKILL);
    // Returns once the process is gone, so the file can no longer change while it is read. The
    // status is of no interest.
    tool->wait();
    std::string text = read_file(path);
    std::vector<Record> records = parse_trace(text, GetParam().format);
    // At least 30 newlines were seen before the kill, which makes 29 records in CSV, where one is
    // the header's; 25 stays below both formats.
    EXPECT_GE(records.size(), 25u);
}

INSTANTIATE_TEST_SUITE_P(Formats, Killed, testing::ValuesIn(kKillCases), CaseName());

// ---- The schedule ----

TEST_F(Trace, SamplesOnAFixedScheduleWithUtcTimes)
{
    START_BOARD();
    std::string path = dir + "/trace.csv";
    // The two readings of the wall clock enclose the run, so each record's time must lie between
    // them.
    int64_t wall_before = wall_ms_now();
    start_with({"-i", "20", "-n", "50", "-q", "-o", path});
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    int64_t wall_after = wall_ms_now();
    std::vector<Record> records = parse_trace(read_file(path), FormatCsv);
    ASSERT_EQ(records.size(), 50u);
    // 49 periods of 20 ms: 0.98 s, with room for a slow or emulated run.
    double span = static_cast<double>(records.back().mono_ns - records.front().mono_ns) / 1e9;
    // A little under 0.98, because a late first sample followed by a punctual last one shortens
    // the span.
    EXPECT_GT(span, 0.97);
    EXPECT_LT(span, 1.5);
    // A tick that a busy host wakes late may come close to the next one,
    // which is due on time; but each has a slot of its own, so no three come
    // within one period, as a catch-up's would.
    for (size_t i = 2; i < records.size(); ++i)
        EXPECT_GT(records[i].mono_ns - records[i - 2].mono_ns, 20 * NsPerMs)
            << "records " << i - 2 << " to " << i << " came in a burst";
    std::vector<uint64_t> steps;
    for (size_t i = 1; i < records.size(); ++i)
        steps.push_back(records[i].mono_ns - records[i - 1].mono_ns);
    std::sort(steps.begin(), steps.end());
    // Of 49 sorted steps, index 24 is the middle one. A few late wake-ups move the mean but hardly
    // the median, which must lie between 17 and 23 ms.
    EXPECT_NEAR(static_cast<double>(steps[steps.size() / 2]), 20e6, 3e6) << "the median step";
    // The wall clock in UTC: within the run, and stepping as the monotonic one.
    for (const Record& r : {records.front(), records.back()}) {
        // The 5 ms allow for times cut to whole milliseconds on both sides.
        EXPECT_GE(utc_ms(r.utc), wall_before - 5);
        EXPECT_LE(utc_ms(r.utc), wall_after + 5);
    }
    // In milliseconds: a span of 0.98 s asks for 980, give or take 50. The system may adjust the
    // wall clock during the run, so the two need not agree exactly.
    EXPECT_NEAR(static_cast<double>(utc_ms(records.back().utc) - utc_ms(records.front().utc)), span * 1000,
                50);
}

TEST_F(Trace, StalledNodeDoesNotCauseABurst)
{
    START_BOARD();
    start_with({"-i", "20", "-o", "-"});
    auto lines = [](const std::string& out) { return std::count(out.begin(), out.end(), '\n'); };
    // Six newlines are the CSV header and five records, so the schedule is well under way when the
    // stall comes.
    ASSERT_TRUE(tool->wait_for([&](const std::string& out) { return lines(out) >= 6; }));
    // Three periods and a little more in one read of the frequency.
    board->stall_next_read(ClkNode[0], 70);
    // Counted after the stall is set, so the ten further lines waited for below reach past it to
    // where a catch-up would show.
    size_t seen = static_cast<size_t>(lines(tool->output()));
    ASSERT_TRUE(
        tool->wait_for([&](const std::string& out) { return lines(out) >= static_cast<long>(seen) + 10; }));
    tool->send(SIGINT);
    ASSERT_TRUE(exited_with(tool->wait(), 0));
    std::vector<Record> records = parse_trace(tool->output(), FormatCsv);
    uint64_t longest = 0;
    for (size_t i = 1; i < records.size(); ++i)
        longest = std::max(longest, records[i].mono_ns - records[i - 1].mono_ns);
    // A tick that a busy host runs late may come close to the next one,
    // which is due on time; but each record has a slot of its own, so no
    // three come within one period, as the missed slots of a catch-up would.
    for (size_t i = 2; i < records.size(); ++i)
        EXPECT_GT(records[i].mono_ns - records[i - 2].mono_ns, 20 * NsPerMs)
            << "records " << i - 2 << " to " << i << " came in a burst";
    // Without this the test could pass on a run in which the stalled read never happened, as no
    // burst could follow it.
    EXPECT_GE(longest, 70 * NsPerMs) << "the stall never showed";
    EXPECT_EQ(board->policy_state(), before);
}

// ---- A reader that stops reading ----

struct BlockedCase {
    const char* name;
    std::vector<std::string> args;
    // Chooses what the test waits for before it sends the signal: a write that hangs, or time
    // enough to fall asleep.
    bool fills_the_pipe; // else the tool is asleep when the signal comes
};

// The last case sleeps for a minute between samples, so the signal has to cut the sleep short to
// meet the limit of one second.
const BlockedCase kBlockedCases[] = {
    {"live_line", {"-i", "10"}, true},
    {"records_on_stdout", {"-i", "10", "-o", "-"}, true},
    {"longest_period", {"-i", "60000"}, false},
};

class StoppedReader : public Trace, public testing::WithParamInterface<BlockedCase> {};

TEST_P(StoppedReader, SigtermEndsTheRunWithinASecondWithTheRestore)
{
    START_BOARD();
    // A read limit of 0 keeps the pipe open but never reads it, and shrinks it to one page, so the
    // tool's writes soon block.
    start_with(GetParam().args, 0);
    // The whole switch: its last write may come a moment after the others.
    for (int i = 0; i < 1000 && board->journal().size() < switch_writes().size(); ++i)
        usleep(10000);
    ASSERT_EQ(board->journal(), switch_writes());
    if (GetParam().fills_the_pipe) {
        bool blocked = false;
        for (int i = 0; i < 1000 && !blocked; ++i) {
            // Compares the number of the system call the tool is waiting in, as text, with that of
            // write. Sending the signal before the pipe is full would test an ordinary end.
            blocked = blocked_in(tool->pid()) == std::to_string(SYS_write);
            usleep(10000);
        }
        ASSERT_TRUE(blocked) << "the tool never blocked on its output: " << blocked_in(tool->pid());
    } else {
        // There is no write to look for here; 300 ms give the tool time to take its first sample
        // and go to sleep.
        usleep(300000);
    }
    auto sent = std::chrono::steady_clock::now();
    tool->send(SIGTERM);
    // This enforces the limit: after one second wait() kills the tool and returns -1, which does
    // not pass for an exit with status 0. The time in took only serves the message.
    int status = tool->wait(1.0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status << " after " << took << " s";
    // The restore must be complete although the output was still blocked, so it may not wait for
    // the reader.
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Readers, StoppedReader, testing::ValuesIn(kBlockedCases), CaseName());

} // namespace
