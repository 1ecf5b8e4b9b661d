// The state file under /run: private to the monitor's user, never obeyed
// when anything else sits at its path, emptied rather than half written on
// a full /run, and handed over to a monitor that was waiting when its owner
// lets go of the lock.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "../common/pinned_record.h"
#include "settings_record.h"

namespace {

PRINT_CASES_BY_NAME

const std::string StatePath = std::string("/run/") + simboard::StateFileName;
const std::string SharedPath = std::string("/run/") + simboard::SharedStateFileName;
constexpr uid_t Nobody = 65534;

const std::string WatchesWithoutRecord = "Another monitor holds the GPU settings: this one only watches.\n";

std::string record_text(pid_t pid)
{
    char buf[RecordCapacity];
    return std::string(buf, format_record(pinned_record(pid), buf));
}

void write_file(const std::string& path, const std::string& text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

// Waits until `ready` holds, for up to `seconds`.
bool eventually(const std::function<bool()>& ready, double seconds = 10)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (ready())
            return true;
        usleep(10000);
    }
    return ready();
}

class StateFile : public OnBoard {
protected:
    std::unique_ptr<ToolRun> start_another()
    {
        if (!board->proven_mounted("/sys"))
            throw std::runtime_error("/sys is not the simulated board");
        return std::make_unique<ToolRun>();
    }
};

// ---- Private to the monitor's user ----

struct ModeCase {
    const char* name;
    int leftover_mode; // a file the same user left there before, or -1
    bool shared;       // the earlier releases' one file rather than this GPU's
};

const ModeCase kModeCases[] = {
    {"created", -1, false},
    {"left_readable_by_all", 0644, false},
    {"shared_left_readable_by_all", 0644, true},
};

class StateFileMode : public StateFile, public testing::WithParamInterface<ModeCase> {};

TEST_P(StateFileMode, OnlyItsUserCanOpenIt)
{
    START_BOARD();
    const std::string& path = GetParam().shared ? SharedPath : StatePath;
    if (GetParam().leftover_mode >= 0)
        write_file(path, "", static_cast<mode_t>(GetParam().leftover_mode));
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(1));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    if (geteuid() == 0) {
        // Another user, in this same namespace: not even a read-only open,
        // which is all a lock needs.
        pid_t child = fork();
        if (child == 0) {
            bool dropped = setgroups(0, nullptr) == 0 && setresgid(Nobody, Nobody, Nobody) == 0 &&
                           setresuid(Nobody, Nobody, Nobody) == 0;
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            _exit(!dropped ? 2 : fd < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status << " (1: opened, 2: could not drop root)";
    }
    stop_after_rows(1);
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(Files, StateFileMode, testing::ValuesIn(kModeCases), CaseName());

// ---- Anything else at the path is never used ----

struct PlantedCase {
    const char* name;
    void (*plant)(const std::string& record); // puts something at the state path
    bool needs_root;
};

const PlantedCase kPlantedCases[] = {
    {"owned_by_another_user",
     [](const std::string& r) {
         write_file(StatePath, r, 0644);
         ASSERT_EQ(chown(StatePath.c_str(), Nobody, Nobody), 0);
     },
     true},
    {"group_writable", [](const std::string& r) { write_file(StatePath, r, 0620); }, false},
    {"writable_by_others", [](const std::string& r) { write_file(StatePath, r, 0602); }, false},
    {"hard_linked",
     [](const std::string& r) {
         write_file(StatePath, r, 0600);
         ASSERT_EQ(link(StatePath.c_str(), "/run/planted"), 0);
     },
     false},
    {"symbolic_link",
     [](const std::string& r) {
         write_file("/run/planted", r, 0600);
         ASSERT_EQ(symlink("/run/planted", StatePath.c_str()), 0);
     },
     false},
    {"directory", [](const std::string&) { ASSERT_EQ(mkdir(StatePath.c_str(), 0700), 0); }, false},
    {"fifo", [](const std::string&) { ASSERT_EQ(mkfifo(StatePath.c_str(), 0600), 0); }, false},
};

class PlantedStateFile : public StateFile, public testing::WithParamInterface<PlantedCase> {};

// A record there that a trusting monitor would obey (it describes this very
// board), and a lock on it held by someone else that would make it a viewer.
TEST_P(PlantedStateFile, IsNeverUsed)
{
    if (GetParam().needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a file of another user";
    START_BOARD();
    GetParam().plant(record_text(99999));
    if (HasFatalFailure())
        return;
    struct stat planted;
    ASSERT_EQ(lstat(StatePath.c_str(), &planted), 0);
    std::string planted_text = S_ISREG(planted.st_mode) ? read_file(StatePath) : "";
    int held = open(StatePath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    // As alone: no notice, no repair, not a viewer: its own switch.
    EXPECT_EQ(tool->output().substr(0, Header.size()), Header);
    stop_after_rows(3, SIGTERM);
    EXPECT_EQ(board->journal(), concat(switch_writes(), restore_writes()));
    EXPECT_EQ(board->policy_state(), before);

    struct stat after;
    ASSERT_EQ(lstat(StatePath.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_uid, planted.st_uid);
    EXPECT_EQ(after.st_nlink, planted.st_nlink);
    if (S_ISREG(planted.st_mode)) {
        EXPECT_EQ(read_file(StatePath), planted_text) << "the planted file was written";
    }
    if (S_ISLNK(planted.st_mode)) {
        EXPECT_EQ(read_file("/run/planted"), record_text(99999)) << "the link's target was written";
    }

    // A monitor that only watches reads the path too: it must neither hang
    // on it (a FIFO) nor write anything.
    auto journal = board->journal();
    ASSERT_TRUE(board->proven_mounted("/sys"));
    ToolRun watcher(true, {}, SIZE_MAX, {"-w", "-n", "2", "-i", "20"});
    EXPECT_TRUE(exited_with(watcher.wait(), 0)) << watcher.errors();
    EXPECT_EQ(count_rows(watcher.output()), 2u);
    EXPECT_EQ(board->journal(), journal);
    close(held);
}

INSTANTIATE_TEST_SUITE_P(Paths, PlantedStateFile, testing::ValuesIn(kPlantedCases), CaseName());

// ---- A full /run ----

struct FullRunCase {
    const char* name;
    int owner_end; // SIGTERM: the owner restores; SIGKILL: its guardian does
};

const FullRunCase kFullRunCases[] = {
    {"owner_stopped", SIGTERM},
    {"owner_killed", SIGKILL},
};

class FullRun : public StateFile, public testing::WithParamInterface<FullRunCase> {};

TEST_P(FullRun, NoPartialRecordAndStillOneOwner)
{
    Config config = fixed_board();
    config.run = simboard::RunDir::Full;
    config.max_freq = "600000000";
    START_BOARD(config);
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    // The owner switched, though its record found no room: the file is
    // there, empty, and locked.
    EXPECT_EQ(board->journal(), switch_writes());
    EXPECT_EQ(board->state_text(), std::optional<std::string>(""));
    auto viewer = start_another();
    ASSERT_TRUE(viewer->wait_for_rows(2)) << testing::PrintToString(viewer->output());
    EXPECT_EQ(viewer->output().substr(0, WatchesWithoutRecord.size() + Header.size()),
              WatchesWithoutRecord + Header);

    tool->send(GetParam().owner_end);
    int status = tool->wait();
    if (GetParam().owner_end == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The guardian is the only repair left, and it makes it.
        EXPECT_TRUE(eventually([&] { return board->policy_state() == before; }));
    } else {
        EXPECT_TRUE(exited_with(status, 0)) << status;
    }
    // The viewer goes on watching and never writes.
    size_t rows = count_rows(viewer->output());
    ASSERT_TRUE(viewer->wait_for_rows(rows + 2));
    viewer->send(SIGTERM);
    EXPECT_TRUE(exited_with(viewer->wait(), 0));
    EXPECT_EQ(board->journal(), concat(switch_writes(), {{GovernorNode[0], "performance", 11},
                                                         {MaxFreqNode[0], "600000000", 9},
                                                         {MinFreqNode[0], "200000000", 9}}));
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_EQ(board->state_text(), std::optional<std::string>(""));
}

INSTANTIATE_TEST_SUITE_P(Ends, FullRun, testing::ValuesIn(kFullRunCases), CaseName());

// ---- A lock that frees while a monitor waits for a record ----

// The owner is held between emptying its record and its exit (its guardian
// stopped, so the owner waits for it with the lock still held); a monitor
// that arrives then takes the settings once the lock frees.
TEST_F(StateFile, MonitorWaitingForARecordTakesAFreedLock)
{
    START_BOARD();
    start_tool();
    ASSERT_TRUE(tool->wait_for_rows(2));
    std::vector<pid_t> guardians = children_of(tool->pid());
    ASSERT_EQ(guardians.size(), 1u) << "the owner has no guardian to hold it at its exit";
    pid_t guardian = guardians[0];
    ASSERT_EQ(kill(guardian, SIGSTOP), 0);
    tool->send(SIGTERM);
    ASSERT_TRUE(eventually([&] {
        return board->journal().size() == switch_writes().size() + restore_writes().size() &&
               board->state_text() == std::optional<std::string>("");
    }));
    ASSERT_TRUE(tool->running());

    auto next = start_another();
    // Arrived: its claim on the state file made while the lock is held.
    EXPECT_TRUE(eventually([&] { return holds_open(next->pid(), StatePath); }));
    kill(guardian, SIGCONT);
    EXPECT_TRUE(exited_with(tool->wait(), 0));
    ASSERT_TRUE(next->wait_for_rows(2)) << testing::PrintToString(next->output());
    EXPECT_EQ(next->output().substr(0, Header.size()), Header);
    EXPECT_EQ(board->journal(), concat(concat(switch_writes(), restore_writes()), switch_writes()));
    EXPECT_NE(board->state_text().value_or(""), "") << "the new owner keeps no record";
    next->send(SIGINT);
    EXPECT_TRUE(exited_with(next->wait(), 0));
    EXPECT_EQ(board->policy_state(), before);
}

} // namespace
