#include "board_fixture.h"

#include <sys/prctl.h>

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
    // Guardians outlive the monitors that tests kill: adopted here, the
    // fixture can wait for them before it takes the board away.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return RUN_ALL_TESTS();
}
