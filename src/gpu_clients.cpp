#include "gpu_clients.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "drm_nodes.h"
#include "platform_nodes.h"
#include "schedule.h"
#include "shutdown_signals.h"
#include "vendor_memory.h"

namespace {

// A walk of /proc costs a stat of each descriptor of each process: it
// starts at most once a second; the known descriptors are read every tick.
constexpr uint64_t ScanEveryNs = 1000 * NsPerMs;
constexpr uint32_t MaxDrmNodes = 8;
constexpr uint32_t MaxKnownFds = 256;

struct KnownFd {
    int32_t pid;
    int32_t fd;
    char comm[ClientCommCapacity];
    // As its first reading named it: a number closed and opened again on
    // another device's DRM file is no longer this GPU's client.
    char driver[sizeof FdInfo::driver];
};

bool Enabled = false;
// Processes the walk under way could not look into.
uint64_t WalkUnreadable = 0;
// The DRM core's debugfs list of the device's open files and their pids:
// where it can be read, a new client is found within a second however
// slowly the walk goes.
char ClientsListPath[64] = "";
uint64_t NextListNs = 0;
char ClientsList[16384];
dev_t DrmNodes[MaxDrmNodes];
uint32_t DrmNodeCount = 0;
KnownFd Known[MaxKnownFds];
uint32_t KnownCount = 0;
uint64_t NextScanNs = 0;
ClientTable Table;
ClientRecord Record;
// One fdinfo: a few hundred bytes on every driver; a full buffer is a text
// that may have been cut.
char FdInfoText[4096];
char DirBuf[8192];

// The GPU's platform device: the devfreq device's parent, two levels above
// its directory (DEVICE/devfreq/NAME).
bool find_gpu_device(char* out)
{
    char dir[NodePathCapacity];
    snprintf(dir, sizeof dir, "%s", Gpu.cur_freq);
    char* slash = strrchr(dir, '/');
    if (!slash)
        return false;
    *slash = '\0';
    if (!realpath(dir, out))
        return false;
    for (int up = 0; up < 2; ++up) {
        slash = strrchr(out, '/');
        if (!slash || slash == out)
            return false;
        *slash = '\0';
    }
    return true;
}

// The GPU's cardN and renderDN: their character device numbers.
void find_drm_nodes()
{
    char gpu[PATH_MAX];
    if (!find_gpu_device(gpu))
        return;
    DrmNode nodes[MaxDrmNodes];
    uint32_t count = find_drm_nodes_of(gpu, nodes, MaxDrmNodes);
    for (uint32_t i = 0; i < count; ++i) {
        DrmNodes[DrmNodeCount++] = makedev(nodes[i].major_no, nodes[i].minor_no);
        // The primary node's debugfs directory is named by its minor.
        if (nodes[i].primary && !ClientsListPath[0])
            snprintf(ClientsListPath, sizeof ClientsListPath, "/sys/kernel/debug/dri/%u/clients", nodes[i].minor_no);
    }
}

bool is_drm_node(const struct stat& st)
{
    if (!S_ISCHR(st.st_mode))
        return false;
    for (uint32_t i = 0; i < DrmNodeCount; ++i)
        if (DrmNodes[i] == st.st_rdev)
            return true;
    return false;
}

uint64_t monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void read_comm(int32_t pid, char* comm)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, comm, ClientCommCapacity - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n < 0)
        n = 0;
    if (n > 0 && comm[n - 1] == '\n')
        --n;
    comm[n] = '\0';
}

// One descriptor's fdinfo into the table. False when it is no longer a
// client of the GPU: gone, or the number now names another file.
bool read_fdinfo(KnownFd& known)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", known.pid, known.fd);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Gone between two reads; one without the right to read it is left
        // out all the same.
        count_left_out(&Table);
        return false;
    }
    ssize_t n = read(fd, FdInfoText, sizeof FdInfoText);
    close(fd);
    FdInfo info;
    FdInfoStatus status = n > 0 && static_cast<size_t>(n) < sizeof FdInfoText
                              ? parse_fdinfo(FdInfoText, static_cast<size_t>(n), &info)
                              : FdInfoGarbled;
    if (status == FdInfoNotDrm)
        return false;
    if (status == FdInfoGarbled) {
        count_left_out(&Table);
        return true;
    }
    if (!known.driver[0])
        memcpy(known.driver, info.driver, sizeof known.driver);
    else if (strcmp(known.driver, info.driver) != 0)
        return false;
    note_client(&Table, known.pid, known.comm, info);
    return true;
}

bool is_known(int32_t pid, int32_t fd)
{
    for (uint32_t i = 0; i < KnownCount; ++i)
        if (Known[i].pid == pid && Known[i].fd == fd)
            return true;
    return false;
}

// A kernel thread's command line is empty, and anyone may read it: one
// holds no descriptor of any user's, so it is no process left unseen.
bool is_kernel_thread(int32_t pid)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true; // gone meanwhile
    char byte;
    ssize_t n = read(fd, &byte, 1);
    close(fd);
    return n == 0;
}

// Adds the process's descriptors of the GPU's nodes not known yet, and
// reads them into the pass under way.
void scan_process(int32_t pid)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        // Another user's, to a monitor without the right: whether it uses
        // the GPU cannot be known, and the summary says how many.
        if ((errno == EACCES || errno == EPERM) && !is_kernel_thread(pid))
            ++WalkUnreadable;
        return;
    }
    char comm[ClientCommCapacity] = "";
    // The walk of /proc keeps its place in DirBuf: a buffer of its own here.
    static char fd_buf[4096];
    long got;
    while ((got = getdents64(dir, fd_buf, sizeof fd_buf)) > 0) {
        for (long at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(fd_buf + at);
            at += entry->d_reclen;
            if (!is_decimal(entry->d_name))
                continue;
            struct stat st;
            if (fstatat(dir, entry->d_name, &st, 0) != 0 || !is_drm_node(st))
                continue;
            int32_t fd = atoi(entry->d_name);
            if (is_known(pid, fd))
                continue;
            if (KnownCount == MaxKnownFds) {
                count_left_out(&Table);
                continue;
            }
            if (!comm[0])
                read_comm(pid, comm);
            KnownFd* k = &Known[KnownCount];
            k->pid = pid;
            k->fd = fd;
            snprintf(k->comm, sizeof k->comm, "%s", comm);
            k->driver[0] = '\0';
            if (read_fdinfo(*k))
                ++KnownCount;
        }
    }
    close(dir);
}

// The walk of /proc stats every descriptor of every process: on a busy
// machine a whole walk costs a tenth of a second or more, far too long for
// one tick. It goes on from tick to tick where it stopped, for a slice of
// each period, and starts over at most once a second.
int32_t fd_proc = -1;
long DirAt = 0;
long DirGot = 0;
bool WalkDone = true;

// Walks on until `until` (CLOCK_MONOTONIC) has passed, one process at least;
// false once the walk has reached the end of /proc.
bool walk_on(uint64_t until)
{
    const int32_t self = static_cast<int32_t>(getpid());
    for (;;) {
        if (DirAt >= DirGot) {
            DirGot = getdents64(fd_proc, DirBuf, sizeof DirBuf);
            DirAt = 0;
            if (DirGot <= 0)
                return false;
        }
        auto* entry = reinterpret_cast<dirent64*>(DirBuf + DirAt);
        DirAt += entry->d_reclen;
        if (!is_decimal(entry->d_name))
            continue;
        int32_t pid = atoi(entry->d_name);
        if (pid == self)
            continue;
        scan_process(pid);
        if (monotonic_now() >= until)
            return true;
    }
}

// A whole walk's count of processes it could not look into.
void end_walk()
{
    WalkDone = true;
    Table.unreadable_procs = WalkUnreadable;
}

void start_walk()
{
    lseek(fd_proc, 0, SEEK_SET);
    DirAt = DirGot = 0;
    WalkDone = false;
    WalkUnreadable = 0;
}

bool pid_known(int32_t pid)
{
    for (uint32_t i = 0; i < KnownCount; ++i)
        if (Known[i].pid == pid)
            return true;
    return false;
}

// The processes the DRM core lists that hold no known descriptor yet.
void look_at_listed()
{
    int fd = open(ClientsListPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No debugfs, or not the right to read it: the walk alone, from now on.
        ClientsListPath[0] = '\0';
        return;
    }
    ssize_t n = read(fd, ClientsList, sizeof ClientsList);
    close(fd);
    if (n <= 0)
        return;
    int32_t pids[MaxKnownFds];
    size_t count = parse_drm_clients(ClientsList, static_cast<size_t>(n), pids, MaxKnownFds);
    for (size_t i = 0; i < count; ++i)
        if (!pid_known(pids[i]))
            scan_process(pids[i]);
}

// Every known descriptor read again, and the walk taken on for its slice.
void take_pass(uint64_t now, uint64_t slice_ns)
{
    begin_client_pass(&Table);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < KnownCount; ++i)
        if (read_fdinfo(Known[i]))
            Known[kept++] = Known[i];
    KnownCount = kept;
    if (ClientsListPath[0] && now >= NextListNs) {
        NextListNs = now + ScanEveryNs;
        look_at_listed();
    }
    if (fd_proc >= 0) {
        if (WalkDone && now >= NextScanNs) {
            NextScanNs = now + ScanEveryNs;
            start_walk();
        }
        if (!WalkDone && !walk_on(now + slice_ns))
            end_walk();
    }
    end_client_pass(&Table);
}

uint64_t SliceNs = 0;

// The vendor driver has no DRM node: its debugfs lists each context's
// memory with the process that made it, read once a second.
bool VendorMemory = false;
uint64_t NextVendorNs = 0;
VendorContext Contexts[MaxClients];

void take_vendor_pass()
{
    int fd = open(GpuMemoryNode, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, ClientsList, sizeof ClientsList) : -1;
    if (fd >= 0)
        close(fd);
    // A list that fills the buffer may have been cut: it is left out whole.
    if (n < 0 || static_cast<size_t>(n) >= sizeof ClientsList) {
        count_left_out(&Table);
        return;
    }
    size_t count = parse_gpu_memory(ClientsList, static_cast<size_t>(n), Contexts, MaxClients);
    begin_client_pass(&Table);
    for (size_t i = 0; i < count; ++i) {
        const VendorContext& c = Contexts[i];
        char comm[ClientCommCapacity];
        if (c.comm[0])
            snprintf(comm, sizeof comm, "%s", c.comm);
        else
            read_comm(c.pid, comm);
        FdInfo info = {};
        info.client_id = c.id;
        info.resident_known = true;
        info.resident_bytes = c.pages * GpuPageBytes;
        note_client(&Table, c.pid, comm, info);
    }
    end_client_pass(&Table);
}

bool start_clients()
{
    find_drm_nodes();
    uint64_t now = monotonic_now();
    Table.last_record_ns = now;
    if (DrmNodeCount == 0) {
        VendorMemory = access(GpuMemoryNode, R_OK) == 0;
        static const char none[] = "No DRM node of this GPU: its clients cannot be shown.\n";
        static const char memory[] = "The GPU's driver has no DRM node: its clients show memory only.\n";
        // Before the first sample: a stopped terminal holds the run this long at most.
        if (VendorMemory)
            write_bounded(STDERR_FILENO, memory, sizeof memory - 1, 200 * NsPerMs);
        else
            write_bounded(STDERR_FILENO, none, sizeof none - 1, 200 * NsPerMs);
        if (VendorMemory) {
            take_vendor_pass();
            NextVendorNs = now + ScanEveryNs;
        }
        return true;
    }
    fd_proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The first walk is whole, before the first sample: every client there
    // at the start is known from it.
    NextScanNs = now + ScanEveryNs;
    if (fd_proc >= 0) {
        start_walk();
        begin_client_pass(&Table);
        walk_on(UINT64_MAX);
        end_client_pass(&Table);
        end_walk();
    }
    if (Table.unreadable_procs) {
        char line[160];
        int n = snprintf(line, sizeof line,
                         "%llu processes of other users cannot be looked at without the right to: any GPU use "
                         "of theirs is not shown.\n",
                         static_cast<unsigned long long>(Table.unreadable_procs));
        if (n > 0)
            write_bounded(STDERR_FILENO, line, static_cast<size_t>(n), 200 * NsPerMs);
    }
    return true;
}

bool take_clients(const Tick& tick)
{
    if (DrmNodeCount != 0) {
        take_pass(tick.mono_ns, SliceNs);
    } else if (VendorMemory && tick.mono_ns >= NextVendorNs) {
        NextVendorNs = tick.mono_ns + ScanEveryNs;
        take_vendor_pass();
    }
    take_client_record(&Table, tick.mono_ns, &Record);
    return true;
}

void finish_clients() {}

constexpr Sink Clients = {false, start_clients, take_clients, nullptr, finish_clients};

} // namespace

const Sink* open_clients(uint64_t period_ns)
{
    // A hundredth of each period: the walk's share of a core stays near 1 %.
    SliceNs = period_ns / 100;
    Enabled = true;
    return &Clients;
}

bool clients_enabled()
{
    return Enabled;
}

const ClientTable& get_client_table()
{
    return Table;
}

const ClientRecord& get_client_record()
{
    return Record;
}

void watch_drm_node(uint32_t major_no, uint32_t minor_no)
{
    if (DrmNodeCount < MaxDrmNodes)
        DrmNodes[DrmNodeCount++] = makedev(major_no, minor_no);
}

void scan_clients()
{
    if (fd_proc < 0)
        fd_proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    start_walk();
    begin_client_pass(&Table);
    walk_on(UINT64_MAX);
    end_client_pass(&Table);
    end_walk();
}
