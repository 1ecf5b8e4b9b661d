// Two GPUs on one board, a monitor on each: each owns its own GPU's
// settings and state file, and neither takes the other's saved limits for
// its own. A record of the earlier releases' one shared file still counts,
// for the GPU it names.
#include "board_fixture.h"

#include "../common/case_name.h"

#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>

namespace {

PRINT_CASES_BY_NAME

const std::string Vendor = simboard::VendorName;
const std::string Mainline = simboard::MainlineName;
const std::string SharedPath = std::string("/run/") + simboard::SharedStateFileName;

Config two_gpus()
{
    Config c = fixed_board();
    c.platform = simboard::Platform::TwoGpus;
    return c;
}

std::string node(const std::string& device, const char* file)
{
    return "/sys/class/devfreq/" + device + "/" + file;
}

std::string norm_util(const std::string& output)
{
    std::istringstream in(last_row(output));
    std::string cell;
    std::getline(in, cell, '|');
    std::getline(in, cell, '|');
    return cell;
}

class TwoGpus : public OnBoardWithDir {
protected:
    // A monitor on `device` with `extra` options, started and shown a row.
    std::unique_ptr<ToolRun> run_on(const std::string& device, std::vector<std::string> extra = {})
    {
        extra.insert(extra.begin(), {"-d", device});
        start_with(extra);
        EXPECT_TRUE(tool->wait_for_rows(2)) << tool->output();
        return std::move(tool);
    }

    void stop(std::unique_ptr<ToolRun> run)
    {
        tool = std::move(run);
        stop_after_rows(1);
    }
};

TEST_F(TwoGpus, EachMonitorOwnsItsOwnGpu)
{
    START_BOARD(two_gpus());
    std::unique_ptr<ToolRun> first = run_on(Mainline);
    std::unique_ptr<ToolRun> second = run_on(Vendor);
    EXPECT_EQ(second->output().find("Another monitor"), std::string::npos) << second->output();
    EXPECT_EQ(board->text(node(Vendor, "governor")), "simple_ondemand\n");
    EXPECT_EQ(board->text(node(Mainline, "governor")), "simple_ondemand\n");
    EXPECT_NE(board->state_text(Vendor).value_or(""), "");
    EXPECT_NE(board->state_text(Mainline).value_or(""), "");
    stop(std::move(first));
    // The one that ended put back its own GPU, and only that one.
    EXPECT_EQ(board->text(node(Mainline, "governor")), "performance\n");
    EXPECT_EQ(board->text(node(Vendor, "governor")), "simple_ondemand\n");
    stop(std::move(second));
    EXPECT_EQ(board->policy_state(), before);
    EXPECT_EQ(board->state_text(Vendor), std::optional<std::string>(""));
    EXPECT_EQ(board->state_text(Mainline), std::optional<std::string>(""));
}

// The watcher's reference is its own GPU's upper limit, however the other
// GPU's owner saved its own.
TEST_F(TwoGpus, WatcherKeepsItsOwnGpusReference)
{
    START_BOARD(two_gpus());
    write_setting(node(Vendor, "max_freq").c_str(), "400000000");
    std::unique_ptr<ToolRun> alone = run_on(Vendor, {"-w"});
    std::string expected = norm_util(alone->output());
    stop(std::move(alone));

    std::unique_ptr<ToolRun> owner = run_on(Mainline);
    std::unique_ptr<ToolRun> watcher = run_on(Vendor, {"-w"});
    EXPECT_EQ(norm_util(watcher->output()), expected) << watcher->output();
    stop(std::move(watcher));
    stop(std::move(owner));
}

// A monitor of an earlier release keeps the one shared state file locked
// while it runs: a child here holds it with such a record.
class SharedFileHolder {
public:
    explicit SharedFileHolder(const std::string& record)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(SharedPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            std::string text = record;
            size_t at = text.find("@PID@");
            if (at != std::string::npos)
                text.replace(at, 5, std::to_string(getpid()));
            bool ok = fd >= 0 && flock(fd, LOCK_EX) == 0 &&
                      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            char byte = ok ? '1' : '0';
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        held_ = read(ready[0], &byte, 1) == 1 && byte == '1';
        close(ready[0]);
    }
    ~SharedFileHolder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const
    {
        return held_;
    }
    pid_t pid() const
    {
        return pid_;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

std::string earlier_record(const std::string& device)
{
    return "gpu_utilization_clock_tracing 2\npid @PID@\nplatform 2\ndevice " + device +
           "\ngovernor 11 performance\nmax_freq 9 800000000\nmin_freq 9 200000000\n"
           "set_governor 15 simple_ondemand\nset_max_freq 9 800000000\nset_min_freq 9 800000000\n"
           "read_governor 0 \nread_max_freq 0 \nread_min_freq 0 \nend\n";
}

struct HolderCase {
    const char* name;
    std::string held_device; // the GPU the earlier release's live monitor holds
    bool watches;            // whether the monitor on the vendor GPU only watches
};

class EarlierRelease : public TwoGpus, public testing::WithParamInterface<HolderCase> {};

TEST_P(EarlierRelease, LiveMonitorKeepsOnlyTheGpuItHolds)
{
    START_BOARD(two_gpus());
    SharedFileHolder holder(earlier_record(GetParam().held_device));
    ASSERT_TRUE(holder.held());
    std::unique_ptr<ToolRun> run = run_on(Vendor);
    std::string notice = "Another monitor (pid " + std::to_string(holder.pid()) +
                         ") holds the GPU settings: this one only watches.\n";
    if (GetParam().watches) {
        EXPECT_EQ(run->output().substr(0, notice.size()), notice);
        EXPECT_EQ(board->text(node(Vendor, "governor")), "performance\n");
    } else {
        EXPECT_EQ(run->output().find("Another monitor"), std::string::npos) << run->output();
        EXPECT_EQ(board->text(node(Vendor, "governor")), "simple_ondemand\n");
    }
    stop(std::move(run));
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(SharedFile, EarlierRelease,
                         testing::Values(HolderCase{"this_gpu", Vendor, true},
                                         HolderCase{"other_gpu", Mainline, false}),
                         CaseName());

// A dead monitor's record in another GPU's file is put back by a start on
// either GPU, as it was with one file for all; a live owner's is left.
TEST_F(TwoGpus, StartPutsBackAnotherGpuLeftPinned)
{
    START_BOARD(two_gpus());
    start_with({"-d", Mainline});
    ASSERT_TRUE(tool->wait_for_rows(2));
    pid_t first = tool->pid();
    kill_with_guardian(first);
    tool->wait();
    ASSERT_EQ(board->text(node(Mainline, "governor")), "simple_ondemand\n");

    std::unique_ptr<ToolRun> live = run_on(Mainline);
    std::string live_record = board->state_text(Mainline).value_or("");
    ASSERT_NE(live_record.find("pid " + std::to_string(live->pid()) + "\n"), std::string::npos)
        << live_record;
    std::unique_ptr<ToolRun> other = run_on(Vendor);
    // The live owner's record is its own.
    EXPECT_EQ(board->state_text(Mainline).value_or(""), live_record);
    stop(std::move(other));
    stop(std::move(live));
    EXPECT_EQ(board->policy_state(), before);

    start_with({"-d", Mainline});
    ASSERT_TRUE(tool->wait_for_rows(2));
    first = tool->pid();
    kill_with_guardian(first);
    tool->wait();
    std::unique_ptr<ToolRun> next = run_on(Vendor);
    const std::string notice =
        "Settings left by an earlier run (pid " + std::to_string(first) + ") were put back.\n";
    // After the line that says the killed run's tracefs instance went.
    size_t at = next->output().find(notice);
    EXPECT_NE(at, std::string::npos) << next->output();
    EXPECT_LT(at, next->output().find(Header)) << next->output();
    EXPECT_EQ(board->text(node(Mainline, "governor")), "performance\n");
    stop(std::move(next));
    EXPECT_EQ(board->policy_state(), before);
}

// A dead monitor's record in the shared file, being put back by another
// GPU's start: that start holds the file for a moment, empties it and lets
// go. The monitor on the GPU the record names waits for it and owns its
// GPU, rather than only watching a GPU nobody owns.
TEST_F(TwoGpus, RecordBeingRepairedElsewhereIsNoOwner)
{
    START_BOARD(two_gpus());
    std::string record = earlier_record(Vendor);
    record.replace(record.find("@PID@"), 5, std::to_string(dead_pid()));
    // The other start: it holds the file until this monitor has come to
    // it, then empties it and lets go.
    int fd = open(SharedPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    start_with({"-d", Vendor});
    for (int i = 0; i < 500 && !holds_open(tool->pid(), SharedPath); ++i)
        usleep(10000);
    usleep(100000);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
    ASSERT_TRUE(tool->wait_for_rows(2)) << tool->output();
    std::unique_ptr<ToolRun> run = std::move(tool);
    EXPECT_EQ(run->output().find("Another monitor"), std::string::npos) << run->output();
    EXPECT_EQ(board->text(node(Vendor, "governor")), "simple_ondemand\n");
    stop(std::move(run));
    EXPECT_EQ(board->policy_state(), before);
}

struct StrayCase {
    const char* name;
    std::string file_device; // whose state file holds the other GPU's record
};

class StrayRecord : public TwoGpus, public testing::WithParamInterface<StrayCase> {};

// Each GPU's file holds only that GPU's record: one naming another GPU
// there is none a monitor writes, and never leads to a write, least of all
// under that GPU's live owner.
TEST_P(StrayRecord, NeverPutsBackAnotherGpu)
{
    START_BOARD(two_gpus());
    std::unique_ptr<ToolRun> owner = run_on(Mainline);
    std::string record = board->state_text(Mainline).value_or("");
    std::string live_pid = "pid " + std::to_string(owner->pid()) + "\n";
    size_t at = record.find(live_pid);
    ASSERT_NE(at, std::string::npos) << record;
    record.replace(at, live_pid.size(), "pid " + std::to_string(dead_pid()) + "\n");
    std::string stray = "/run/" + simboard::state_file_name(GetParam().file_device);
    int fd = open(stray.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    close(fd);

    std::unique_ptr<ToolRun> other = run_on(Vendor);
    EXPECT_EQ(other->output().find("Settings left"), std::string::npos) << other->output();
    EXPECT_EQ(board->text(node(Mainline, "governor")), "simple_ondemand\n");
    stop(std::move(other));
    stop(std::move(owner));
    EXPECT_EQ(board->policy_state(), before);
}

INSTANTIATE_TEST_SUITE_P(TwoGpus, StrayRecord,
                         testing::Values(StrayCase{"in_the_starting_gpus_file", Vendor},
                                         StrayCase{"in_a_third_devices_file", "ff000000.gpu"}),
                         CaseName());

// Nor does one in another device's file, held there by a live process,
// make a monitor of the GPU it names only watch: only the earlier
// releases' shared file holds a GPU for another monitor.
TEST_F(TwoGpus, StrayRecordHeldElsewhereIsNoOwner)
{
    START_BOARD(two_gpus());
    std::string record = earlier_record(Vendor);
    record.replace(record.find("@PID@"), 5, std::to_string(getpid()));
    std::string stray = "/run/" + simboard::state_file_name("ff000000.gpu");
    int fd = open(stray.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::unique_ptr<ToolRun> run = run_on(Vendor);
    close(fd);
    EXPECT_EQ(run->output().find("Another monitor"), std::string::npos) << run->output();
    EXPECT_EQ(board->text(node(Vendor, "governor")), "simple_ondemand\n");
    stop(std::move(run));
    EXPECT_EQ(board->policy_state(), before);
}

} // namespace
