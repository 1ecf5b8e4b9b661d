// Which existing entries a trace may be opened through, in a directory
// others can write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../common/case_name.h"
#include "protected_open.h"

namespace {

PRINT_CASES_BY_NAME

constexpr uint32_t Me = 1000, DirOwner = 0, Other = 1001;

struct RefusalCase {
    const char* name;
    // Holds the file type bits as well as the permissions, as st_mode does.
    uint32_t dir_mode;
    bool exists;
    bool is_link;
    // Carries no meaning when `exists` is false: new_name sets it to Other and still expects no
    // refusal.
    uint32_t entry_uid;
    const char* refusal;
};

// A refusal needs three things together: a directory both sticky and writable by others, an entry
// that exists, and an owner who is neither the caller nor the directory's owner. Mode 0777 lacks
// the first bit and 01775 the second, so both let Other's link through.
const RefusalCase kRefusalCases[] = {
    {"new_name", S_IFDIR | 01777, false, false, Other, nullptr},
    {"own_link", S_IFDIR | 01777, true, true, Me, nullptr},
    {"own_file", S_IFDIR | 01777, true, false, Me, nullptr},
    {"link_of_dir_owner", S_IFDIR | 01777, true, true, DirOwner, nullptr},
    {"file_of_dir_owner", S_IFDIR | 01777, true, false, DirOwner, nullptr},
    {"link_of_other", S_IFDIR | 01777, true, true, Other, PlantedLinkReason},
    {"file_of_other", S_IFDIR | 01777, true, false, Other, PlantedFileReason},
    // Only a sticky directory that every user can write is guarded.
    {"not_sticky", S_IFDIR | 0777, true, true, Other, nullptr},
    {"sticky_group_writable_only", S_IFDIR | 01775, true, true, Other, nullptr},
};

class WriteRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(WriteRefusal, FollowsTheKernelsProtections)
{
    const RefusalCase& c = GetParam();
    // EXPECT_EQ compares C strings by address, so the function must return the very constant named
    // in the table, or null.
    EXPECT_EQ(find_write_refusal(c.dir_mode, DirOwner, c.exists, c.is_link, c.entry_uid, Me), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Entries, WriteRefusal, testing::ValuesIn(kRefusalCases), CaseName());

} // namespace
