// The GPU's clients by process: the real binary on the mainline board, with
// processes whose /proc entries are this test's own: each a sleeping child
// with a directory bound over /proc/PID, holding `comm`, descriptors that
// lead to a character node 226:128 (the board's renderD128) and their fdinfo.
#include "board_fixture.h"
#include "trace_record.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <regex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <termios.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A sleeping child and the directory bound over its /proc entry. end_proc puts `pid` back to -1
// and `mounted` to false, so ending the same entry twice does nothing the second time.
struct FakeProc {
    pid_t pid = -1;
    std::string dir;
    bool mounted = false;
};

// A client's fdinfo: panthor's keys, busy time growing at `share` of the
// wall time since the start when profiling shows it.
struct ClientFeed {
    // An index into `procs`, as add_proc returns it, not a pid.
    int proc;
    int fd;
    uint64_t id;
    // A fraction of wall time, not a percentage: 0.30 gives 300 ms of busy time for each second.
    double share;
    // False leaves the engine and cycle lines out of panthor's text altogether; panfrost's form
    // does not look at it.
    bool engines = true;
    // panfrost's form: two thirds of the share on fragment, a third on vertex-tiler.
    bool panfrost = false;
};

// The fixture for these tests. A test makes its processes with add_proc, has a thread keep their
// fdinfo moving with start_feeding, runs the tool and reads what it wrote. The thread uses `procs`
// and `node` without a lock, so both may change only while it is stopped.
class Processes : public OnBoardWithDir {
protected:
    void TearDown() override
    {
        // The thread is joined first, because it indexes `procs` and writes under `dir`, which the
        // next steps take apart.
        stop_feeding();
        for (FakeProc& p : procs)
            end_proc(p);
        OnBoardWithDir::TearDown();
    }

    Config mainline()
    {
        Config config = fixed_board();
        config.platform = simboard::Platform::Mainline;
        config.mainline_driver = "panthor";
        return config;
    }

    // The node every fake descriptor leads to; false (the test skips) where
    // no node can be made.
    bool make_node()
    {
        node = dir + "/renderD128";
        // A failure leaves its reason in errno, which skip_without_node prints.
        return mknod(node.c_str(), S_IFCHR | 0600, makedev(226, 128)) == 0;
    }

    // Returns an index because a reference into `procs` would not outlive the next push_back. For
    // the same reason it is called only while no feeder runs.
    int add_proc(const std::string& comm)
    {
        FakeProc p;
        p.pid = fork();
        if (p.pid == 0) {
            // The child dies with the test process, so a crashed test leaves no sleepers behind.
            // It must not leave the loop below, or a second copy of the test program would run on.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;)
                pause();
        }
        p.dir = dir + "/proc-" + std::to_string(p.pid);
        mkdir(p.dir.c_str(), 0755);
        mkdir((p.dir + "/fd").c_str(), 0755);
        mkdir((p.dir + "/fdinfo").c_str(), 0755);
        write_text(p.dir + "/comm", comm + "\n");
        std::string target = "/proc/" + std::to_string(p.pid);
        // The bind shows the same directory at a second path: what the helpers later write under
        // `p.dir` appears under /proc/PID at once. A failed mount is noted and the entry is still
        // stored, so that TearDown reaps the child.
        p.mounted = mount(p.dir.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(p.mounted) << target << ": " << strerror(errno);
        procs.push_back(p);
        return static_cast<int>(procs.size()) - 1;
    }

    void add_fd(int proc, int fd)
    {
        std::string link = procs[proc].dir + "/fd/" + std::to_string(fd);
        // Fails if the number is already taken. The feeder, which comes by every 10 ms, uses
        // add_fd_once instead.
        ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
    }

    // Replaced whole, as a read of fdinfo gives the text of one moment.
    void set_fdinfo(int proc, int fd, const std::string& text)
    {
        std::string path = procs[proc].dir + "/fdinfo/" + std::to_string(fd);
        // A rename within one directory is atomic, so a reader gets the old text or the new, not a
        // half-written one. Writing in place would show an empty file just after the truncation.
        write_text(path + ".new", text);
        rename((path + ".new").c_str(), path.c_str());
    }

    // One figure serves as both total and resident memory. The default of 2048 KiB is the 2097152
    // bytes that several tests look for.
    static std::string panthor_fdinfo(uint64_t id, uint64_t busy_ns, bool engines, uint64_t resident_kib = 2048)
    {
        std::string text = "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t685\ndrm-driver:\tpanthor\n"
                           "drm-client-id:\t" + std::to_string(id) + "\n";
        // With profiling off the keys are absent rather than zero, which is how the tool can tell
        // "not known" from "idle".
        if (engines)
            text += "drm-engine-panthor:\t" + std::to_string(busy_ns) + " ns\ndrm-cycles-panthor:\t1000\n";
        return text + "drm-total-memory:\t" + std::to_string(resident_kib) +
               " KiB\ndrm-resident-memory:\t" + std::to_string(resident_kib) + " KiB\n";
    }

    // Both engines are cut to whole nanoseconds, so their sum may fall just short of `busy_ns`:
    // 100 gives 66 and 33. The resident 512 KiB is 524288 bytes in the records.
    static std::string panfrost_fdinfo(uint64_t id, uint64_t busy_ns)
    {
        return "drm-driver:\tpanfrost\ndrm-client-id:\t" + std::to_string(id) + "\ndrm-engine-fragment:\t" +
               std::to_string(busy_ns * 2 / 3) + " ns\ndrm-engine-vertex-tiler:\t" + std::to_string(busy_ns / 3) +
               " ns\ndrm-resident-memory:\t512 KiB\n";
    }

    // Every 10 ms, each feed's fdinfo with its busy time since the first
    // feeding of the test: fed again, a client's time goes on.
    void start_feeding(std::vector<ClientFeed> feeds)
    {
        // Kept over a stop and a new start, since a counter that fell back to zero would look like
        // a different client. With a share of 0.20, feeding resumed 3 s after the first start goes
        // on at 0.6 s.
        if (!fed_since)
            fed_since = Clock::now();
        auto t0 = *fed_since;
        // `feeds` is captured by value, because the thread goes on using it after the caller's
        // list is gone.
        auto write_all = [this, feeds, t0] {
            double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            for (const ClientFeed& f : feeds) {
                add_fd_once(f.proc, f.fd);
                // Worked out from the start each time rather than added up, so late wake-ups cause
                // no drift: 2 s at 0.30 is 600000000 ns.
                auto busy_ns = static_cast<uint64_t>(elapsed * f.share * 1e9);
                set_fdinfo(f.proc, f.fd, f.panfrost ? panfrost_fdinfo(f.id, busy_ns) : panthor_fdinfo(f.id, busy_ns, f.engines));
            }
        };
        // The first round runs on the calling thread, so the links and fdinfo exist before this
        // returns and a tool started next finds them.
        write_all();
        // Set before the thread starts, or its loop could see false and end at once. A feeder
        // still running must be stopped first: assigning to a joinable std::thread ends the
        // program.
        feeding = true;
        feeder = std::thread([this, write_all] {
            while (feeding) {
                write_all();
                usleep(10000);
            }
        });
    }

    // Once this returns no fdinfo is being written, so links, texts and `procs` can be changed. It
    // may be called when nothing was started.
    void stop_feeding()
    {
        feeding = false;
        if (feeder.joinable())
            feeder.join();
    }

    // The process leaves: its /proc entry goes with it.
    void end_proc(FakeProc& p)
    {
        // A lazy unmount succeeds even while the tool has a file open below the directory, where a
        // plain one would fail as busy. It comes before the kill, while the path still belongs to
        // the child.
        if (p.mounted)
            umount2(("/proc/" + std::to_string(p.pid)).c_str(), MNT_DETACH);
        p.mounted = false;
        // The guard matters: kill with -1, the value after a failed fork or an earlier end, would
        // signal every process the test may reach.
        if (p.pid > 0) {
            kill(p.pid, SIGKILL);
            // Until it is reaped, a killed child is a zombie and still has a /proc entry.
            waitpid(p.pid, nullptr, 0);
        }
        p.pid = -1;
    }

    static void write_text(const std::string& path, const std::string& text)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    void add_fd_once(int proc, int fd)
    {
        std::string link = procs[proc].dir + "/fd/" + std::to_string(fd);
        struct stat st;
        // lstat looks at the link itself and not at what it leads to, so an existing link is left
        // as it is.
        if (lstat(link.c_str(), &st) != 0)
            symlink(node.c_str(), link.c_str());
    }

    // False when the test cannot go on: skipped, or the board failed.
    bool set_up(Config config)
    {
        start_board(config);
        // A skip or a fatal failure inside a helper only returns from that helper, so its outcome
        // has to be asked for here and passed on to the test.
        if (IsSkipped() || HasFatalFailure())
            return false;
        if (!make_node())
            skip_without_node();
        return !IsSkipped();
    }

    // A function of its own because GTEST_SKIP returns without a value, which set_up, returning
    // bool, cannot do.
    void skip_without_node()
    {
        GTEST_SKIP() << "cannot make a character node here: " << strerror(errno);
    }

    int stop()
    {
        tool->send(SIGINT);
        return tool->wait();
    }

    std::vector<FakeProc> procs;
    std::string node;
    // Atomic because the test's thread clears it while the feeder reads it.
    std::atomic<bool> feeding{false};
    std::optional<Clock::time_point> fed_since;
    std::thread feeder;
};

// `busy_ns` is a sum over records, while `ids` and `resident` are the text of the latest record
// that listed the pid; `resident` may be "null".
struct ClientFigures {
    uint64_t busy_ns = 0;
    int records = 0;
    std::string ids;
    std::string resident;
};

// Each pid's busy time over the records after the first, and the wall time
// they cover.
std::map<int, ClientFigures> sum_records(const std::string& trace, uint64_t* covered_ns)
{
    std::map<int, ClientFigures> sums;
    std::regex mono("\"mono_ns\":([0-9]+)");
    // Groups: pid, client ids, busy time, percentage, resident bytes. The closing brace must
    // follow the resident bytes directly, so an entry with an "engines" part does not match, nor
    // does a name with an escaped quote.
    std::regex entry("\\{\"pid\":([0-9]+),\"comm\":\"[^\"]*\",\"client_ids\":\\[([0-9,]*)\\],\"busy_ns\":([0-9]+|null),"
                     "\"busy_pct\":([0-9.]+|null),\"resident_bytes\":([0-9]+|null)\\}");
    std::istringstream in(trace);
    uint64_t first = 0, last = 0;
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        std::smatch m;
        if (!std::regex_search(line, m, mono))
            continue;
        uint64_t t = std::stoull(m[1]);
        // A record's busy time belongs to the interval before it, and the first record's interval
        // starts before the measured span. With records at 100, 200 and 300 ms, the last two are
        // summed over 200 ms. The first line must therefore carry the time.
        if (n == 0) {
            first = t;
            continue;
        }
        last = t;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), entry); it != std::sregex_iterator(); ++it) {
            ClientFigures& f = sums[std::stoi((*it)[1])];
            f.ids = (*it)[2];
            // An unknown busy time adds nothing to the sum, but the record still counts as one
            // that listed the process.
            if ((*it)[3] != "null")
                f.busy_ns += std::stoull((*it)[3]);
            f.resident = (*it)[5];
            ++f.records;
        }
    }
    *covered_ns = last - first;
    return sums;
}

TEST_F(Processes, SharesInRecordsSummaryAndMetrics)
{
    if (!set_up(mainline()))
        return;
    int game = add_proc("game");
    int comp = add_proc("comp");
    start_feeding({{game, 5, 11, 0.30}, {comp, 4, 12, 0.10}});
    std::string trace = dir + "/t.jsonl", metrics = dir + "/m.prom";
    start_with({"-p", "-q", "-n", "30", "-o", trace, "-f", "json", "--summary=json", "-m", metrics});
    ASSERT_TRUE(exited_with(tool->wait(20), 0)) << tool->errors();
    uint64_t covered = 0;
    auto sums = sum_records(read_file(trace), &covered);
    // Over two seconds or more, the feeder's 10 ms step is at most half a percent of the span,
    // well within the tolerance of 2 below.
    ASSERT_GT(covered, 2000000000u);
    ASSERT_TRUE(sums.count(procs[game].pid)) << read_file(trace);
    ASSERT_TRUE(sums.count(procs[comp].pid));
    EXPECT_NEAR(100.0 * sums[procs[game].pid].busy_ns / covered, 30, 2);
    EXPECT_NEAR(100.0 * sums[procs[comp].pid].busy_ns / covered, 10, 2);
    EXPECT_EQ(sums[procs[game].pid].ids, "11");
    EXPECT_EQ(sums[procs[game].pid].resident, std::to_string(2048 * 1024));

    std::string summary = tool->errors();
    std::smatch m;
    // Anchored at the opening of the list, so it also checks that the busier process comes first.
    std::regex first("\"clients\":\\[\\{\"pid\":([0-9]+),\"comm\":\"game\",\"busy_s\":[0-9.]+,\"run_share_pct\":([0-9.]+)");
    ASSERT_TRUE(std::regex_search(summary, m, first)) << summary;
    EXPECT_EQ(std::stoi(m[1]), procs[game].pid);
    EXPECT_NEAR(std::stod(m[2]), 30, 2);
    EXPECT_NE(summary.find("\"comm\":\"comp\""), std::string::npos);

    std::string prom = read_file(metrics);
    std::regex busy("mali_gpu_client_busy_seconds_total\\{device=\"fde60000.gpu\",pid=\"" +
                    std::to_string(procs[game].pid) + "\",comm=\"game\"\\} ([0-9.]+)");
    ASSERT_TRUE(std::regex_search(prom, m, busy)) << prom;
    // More than 2 s at a share of 0.30 is at least 0.6 s, which leaves some margin.
    EXPECT_GT(std::stod(m[1]), 0.5);
    EXPECT_NE(prom.find("mali_gpu_client_resident_bytes{device=\"fde60000.gpu\",pid=\"" +
                        std::to_string(procs[comp].pid) + "\",comm=\"comp\"} 2097152"),
              std::string::npos);
}

TEST_F(Processes, SharedClientCountedOnceAndExitGoesCleanly)
{
    if (!set_up(mainline()))
        return;
    int parent = add_proc("parent");
    int child = add_proc("child");
    int leaver = add_proc("leaver");
    // Two descriptors of one client in the parent, a third in its child.
    start_feeding({{parent, 3, 21, 0.20}, {parent, 7, 21, 0.20}, {child, 3, 21, 0.20}, {leaver, 3, 22, 0.05}});
    std::string trace = dir + "/t.jsonl";
    start_with({"-p", "-q", "-o", trace, "-f", "json", "-s"});
    // The leaver must have been recorded before it goes, or its absence at the end would prove
    // nothing.
    ASSERT_TRUE(eventually(10, [&] { return read_file(trace).find("\"comm\":\"leaver\"") != std::string::npos; }));
    usleep(1500000);
    // The feeder stops before the entry is ended, as it would otherwise be writing for the leaver
    // while end_proc changes `procs`. Feeding then resumes for the others with their busy time
    // carried on.
    stop_feeding();
    end_proc(procs[leaver]);
    start_feeding({{parent, 3, 21, 0.20}, {parent, 7, 21, 0.20}, {child, 3, 21, 0.20}});
    usleep(1500000);
    ASSERT_TRUE(exited_with(stop(), 0)) << tool->errors();
    std::string text = read_file(trace);
    uint64_t covered = 0;
    auto sums = sum_records(text, &covered);
    // Looked up with count, since indexing the map would insert the pid it is meant not to find.
    EXPECT_EQ(sums.count(procs[child].pid), 0u) << "the child's client is its parent's";
    EXPECT_EQ(sums[procs[parent].pid].ids, "21");
    // Client 21 is seen through three descriptors; counting each would give about 60 percent
    // instead of 20.
    EXPECT_NEAR(100.0 * sums[procs[parent].pid].busy_ns / covered, 20, 3);
    // The leaver is in no record after the last that showed it, and the
    // records go on.
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_GT(lines.size(), 10u);
    // Only the last record is checked, because earlier ones rightly name the leaver.
    EXPECT_EQ(lines.back().find("leaver"), std::string::npos);
    EXPECT_NE(tool->errors().find("leaver"), std::string::npos) << "the summary keeps it";
}

// A process closes its render node and opens another device's DRM file
// under the same number: no client of this GPU any more.
TEST_F(Processes, NumberReopenedOnAnotherDeviceLeaves)
{
    if (!set_up(mainline()))
        return;
    int app = add_proc("app");
    start_feeding({{app, 3, 51, 0.30}});
    std::string trace = dir + "/t.jsonl";
    start_with({"-p", "-q", "-o", trace, "-f", "json"});
    ASSERT_TRUE(eventually(10, [&] { return read_file(trace).find("\"client_ids\":[51]") != std::string::npos; }));
    // With the feeder running, the text set below would be replaced by client 51's within 10 ms.
    stop_feeding();
    std::string link = procs[app].dir + "/fd/3";
    ASSERT_EQ(unlink(link.c_str()), 0);
    // /dev/null stands for another device: a character node, but not 226:128. The fdinfo still has
    // DRM keys with a client id, so having such keys cannot be enough to count as a client here.
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    set_fdinfo(app, 3, "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t9\ndrm-driver:\trockchip\n"
                       "drm-client-id:\t52\ndrm-resident-memory:\t64 KiB\n");
    usleep(2500000);
    ASSERT_TRUE(exited_with(stop(), 0)) << tool->errors();
    std::string text = read_file(trace);
    // Looks for the new id only, as client 51 is properly in the records from before the change.
    EXPECT_EQ(text.find("[52]"), std::string::npos) << text;
}

TEST_F(Processes, ProfilingOffShowsMemoryOnly)
{
    if (!set_up(mainline()))
        return;
    int app = add_proc("app");
    start_feeding({{app, 3, 31, 0.50, false}});
    std::string trace = dir + "/t.jsonl";
    start_with({"-p", "-q", "-n", "12", "-o", trace, "-f", "json"});
    ASSERT_TRUE(exited_with(tool->wait(20), 0)) << tool->errors();
    std::string text = read_file(trace);
    // The busy figures must be null and not 0, which would claim an idle client.
    EXPECT_NE(text.find("\"comm\":\"app\",\"client_ids\":[31],\"busy_ns\":null,\"busy_pct\":null,"
                        "\"resident_bytes\":2097152}"),
              std::string::npos)
        << text;
}

TEST_F(Processes, CutFdinfoLeftOutAndCounted)
{
    if (!set_up(mainline()))
        return;
    int good = add_proc("good");
    int cut = add_proc("cut");
    start_feeding({{good, 3, 41, 0.10}});
    add_fd(cut, 3);
    // The text stops inside the engine's line, with neither unit nor line end. Taking the 12 as a
    // whole value would give a false busy time. No feeder writes for this process, so the file
    // stays cut for the whole run.
    set_fdinfo(cut, 3, "drm-driver:\tpanthor\ndrm-client-id:\t42\ndrm-engine-panthor:\t12");
    std::string trace = dir + "/t.jsonl";
    start_with({"-p", "-q", "-n", "12", "-o", trace, "-f", "json", "--summary=json"});
    ASSERT_TRUE(exited_with(tool->wait(20), 0)) << tool->errors();
    std::string text = read_file(trace);
    EXPECT_NE(text.find("\"comm\":\"good\""), std::string::npos);
    EXPECT_EQ(text.find("\"comm\":\"cut\""), std::string::npos);
    std::smatch m;
    std::string summary = tool->errors();
    ASSERT_TRUE(std::regex_search(summary, m, std::regex("\"clients_left_out\":([0-9]+)"))) << summary;
    // Only that it was counted is checked, as the total depends on how the run counts repeated
    // reads.
    EXPECT_GT(std::stoi(m[1]), 0);
}

TEST_F(Processes, CsvSiblingAndTextSummary)
{
    if (!set_up(mainline()))
        return;
    int app = add_proc("app");
    start_feeding({{app, 3, 51, 0.25}});
    std::string trace = dir + "/run.csv";
    start_with({"-p", "-q", "-n", "12", "-o", trace, "-s"});
    ASSERT_TRUE(exited_with(tool->wait(20), 0)) << tool->errors();
    std::string csv = read_file(trace);
    // sizeof counts the terminating zero, hence the 1 taken off. Asking for clients must not alter
    // the main trace, so their rows go to a file named after it: run.csv gives run.clients.csv.
    EXPECT_EQ(csv.substr(0, sizeof CsvHeader - 1), CsvHeader) << "the trace keeps its columns";
    std::string clients = read_file(dir + "/run.clients.csv");
    EXPECT_EQ(clients.rfind("mono_ns,pid,comm,busy_ns,busy_pct,resident_bytes\n", 0), 0u) << clients;
    // The leading line break keeps the match to a whole row, and the busy fields must be digits,
    // so at least one row has measured figures.
    EXPECT_TRUE(std::regex_search(clients, std::regex("\n[0-9]+," + std::to_string(procs[app].pid) +
                                                      ",app,[0-9]+,[0-9.]+,2097152\n")))
        << clients;
    std::string summary = tool->errors();
    EXPECT_TRUE(std::regex_search(summary, std::regex(" " + std::to_string(procs[app].pid) + "  app  +[0-9.]+ ")))
        << summary;
}

TEST_F(Processes, ClientListedByTheDrmCoreFoundWithinSeconds)
{
    if (!set_up(mainline()))
        return;
    std::string trace = dir + "/t.jsonl";
    start_with({"-p", "-q", "-o", trace, "-f", "json"});
    // An empty list shows that the tool has already recorded once without the process, so what
    // follows tests finding it later.
    ASSERT_TRUE(eventually(10, [&] { return read_file(trace).find("\"clients\":[]") != std::string::npos; }));
    // Started after the monitor's first walk, and listed where the DRM
    // core lists its open files.
    int late = add_proc("late");
    // Descriptors and fdinfo are in place before the list names the pid, so a tool that follows
    // the list finds the client at its first look.
    start_feeding({{late, 3, 91, 0.25}});
    char line[96];
    snprintf(line, sizeof line, "%20s %5d %3d   %c    %c %5d %10u\n", "late", procs[late].pid, 128, 'n', 'n', 0, 0);
    board->set_text("/sys/kernel/debug/dri/0/clients",
                    std::string("             command   pid dev master a   uid      magic\n") + line);
    EXPECT_TRUE(eventually(3, [&] { return read_file(trace).find("\"comm\":\"late\"") != std::string::npos; }));
    ASSERT_TRUE(exited_with(stop(), 0));
}

TEST_F(Processes, VendorDriverShowsMemoryOnly)
{
    Config config = fixed_board();
    config.platform = simboard::Platform::Vendor;
    START_BOARD(config);
    // The context's figures return in the expected record: 200 pages of 4096 bytes are 819200
    // bytes, and the low 32 bits of its address, 0xa1b2c3d4, are the id 2712847316. Pid and name
    // stand in the text itself, so no process is made.
    board->set_text("/sys/kernel/debug/mali0/gpu_memory",
                    "mali0                    1234\n  kctx-0x00000000a1b2c3d4        200       4242 vkcube\n");
    std::string trace = dir + "/t.jsonl";
    start_with({"-p", "-q", "-n", "12", "-o", trace, "-f", "json"});
    ASSERT_TRUE(exited_with(tool->wait(20), 0)) << tool->errors();
    EXPECT_NE(read_file(trace).find("{\"pid\":4242,\"comm\":\"vkcube\",\"client_ids\":[2712847316],"
                                    "\"busy_ns\":null,\"busy_pct\":null,\"resident_bytes\":819200}"),
              std::string::npos)
        << read_file(trace);
    EXPECT_NE(tool->errors().find("no DRM node: its clients show memory only"), std::string::npos) << tool->errors();
}

TEST_F(Processes, WithoutTheOptionNoClientKey)
{
    if (!set_up(mainline()))
        return;
    int app = add_proc("app");
    start_feeding({{app, 3, 61, 0.25}});
    std::string trace = dir + "/t.jsonl";
    start_with({"-q", "-n", "5", "-o", trace, "-f", "json"});
    ASSERT_TRUE(exited_with(tool->wait(20), 0)) << tool->errors();
    // The bare word is searched for, so neither a filled list nor an empty one may appear without
    // -p.
    EXPECT_EQ(read_file(trace).find("clients"), std::string::npos);
}

// The tool with its standard output on a terminal of its own (a pseudo-
// terminal it has as its controlling one, so that a resize signals it).
class OnTerminal {
public:
    // A failure leaves `pid_` at -1, which ready() reports; a test asks that before anything else.
    OnTerminal(const std::vector<std::string>& args, unsigned short rows)
    {
        // Close-on-exec keeps the master out of the tool, so the test holds the only end that
        // reads the output.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        std::string slave = ptsname(master_);
        // Set before the fork, so the tool finds the intended height the first time it asks.
        resize(rows);
        std::vector<std::string> words = tool_command();
        words.insert(words.end(), args.begin(), args.end());
        // The pointers lead into `words`, which must stay unchanged from here. All of this is
        // built before the fork because the feeder thread may hold the allocator's lock at that
        // moment, and the child could then hang on an allocation.
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A new session has no controlling terminal, and a session leader's first terminal
            // opened without O_NOCTTY becomes it. Without this step a resize would send the tool
            // no SIGWINCH.
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            dup2(fd, STDOUT_FILENO);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            execv(argv[0], argv.data());
            // Reached only when exec fails; _exit keeps the child from running the test program's
            // exit handlers.
            _exit(127);
        }
    }

    ~OnTerminal()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }

    bool ready() const
    {
        return master_ >= 0 && pid_ > 0;
    }

    void resize(unsigned short rows)
    {
        // Rows, then columns: the width stays at 100 while tests vary the height. The kernel
        // signals the terminal's foreground group when the size changes.
        winsize ws = {rows, 100, 0, 0};
        ioctl(master_, TIOCSWINSZ, &ws);
    }

    // Reads until `text` has come, for up to `seconds`.
    bool wait_for(const std::string& text, double seconds = 10)
    {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        // The search starts behind the previous match, so successive waits must find their texts
        // in that order. It covers all unread output and not just the latest piece, so a text
        // split over two reads is found too.
        while (output.find(text, from_) == std::string::npos) {
            if (Clock::now() > deadline)
                return false;
            pollfd p = {master_, POLLIN, 0};
            // Short waits of 50 ms let the deadline be checked even when the tool prints nothing.
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0)
                    return false;
                output.append(buf, static_cast<size_t>(n));
            }
        }
        from_ = output.find(text, from_) + text.size();
        return true;
    }

    int stop()
    {
        kill(pid_, SIGINT);
        int status = -1;
        // The terminal is drained while waiting, since a tool blocked on writing to a full
        // terminal could not finish. What is read here is dropped, not added to `output`.
        for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            char buf[4096];
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && read(master_, buf, sizeof buf) > 0)
                continue;
            // A terminal hung up by the tool's end polls ready at once, some
            // moments before the tool can be reaped: the wait goes on in steps.
            usleep(10000);
        }
        pid_ = -1;
        return status;
    }

    std::string output;

private:
    int master_ = -1;
    pid_t pid_ = -1;
    size_t from_ = 0;
};

TEST_F(Processes, TableFitsTheTerminalAndRefitsOnResize)
{
    if (!set_up(mainline()))
        return;
    std::vector<ClientFeed> feeds;
    // Shares rise from 0.05 for app0 to 0.40 for app7, so app7 must lead the table although it was
    // added last.
    for (int i = 0; i < 8; ++i)
        feeds.push_back({add_proc("app" + std::to_string(i)), 3, static_cast<uint64_t>(70 + i), 0.05 * (i + 1)});
    start_feeding(feeds);
    ASSERT_TRUE(board->proven_mounted("/sys"));
    // Header, rule and row above: eight lines leave room for the table's
    // head and three clients.
    OnTerminal term({"-p"}, 8);
    ASSERT_TRUE(term.ready());
    ASSERT_TRUE(term.wait_for("(3 of 8)")) << testing::PrintToString(term.output);
    // Drawn below the row, and the cursor back up to it: no scrolling.
    ASSERT_TRUE(term.wait_for("\033[4A\r")) << testing::PrintToString(term.output);
    // The busiest first.
    size_t head = term.output.rfind("COMMAND");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(term.output.find("app7", head), std::string::npos);
    // With 24 lines all eight clients fit, and only the resize can bring the new count.
    term.resize(24);
    EXPECT_TRUE(term.wait_for("(8 of 8)")) << testing::PrintToString(term.output.substr(head));
    EXPECT_TRUE(exited_with(term.stop(), 0));
}

// panfrost's two engines: a column each in the table, and each engine's
// share in the records beside the sum.
TEST_F(Processes, EnginesOfTheirOwnWhereTheDriverHasSeveral)
{
    if (!set_up(mainline()))
        return;
    ClientFeed feed = {add_proc("gl"), 3, 90, 0.3};
    feed.panfrost = true;
    start_feeding({feed});
    ASSERT_TRUE(board->proven_mounted("/sys"));
    std::string trace = dir + "/trace.jsonl";
    OnTerminal term({"-p", "-f", "json", "-o", trace}, 24);
    ASSERT_TRUE(term.ready());
    // The spacing is part of the check: each engine has a column of its own, set to the right,
    // before the resident memory.
    ASSERT_TRUE(term.wait_for("    FRAGMENT VERTEX-TILER     RESIDENT")) << testing::PrintToString(term.output);
    ASSERT_TRUE(term.wait_for("512.0 KiB")) << testing::PrintToString(term.output);
    EXPECT_TRUE(exited_with(term.stop(), 0));
    std::string records = read_file(trace);
    std::smatch m;
    // Starts at the resident bytes, 512 KiB, so that the engines are shown to belong to this
    // client's entry.
    std::regex engines("\"resident_bytes\":524288,\"engines\":\\{\"fragment\":\\{\"busy_ns\":[0-9]+,\"busy_pct\":"
                       "([0-9.]+)\\},\"vertex-tiler\":\\{\"busy_ns\":[0-9]+,\"busy_pct\":([0-9.]+)\\}\\}\\}");
    ASSERT_TRUE(std::regex_search(records, m, engines)) << records.substr(0, 600);
}

// Every record and the summary read back by a JSON parser: engines,
// a name with a quote, a backslash and a byte that is no UTF-8, and a
// process gone during the run.
const char CheckJson[] = R"py(
import json, sys
records = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
summary = json.loads(open(sys.argv[2], encoding="utf-8").read().strip().splitlines()[-1])
rows = [c for r in records for c in r["clients"]]
assert any("engines" in c for c in rows), "no engines"
assert any(c["comm"] == "a\"b\\c\u00ff" for c in rows), "no odd name"
assert any("engine_busy_s" in c for c in summary["clients"]), "no engine_busy_s"
print("ok", len(records), len(summary["clients"]))
)py";

TEST_F(Processes, RecordsAndSummaryParseAsJson)
{
    if (!set_up(mainline()))
        return;
    ClientFeed gl = {add_proc("gl"), 3, 90, 0.3};
    gl.panfrost = true;
    // The last byte, 0xff, is not valid UTF-8. The script expects it back as the character U+00FF,
    // so the output must stay decodable.
    ClientFeed odd = {add_proc("a\"b\\c\xff"), 4, 91, 0.1};
    odd.panfrost = true;
    ClientFeed leaver = {add_proc("leaver"), 5, 92, 0.2};
    leaver.panfrost = true;
    start_feeding({gl, odd, leaver});
    std::string trace = dir + "/t.jsonl", errors = dir + "/summary";
    start_with({"-p", "-q", "-o", trace, "-f", "json", "--summary=json"});
    ASSERT_TRUE(eventually(10, [&] { return read_file(trace).find("leaver") != std::string::npos; }));
    usleep(1200000);
    stop_feeding();
    end_proc(procs[leaver.proc]);
    start_feeding({gl, odd});
    usleep(1200000);
    ASSERT_TRUE(exited_with(stop(), 0)) << tool->errors();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Python opens it.
    std::ofstream(errors) << tool->errors();
    // The script goes to the shell between single quotes and so must contain none itself. Standard
    // error is joined in, so a failed assertion's message reaches `out`.
    std::string command = "python3 -c '" + std::string(CheckJson) + "' " + trace + " " + errors + " 2>&1";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    char out[4096] = "";
    size_t n = fread(out, 1, sizeof out - 1, run);
    out[n] = '\0';
    // Non-zero when an assertion or the parsing fails, and also when python3 cannot be run.
    EXPECT_EQ(pclose(run), 0) << out << read_file(trace).substr(0, 2000);
}

TEST_F(Processes, NoTerminalNoTable)
{
    if (!set_up(mainline()))
        return;
    int app = add_proc("app");
    start_feeding({{app, 3, 81, 0.25}});
    start_with({"-p", "-n", "12"});
    ASSERT_TRUE(exited_with(tool->wait(20), 0));
    EXPECT_NE(tool->errors().find("not on a terminal: the clients' table is left out"), std::string::npos)
        << tool->errors();
    EXPECT_EQ(tool->output().find("COMMAND"), std::string::npos);
    // Leaving out the table must not cost rows: the twelve asked for are all there.
    EXPECT_EQ(count_rows(tool->output()), 12u);
}

} // namespace
