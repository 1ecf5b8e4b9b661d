// A DRM file's fdinfo as panfrost and panthor print it, and texts that are not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/case_name.h"
#include "fdinfo_text.h"

namespace {

PRINT_CASES_BY_NAME

const char PanthorText[] = "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t685\n"
                           "drm-driver:\tpanthor\ndrm-client-id:\t8\n"
                           "drm-engine-panthor:\t2148148 ns\ndrm-cycles-panthor:\t1847221\n"
                           "drm-maxfreq-panthor:\t1000000000 Hz\ndrm-curfreq-panthor:\t800000000 Hz\n"
                           "panthor-resident-memory:\t64 KiB\npanthor-active-memory:\t0\n"
                           "drm-total-memory:\t20480 KiB\ndrm-shared-memory:\t0\ndrm-active-memory:\t0\n"
                           "drm-resident-memory:\t20480 KiB\ndrm-purgeable-memory:\t0\n";

// The two engines add up to 460384 + 100000 = 560384 ns, the busy time kCases expects. Total
// memory (3 MiB) differs from resident memory (2 MiB), so reading the wrong key would show.
const char PanfrostText[] = "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t612\n"
                            "drm-driver:\tpanfrost\ndrm-client-id:\t36\n"
                            "drm-engine-fragment:\t460384 ns\ndrm-cycles-fragment:\t314\n"
                            "drm-maxfreq-fragment:\t800000000 Hz\ndrm-curfreq-fragment:\t400000000 Hz\n"
                            "drm-engine-vertex-tiler:\t100000 ns\ndrm-cycles-vertex-tiler:\t77\n"
                            "drm-maxfreq-vertex-tiler:\t800000000 Hz\ndrm-curfreq-vertex-tiler:\t400000000 Hz\n"
                            "drm-total-memory:\t3 MiB\ndrm-shared-memory:\t0\ndrm-active-memory:\t0\n"
                            "drm-resident-memory:\t2 MiB\ndrm-purgeable-memory:\t0\n";

// A row whose status is not FdInfoClient is checked for that status alone; its remaining figures
// are fillers that nothing compares.
struct Case {
    const char* name;
    std::string text;
    FdInfoStatus status;
    uint64_t client_id;
    uint32_t engines;
    // Nanoseconds summed over the engines, 0 when the text shows none.
    uint64_t busy_ns;
    // Tells a text without a resident memory key from one that reports a size; where it is false,
    // resident_bytes must still come out as 0.
    bool resident_known;
    // In bytes once the unit is applied: a bare 12 stays 12, and 2 GiB becomes 2 << 30.
    uint64_t resident_bytes;
};

// Panthor's resident memory comes from two keys: 20480 KiB + 64 KiB = 20544 KiB, or 21037056
// bytes. A text with no DRM keys is FdInfoNotDrm, but an empty one, or one that names a driver and
// no client id, is garbled. One bad figure garbles the whole text: the cut row ends in 21, which
// looks like a number but is only the start of 2148148. The overflow rows differ:
// 99999999999999999999 exceeds 64 bits as written, while 18446744073709551615 just fits and
// overflows when multiplied by 1024.
const Case kCases[] = {
    // Resident memory counts the driver's own objects for the client too.
    {"panthor", PanthorText, FdInfoClient, 8, 1, 2148148, true, (20480 + 64) * 1024ull},
    {"panfrost_two_engines_summed", PanfrostText, FdInfoClient, 36, 2, 560384, true, 2 * 1048576ull},
    // Profiling off: no engine keys, memory only.
    {"profiling_off", "drm-driver:\tpanfrost\ndrm-client-id:\t3\ndrm-resident-memory:\t12\n", FdInfoClient, 3, 0, 0,
     true, 12},
    {"no_memory_keys", "drm-driver:\tpanthor\ndrm-client-id:\t4\ndrm-engine-panthor:\t5 ns\n", FdInfoClient, 4, 1,
     5, false, 0},
    {"gib", "drm-driver:\tx\ndrm-client-id:\t1\ndrm-resident-memory:\t2 GiB\n", FdInfoClient, 1, 0, 0, true,
     2ull << 30},
    {"capacity_is_no_time", "drm-driver:\tx\ndrm-client-id:\t1\ndrm-engine-capacity-render:\t2\n"
                            "drm-engine-render:\t10 ns\n",
     FdInfoClient, 1, 1, 10, false, 0},
    {"not_drm", "pos:\t0\nflags:\t02\nmnt_id:\t20\nino:\t1\n", FdInfoNotDrm, 0, 0, 0, false, 0},
    {"empty", "", FdInfoGarbled, 0, 0, 0, false, 0},
    {"cut_mid_line", "drm-driver:\tpanthor\ndrm-client-id:\t8\ndrm-engine-panthor:\t21", FdInfoGarbled, 0, 0, 0,
     false, 0},
    {"cut_before_client_id", "pos:\t0\ndrm-driver:\tpanthor\n", FdInfoGarbled, 0, 0, 0, false, 0},
    {"engine_not_a_number", "drm-driver:\tx\ndrm-client-id:\t1\ndrm-engine-a:\tbusy ns\n", FdInfoGarbled, 0, 0,
     0, false, 0},
    {"engine_wrong_unit", "drm-driver:\tx\ndrm-client-id:\t1\ndrm-engine-a:\t5 ms\n", FdInfoGarbled, 0, 0, 0,
     false, 0},
    {"memory_unknown_unit", "drm-driver:\tx\ndrm-client-id:\t1\ndrm-resident-memory:\t5 TiB\n", FdInfoGarbled, 0,
     0, 0, false, 0},
    {"client_id_overflows", "drm-driver:\tx\ndrm-client-id:\t99999999999999999999\n", FdInfoGarbled, 0, 0, 0,
     false, 0},
    {"memory_overflows", "drm-driver:\tx\ndrm-client-id:\t1\ndrm-resident-memory:\t18446744073709551615 KiB\n",
     FdInfoGarbled, 0, 0, 0, false, 0},
};

class ParseFdInfo : public testing::TestWithParam<Case> {};

// The status is asserted first, so a text judged wrongly ends the test before its figures are
// compared.
TEST_P(ParseFdInfo, ReadsTheClientsFigures)
{
    const Case& c = GetParam();
    FdInfo info;
    ASSERT_EQ(parse_fdinfo(c.text.data(), c.text.size(), &info), c.status);
    // What parse_fdinfo leaves in info for a garbled or non-DRM text is not pinned down here, so
    // callers cannot lean on it.
    if (c.status != FdInfoClient)
        return;
    EXPECT_EQ(info.client_id, c.client_id);
    EXPECT_EQ(info.engines, c.engines);
    EXPECT_EQ(info.busy_ns, c.busy_ns);
    EXPECT_EQ(info.resident_known, c.resident_known);
    EXPECT_EQ(info.resident_bytes, c.resident_bytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseFdInfo, testing::ValuesIn(kCases), CaseName());

// A plain TEST can share the suite name with the TEST_P above because the parametrised cases are
// registered under the Texts/ prefix, so GoogleTest does not see two fixtures in one suite.
TEST(ParseFdInfo, NamesTheDriverAndEachEngine)
{
    FdInfo info;
    // strlen rather than sizeof: the array's terminating NUL is not part of the text.
    ASSERT_EQ(parse_fdinfo(PanfrostText, strlen(PanfrostText), &info), FdInfoClient);
    EXPECT_STREQ(info.driver, "panfrost");
    EXPECT_STREQ(info.engine_name[0], "fragment");
    EXPECT_STREQ(info.engine_name[1], "vertex-tiler");
    // Names and times pair up by index, in the order the text lists the engines: slot 1 is
    // vertex-tiler with its own 100000 ns, not the sum.
    EXPECT_EQ(info.engine_ns[1], 100000u);
}

struct ListCase {
    const char* name;
    std::string text;
    // Expected in the order of the listing's lines; empty when there is no complete client line.
    std::vector<int32_t> pids;
};

// The command column can itself hold spaces and digits: in "weston 1 2 3" the pid is 77, not the 1
// that counting words from the left would give. In the cut list the last line has no newline, and
// its 81 may be the start of a longer pid, so nothing is reported.
const ListCase kLists[] = {
    {"header_alone", "             command   pid dev master a   uid      magic\n", {}},
    {"two_clients",
     "             command   pid dev master a   uid      magic\n"
     "                Xorg   812   0   y    y     0          0\n"
     "             glmark2  1234 128   n    n  1000          0\n",
     {812, 1234}},
    // Newer kernels add the client's name after the magic.
    {"name_column", "             command  tgid dev master a   uid      magic                            name\n"
                    "        weston 1 2 3    77   0   y    y     0          0                        <unset>\n",
     {77}},
    {"cut_short", "             command   pid dev master a   uid      magic\n                Xorg   81", {}},
    {"empty", "", {}},
};

class ParseDrmClients : public testing::TestWithParam<ListCase> {};

TEST_P(ParseDrmClients, ThePidsListed)
{
    const ListCase& c = GetParam();
    int32_t pids[8];
    // The 8 is the room in pids, counted in entries and not bytes; the longest list here needs
    // two.
    size_t n = parse_drm_clients(c.text.data(), c.text.size(), pids, 8);
    // Only the first n entries are compared, as the rest of pids is never initialised.
    EXPECT_EQ(std::vector<int32_t>(pids, pids + n), c.pids);
}

INSTANTIATE_TEST_SUITE_P(Lists, ParseDrmClients, testing::ValuesIn(kLists), CaseName());

} // namespace
