#include "board_fixture.h"

std::string NamespaceError;

namespace simboard {
void PrintTo(const Write& w, std::ostream* os)
{
    *os << "{" << w.path << ", " << testing::PrintToString(w.bytes) << ", " << w.result << "}";
}
} // namespace simboard

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Before any thread: a mount namespace is the process's own only when
    // it is taken while the process is single-threaded.
    NamespaceError = simboard::enter_private_namespace();
    return RUN_ALL_TESTS();
}
