// The clients' account: each client counted once, never backwards, and the texts made from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../common/case_name.h"
#include "client_table.h"

namespace {

PRINT_CASES_BY_NAME

FdInfo reading(uint64_t id, uint64_t busy_ns, int64_t resident = -1, bool engines = true)
{
    FdInfo info = {};
    info.client_id = id;
    info.engines = engines ? 1 : 0;
    info.busy_ns = busy_ns;
    info.resident_known = resident >= 0;
    info.resident_bytes = resident >= 0 ? static_cast<uint64_t>(resident) : 0;
    return info;
}

// panfrost's two engines, as its fdinfo shows them while profiling is on.
FdInfo panfrost_reading(uint64_t id, uint64_t fragment, uint64_t vertex_tiler)
{
    FdInfo info = {};
    info.client_id = id;
    info.engines = 2;
    snprintf(info.engine_name[0], EngineNameCapacity, "fragment");
    snprintf(info.engine_name[1], EngineNameCapacity, "vertex-tiler");
    info.engine_ns[0] = fragment;
    info.engine_ns[1] = vertex_tiler;
    info.busy_ns = fragment + vertex_tiler;
    return info;
}

struct Seen {
    int32_t pid;
    uint64_t id;
    uint64_t busy_ns;
    bool engines = true; // false: profiling off, no engine shown
};

// One pass per row: the descriptors it read.
using Passes = std::vector<std::vector<Seen>>;

struct FoldCase {
    const char* name;
    Passes passes;
    int32_t pid;    // whose run total is checked
    uint64_t busy;  // expected
    bool live;      // after the last pass
};

const FoldCase kFolds[] = {
    {"first_pass_is_the_baseline", {{{10, 1, 500}}, {{10, 1, 800}}}, 10, 300, true},
    {"lagging_value_not_counted_back", {{{10, 1, 100}}, {{10, 1, 300}}, {{10, 1, 250}}, {{10, 1, 400}}}, 10, 300,
     true},
    {"two_descriptors_counted_once", {{{10, 1, 0}}, {{10, 1, 200}, {10, 1, 200}}}, 10, 200, true},
    {"forked_child_sharing_counted_once", {{{10, 1, 0}, {11, 1, 0}}, {{10, 1, 200}, {11, 1, 200}}}, 10, 200, true},
    {"child_not_listed_for_its_parents_client", {{{10, 1, 0}, {11, 1, 0}}, {{10, 1, 200}, {11, 1, 200}}}, 11, 0,
     false},
    {"client_found_later_counts_from_then", {{}, {{12, 7, 900}}, {{12, 7, 1000}}}, 12, 100, true},
    {"gone_after_a_pass_without_it", {{{10, 1, 0}}, {{10, 1, 50}}, {}}, 10, 50, false},
    {"back_after_a_missed_read_not_counted_again", {{{10, 1, 0}}, {{10, 1, 50}}, {}, {{10, 1, 80}}}, 10, 80, true},
    {"child_that_outlives_its_parent_takes_over", {{{10, 1, 0}, {11, 1, 0}}, {{11, 1, 40}}, {{11, 1, 100}}}, 11,
     60, true},
    // Profiling turned on during the run: the driver's count goes on from
    // an earlier time it was on, long before this run.
    {"engines_shown_late_count_from_then", {{{10, 1, 0, false}}, {{10, 1, 9000}}, {{10, 1, 9400}}}, 10, 400, true},
};

class FoldClients : public testing::TestWithParam<FoldCase> {};

TEST_P(FoldClients, CountsEachClientOnce)
{
    const FoldCase& c = GetParam();
    static ClientTable table;
    table = {};
    for (const auto& pass : c.passes) {
        begin_client_pass(&table);
        for (const Seen& s : pass)
            note_client(&table, s.pid, "app", reading(s.id, s.busy_ns, -1, s.engines));
        end_client_pass(&table);
    }
    const ClientProc* proc = nullptr;
    for (uint32_t i = 0; i < table.procs; ++i)
        if (table.proc[i].pid == c.pid)
            proc = &table.proc[i];
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->busy_ns, c.busy);
    EXPECT_EQ(proc->live, c.live);
}

INSTANTIATE_TEST_SUITE_P(Passes, FoldClients, testing::ValuesIn(kFolds), CaseName());

class ClientTexts : public testing::Test {
protected:
    // Two processes: "game" with clients 3 and 4, "comp\"x" with client 9 and
    // no memory keys; 100 ms after the start, game 30 ms busy, comp 10 ms.
    void SetUp() override
    {
        table = {};
        table.last_record_ns = 1000000000;
        begin_client_pass(&table);
        note_client(&table, 40, "game", reading(3, 0, 4096));
        note_client(&table, 40, "game", reading(4, 0, 1024));
        note_client(&table, 41, "comp\"x", reading(9, 0));
        end_client_pass(&table);
        begin_client_pass(&table);
        note_client(&table, 40, "game", reading(3, 20000000, 8192));
        note_client(&table, 40, "game", reading(4, 10000000, 1024));
        note_client(&table, 41, "comp\"x", reading(9, 10000000));
        end_client_pass(&table);
        take_client_record(&table, 1100000000, &record);
    }

    static inline ClientTable table;
    static inline ClientRecord record;
    char out[8192];
};

TEST_F(ClientTexts, RecordJsonBusiestFirst)
{
    size_t n = format_clients_json(table, record, out, sizeof out);
    EXPECT_EQ(std::string(out, n),
              "\"clients\":[{\"pid\":40,\"comm\":\"game\",\"client_ids\":[3,4],\"busy_ns\":30000000,"
              "\"busy_pct\":30.00,\"resident_bytes\":9216},{\"pid\":41,\"comm\":\"comp\\\"x\",\"client_ids\":[9],"
              "\"busy_ns\":10000000,\"busy_pct\":10.00,\"resident_bytes\":null}]");
}

TEST_F(ClientTexts, CsvLinePerProcess)
{
    size_t n = format_clients_csv(table, record, 1100000000, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "1100000000,40,game,30000000,30.00,9216\n"
                                   "1100000000,41,\"comp\"\"x\",10000000,10.00,\n");
}

TEST_F(ClientTexts, NextRecordCountsFromThisOne)
{
    ClientRecord next;
    take_client_record(&table, 1200000000, &next);
    ASSERT_EQ(next.rows, 2u);
    EXPECT_EQ(next.row[0].busy_ns, 0u);
    EXPECT_EQ(next.interval_ns, 100000000u);
}

TEST_F(ClientTexts, SummaryShares)
{
    ClientSummary s;
    // A run of 1 s whose GPU was busy 0.5 s.
    summarize_clients(table, 1.0, 0.5, &s);
    size_t n = format_client_summary_json(table, s, out, sizeof out);
    EXPECT_EQ(std::string(out, n),
              "\"clients\":[{\"pid\":40,\"comm\":\"game\",\"busy_s\":0.030,\"run_share_pct\":3.00,"
              "\"gpu_busy_share_pct\":6.00,\"peak_resident_bytes\":9216},{\"pid\":41,\"comm\":\"comp\\\"x\","
              "\"busy_s\":0.010,\"run_share_pct\":1.00,\"gpu_busy_share_pct\":2.00,\"peak_resident_bytes\":null}],"
              "\"clients_left_out\":0,\"processes_unreadable\":0");
    n = format_client_summary_text(table, s, out, sizeof out);
    std::string text(out, n);
    EXPECT_NE(text.find("      40  game                0.030    3.00        6.00        9.0 KiB\n"), std::string::npos)
        << text;
}

TEST_F(ClientTexts, MetricsForLiveProcesses)
{
    size_t n = format_client_metrics(table, "fde60000.gpu", out, sizeof out);
    std::string text(out, n);
    EXPECT_NE(text.find("mali_gpu_client_busy_seconds_total{device=\"fde60000.gpu\",pid=\"40\",comm=\"game\"} "
                        "0.030000\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("mali_gpu_client_resident_bytes{device=\"fde60000.gpu\",pid=\"40\",comm=\"game\"} 9216\n"),
              std::string::npos);
    EXPECT_NE(text.find("pid=\"41\",comm=\"comp\\\"x\"} 0.010000\n"), std::string::npos);
    // Gone: left out of the next write.
    begin_client_pass(&table);
    note_client(&table, 41, "comp\"x", reading(9, 10000000));
    end_client_pass(&table);
    text.assign(out, format_client_metrics(table, "fde60000.gpu", out, sizeof out));
    EXPECT_EQ(text.find("pid=\"40\""), std::string::npos) << text;
}

TEST(SummarizeClients, TenBusiestOfMore)
{
    static ClientTable table;
    table = {};
    begin_client_pass(&table);
    for (int i = 0; i < 14; ++i)
        note_client(&table, 100 + i, "p", reading(static_cast<uint64_t>(i + 1), 0));
    end_client_pass(&table);
    begin_client_pass(&table);
    for (int i = 0; i < 14; ++i)
        note_client(&table, 100 + i, "p", reading(static_cast<uint64_t>(i + 1), static_cast<uint64_t>((i * 5) % 14)));
    end_client_pass(&table);
    ClientSummary s;
    summarize_clients(table, 1, -1, &s);
    ASSERT_EQ(s.rows, SummaryClients);
    for (uint32_t i = 1; i < s.rows; ++i)
        EXPECT_GE(table.proc[s.proc[i - 1]].busy_ns, table.proc[s.proc[i]].busy_ns);
    EXPECT_EQ(table.proc[s.proc[9]].busy_ns, 4u);
}

} // namespace

namespace {

bool shows_live(const ClientTable& table, int32_t pid)
{
    for (uint32_t i = 0; i < table.procs; ++i)
        if (table.proc[i].pid == pid && table.proc[i].live)
            return true;
    return false;
}

// A long run sees far more short-lived clients than the table holds: the
// gone ones make room, the run's busiest stay for the summary.
TEST(ClientTable, NewProcessFoundAfterManyHaveGone)
{
    static ClientTable table;
    table = {};
    begin_client_pass(&table);
    note_client(&table, 7, "busy", reading(1, 0));
    end_client_pass(&table);
    begin_client_pass(&table);
    note_client(&table, 7, "busy", reading(1, 5000000000));
    end_client_pass(&table);
    for (int i = 0; i < 3 * static_cast<int>(MaxClientProcs); ++i) {
        begin_client_pass(&table);
        note_client(&table, 1000 + i, "short", reading(static_cast<uint64_t>(100 + i), 0));
        end_client_pass(&table);
        begin_client_pass(&table);
        end_client_pass(&table);
    }
    begin_client_pass(&table);
    note_client(&table, 9000, "late", reading(99999, 0));
    end_client_pass(&table);
    begin_client_pass(&table);
    note_client(&table, 9000, "late", reading(99999, 200));
    end_client_pass(&table);
    EXPECT_TRUE(shows_live(table, 9000));
    EXPECT_EQ(table.left_out, 0u);
    ClientSummary s;
    summarize_clients(table, 1, -1, &s);
    ASSERT_GE(s.rows, 2u);
    EXPECT_EQ(table.proc[s.proc[0]].pid, 7);
    EXPECT_EQ(table.proc[s.proc[1]].pid, 9000);
}

// panfrost's two engines: each its own share beside their sum, in the
// record and the summary.
TEST(ClientTable, SharesEngineByEngine)
{
    static ClientTable table;
    table = {};
    // The third fragment reading lags behind the second: not counted back,
    // and the vertex-tiler's time goes on counting beside it.
    const std::pair<uint64_t, uint64_t> readings[] = {{1000, 500}, {31000, 10500}, {30000, 20500}};
    for (auto [fragment, vertex_tiler] : readings) {
        begin_client_pass(&table);
        note_client(&table, 50, "gl", panfrost_reading(5, fragment, vertex_tiler));
        end_client_pass(&table);
    }
    ClientRecord record;
    take_client_record(&table, 100000, &record);
    char out[4096];
    std::string json(out, format_clients_json(table, record, out, sizeof out));
    EXPECT_EQ(json, "\"clients\":[{\"pid\":50,\"comm\":\"gl\",\"client_ids\":[5],\"busy_ns\":50000,"
                    "\"busy_pct\":50.00,\"resident_bytes\":null,\"engines\":{\"fragment\":{\"busy_ns\":30000,"
                    "\"busy_pct\":30.00},\"vertex-tiler\":{\"busy_ns\":20000,\"busy_pct\":20.00}}}]");
    ClientSummary s;
    summarize_clients(table, 1, -1, &s);
    json.assign(out, format_client_summary_json(table, s, out, sizeof out));
    EXPECT_NE(json.find("\"engine_busy_s\":{\"fragment\":0.000,\"vertex-tiler\":0.000}"), std::string::npos)
        << json;
}

// panfrost shows no engine while its profiling is off; someone turns it on
// during the run, and each engine's count goes on from an earlier time.
TEST(ClientTable, EnginesShownLateCountEachFromThen)
{
    static ClientTable table;
    table = {};
    FdInfo off = {};
    off.client_id = 5;
    const FdInfo readings[] = {off, panfrost_reading(5, 7000000, 3000000),
                               panfrost_reading(5, 7002000, 3001000)};
    for (const FdInfo& info : readings) {
        begin_client_pass(&table);
        note_client(&table, 50, "gl", info);
        end_client_pass(&table);
    }
    ASSERT_EQ(table.procs, 1u);
    EXPECT_EQ(table.proc[0].busy_ns, 3000u);
    EXPECT_EQ(table.proc[0].engine_ns[0], 2000u);
    EXPECT_EQ(table.proc[0].engine_ns[1], 1000u);
}

// A parent that let go of a client its child holds still: the time read
// in that pass was its own, and its last record shows it.
TEST(ClientTable, ProcessGoneSinceTheLastRecordShowsItsLastTime)
{
    static ClientTable table;
    table = {};
    begin_client_pass(&table);
    note_client(&table, 10, "parent", reading(1, 0));
    note_client(&table, 11, "child", reading(1, 0));
    end_client_pass(&table);
    ClientRecord record;
    take_client_record(&table, 100000, &record);
    begin_client_pass(&table);
    note_client(&table, 11, "child", reading(1, 40000));
    end_client_pass(&table);
    take_client_record(&table, 200000, &record);
    ASSERT_EQ(record.rows, 2u);
    EXPECT_EQ(table.proc[record.row[0].proc].pid, 10);
    EXPECT_EQ(record.row[0].busy_ns, 40000u);
    EXPECT_EQ(table.proc[record.row[1].proc].pid, 11);
    // Both name the client: the parent held it last, the child holds it now.
    char out[1024];
    std::string json(out, format_clients_json(table, record, out, sizeof out));
    EXPECT_EQ(json, "\"clients\":[{\"pid\":10,\"comm\":\"parent\",\"client_ids\":[1],\"busy_ns\":40000,"
                    "\"busy_pct\":40.00,\"resident_bytes\":null},{\"pid\":11,\"comm\":\"child\",\"client_ids\":[1],"
                    "\"busy_ns\":0,\"busy_pct\":0.00,\"resident_bytes\":null}]");
    // Once only: gone, it is in no later record.
    take_client_record(&table, 300000, &record);
    ASSERT_EQ(record.rows, 1u);
    EXPECT_EQ(table.proc[record.row[0].proc].pid, 11);
}

struct MemoryCase {
    const char* name;
    uint64_t bytes;
    const char* text;
};

const MemoryCase kMemory[] = {
    {"nothing", 0, "     0.0 KiB"},
    {"a_page", 4096, "     4.0 KiB"},
    {"under_a_mib", 1000 * 1024, "  1000.0 KiB"},
    {"mib", 3 * 1048576 / 2, "     1.5 MiB"},
    {"gib", 5ull << 30, "     5.0 GiB"},
    // A figure that rounds up to the next unit is shown in it.
    {"a_byte_short_of_a_mib", 1048575, "     1.0 MiB"},
    {"a_byte_short_of_a_gib", (1ull << 30) - 1, "     1.0 GiB"},
    {"tenth_below_the_next_unit_stays", 1023 * 1024 + 900, "  1023.9 KiB"},
};

class FormatMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(FormatMemory, SmallSizesStayVisible)
{
    char out[32];
    size_t n = format_memory(GetParam().bytes, 12, out, sizeof out);
    EXPECT_EQ(std::string(out, n), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FormatMemory, testing::ValuesIn(kMemory), CaseName());

TEST(ClientTable, SummarySaysHowManyProcessesWereNotLookedAt)
{
    static ClientTable table;
    table = {};
    table.unreadable_procs = 57;
    ClientSummary s;
    summarize_clients(table, 1, -1, &s);
    char out[4096];
    std::string text(out, format_client_summary_text(table, s, out, sizeof out));
    EXPECT_NE(text.find("57 processes of other users not looked at"), std::string::npos) << text;
    text.assign(out, format_client_summary_json(table, s, out, sizeof out));
    EXPECT_NE(text.find("\"processes_unreadable\":57"), std::string::npos) << text;
}

// A task names itself: its bytes reach a terminal only as printable text.
TEST(ClientTable, SummaryTextShowsNoControlBytes)
{
    static ClientTable table;
    table = {};
    begin_client_pass(&table);
    note_client(&table, 7, "\033]0;x\a\033[2J", reading(1, 0));
    end_client_pass(&table);
    ClientSummary s;
    summarize_clients(table, 1, -1, &s);
    char out[4096];
    std::string text(out, format_client_summary_text(table, s, out, sizeof out));
    EXPECT_EQ(text.find('\033'), std::string::npos) << text;
    EXPECT_EQ(text.find('\a'), std::string::npos) << text;
    EXPECT_NE(text.find("?]0;x??[2J"), std::string::npos) << text;
}

} // namespace
