// The vendor driver's gpu_memory list: each context's pages and process, in the forms its versions print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/case_name.h"
#include "vendor_memory.h"

namespace {

PRINT_CASES_BY_NAME

struct Ctx {
    uint64_t id, pages;
    int32_t pid;
    std::string comm;
    bool operator==(const Ctx&) const = default;
};

struct Case {
    const char* name;
    std::string text;
    std::vector<Ctx> contexts;
};

const Case kCases[] = {
    {"device_line_alone", "mali0                    1234\n", {}},
    {"pages_and_pid", "mali0                    1234\n  kctx-0x00000000a1b2c3d4        200       812\n",
     {{0xa1b2c3d4, 200, 812, ""}}},
    {"with_more_numbers_and_a_name",
     "mali0                    1234\n  kctx-0xffffff80deadbeef        512       900        901 glmark2-es2\n",
     {{0xffffff80deadbeefull, 512, 900, "glmark2-es2"}}},
    {"two_contexts",
     "mali0 3\n  kctx-0x1 1 10\n  kctx-0x2 2 20\n", {{1, 1, 10, ""}, {2, 2, 20, ""}}},
    {"cut_short", "mali0 3\n  kctx-0x1 1 10\n  kctx-0x2 2", {{1, 1, 10, ""}}},
    {"pid_zero_passed_over", "mali0 3\n  kctx-0x1 1 0\n", {}},
    {"not_hex", "mali0 3\n  kctx-0xzz 1 10\n", {}},
    // Addresses hidden from the reader print as zeros, every one alike: each
    // context stays a client of its own, named by its process and its place.
    {"hidden_addresses_told_apart",
     "mali0 3\n  kctx-0x0000000000000000 1 10\n  kctx-0x0000000000000000 2 20\n"
     "  kctx-0x0000000000000000 4 10\n",
     {{0x8000000000000000ull | 10ull << 20, 1, 10, ""},
      {0x8000000000000000ull | 20ull << 20, 2, 20, ""},
      {0x8000000000000000ull | 10ull << 20 | 1, 4, 10, ""}}},
};

class ParseGpuMemory : public testing::TestWithParam<Case> {};

TEST_P(ParseGpuMemory, EachContext)
{
    const Case& c = GetParam();
    VendorContext got[8];
    size_t n = parse_gpu_memory(c.text.data(), c.text.size(), got, 8);
    std::vector<Ctx> contexts;
    for (size_t i = 0; i < n; ++i)
        contexts.push_back({got[i].id, got[i].pages, got[i].pid, got[i].comm});
    EXPECT_EQ(contexts, c.contexts);
}

INSTANTIATE_TEST_SUITE_P(Lists, ParseGpuMemory, testing::ValuesIn(kCases), CaseName());

} // namespace
