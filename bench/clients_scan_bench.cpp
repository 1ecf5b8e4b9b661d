// The CPU time of a whole walk of /proc for the clients (-p): 1,000
// processes with 50 descriptors each, a few of which hold the node looked
// for. The monitor spreads a walk over its ticks, a hundredth of each
// period, so the figure also says how long a walk spans there. No DRM device is needed: the node looked for is /dev/full
// (1:7), held by five of the processes beside their /dev/zero descriptors,
// so the walk stats every descriptor and reads the fdinfo of those few,
// as it does on a board.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "gpu_clients.h"

namespace {

double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    int processes = argc > 1 ? atoi(argv[1]) : 1000;
    int descriptors = argc > 2 ? atoi(argv[2]) : 50;
    int clients = 5;
    int scans = argc > 3 ? atoi(argv[3]) : 20;
    std::vector<pid_t> children;
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int d = 0; d < descriptors; ++d)
                open(i < clients && d == 0 ? "/dev/full" : "/dev/zero", O_RDONLY);
            char c = 1;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        if (pid < 0) {
            perror("fork");
            break;
        }
        children.push_back(pid);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        char c;
        if (read(ready[0], &c, 1) != 1)
            break;
    }
    watch_drm_node(1, 7);
    scan_clients(); // warm the dentry caches, as a run's second walk finds them
    double start = cpu_seconds();
    for (int i = 0; i < scans; ++i)
        scan_clients();
    double per_scan = (cpu_seconds() - start) / scans;
    printf("clients walk: %zu processes x %d descriptors: %.2f ms CPU a whole walk; once a second whole: %.2f %% "
           "of a core; spread at 1 %% of a core: a walk spans %.1f s\n",
           children.size(), descriptors, per_scan * 1e3, per_scan * 100, per_scan / 0.01);
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    return 0;
}
