// The metrics file's temporary names: each monitor's its own, and a dead one's known again.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "../common/case_name.h"
#include "metrics_file.h"

namespace {

PRINT_CASES_BY_NAME

TEST(TempName, HiddenPerProcessAndNeverServed)
{
    char name[256];
    ASSERT_TRUE(format_temp_name("gpu.prom", 4242, name, sizeof name));
    EXPECT_EQ(std::string(name), ".gpu.prom.4242.tmp");
    // A name as long as a directory entry may be stays one when made a
    // temporary file's, and is still known as this file's.
    const std::string longest(255, 'g');
    ASSERT_TRUE(format_temp_name(longest.c_str(), 2147483647, name, sizeof name));
    EXPECT_LE(std::string(name).size(), 255u);
    EXPECT_EQ(match_temp_name(name, longest.c_str()), 2147483647);
    EXPECT_FALSE(format_temp_name("gpu.prom", 4242, name, 18));
}

struct MatchCase {
    const char* name;
    const char* entry;
    const char* base;
    int32_t pid; // 0: not a temporary file of `base`
};

const MatchCase kMatchCases[] = {
    {"a_monitors", ".gpu.prom.4242.tmp", "gpu.prom", 4242},
    {"the_file_itself", "gpu.prom", "gpu.prom", 0},
    {"the_old_shared_name", "gpu.prom.tmp", "gpu.prom", 0},
    {"another_files", ".gpu.prom.old.4242.tmp", "gpu.prom", 0},
    {"a_shorter_files", ".gpu.4242.tmp", "gpu.prom", 0},
    // "gpu" is a prefix of "gpu.prom": that file's temporary is not this one's.
    {"a_longer_files", ".gpu.prom.4242.tmp", "gpu", 0},
    {"no_pid", ".gpu.prom..tmp", "gpu.prom", 0},
    {"pid_not_digits", ".gpu.prom.42a.tmp", "gpu.prom", 0},
    {"pid_leading_zero", ".gpu.prom.0042.tmp", "gpu.prom", 0},
    {"pid_too_large", ".gpu.prom.4294967296.tmp", "gpu.prom", 0},
    {"other_ending", ".gpu.prom.4242.tmp~", "gpu.prom", 0},
    {"not_hidden", "gpu.prom.4242.tmp", "gpu.prom", 0},
};

class TempNameMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(TempNameMatch, KnowsOnlyThisFilesOwn)
{
    EXPECT_EQ(match_temp_name(GetParam().entry, GetParam().base), GetParam().pid);
}

INSTANTIATE_TEST_SUITE_P(Entries, TempNameMatch, testing::ValuesIn(kMatchCases), CaseName());

TEST(ReplaceRefusal, OnlyARegularFileIsReplaced)
{
    EXPECT_EQ(find_replace_refusal(S_IFREG | 0644), nullptr);
    for (uint32_t type : {S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK})
        EXPECT_NE(find_replace_refusal(type | 0644), nullptr) << std::oct << type;
}

} // namespace
