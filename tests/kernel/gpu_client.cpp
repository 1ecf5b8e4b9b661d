// A GPU client for the test guest: opens the stand-in GPU's render node,
// states its busy share and resident memory through the driver's ioctl, and
// lives until its time is up or it is killed. It can open the node twice (a
// second DRM client of the same process, idle) and fork a child that shares
// its first descriptor, so that one DRM client shows in two processes.
// Prints "ready" once all of it is in place.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "driver/testdrv_uapi.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: gpu_client [-n NODE] [-s PERMILLE[,PERMILLE]] [-m BYTES] [-t SECONDS] [-2] [-f]\n");
    return 2;
}

int open_node(const char* node)
{
    int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fprintf(stderr, "gpu_client: cannot open %s: %s\n", node, strerror(errno));
    return fd;
}

bool set_share(int fd, unsigned fragment, unsigned second, unsigned long long bytes)
{
    drm_testdrv_share share{};
    share.permille[0] = fragment;
    share.permille[1] = second;
    share.resident_bytes = bytes;
    if (ioctl(fd, TESTDRV_IOCTL_SET_SHARE, &share) == 0)
        return true;
    fprintf(stderr, "gpu_client: cannot set the share: %s\n", strerror(errno));
    return false;
}

// Sleeps out the lifetime; 0 is for ever. Signals end it by their default action.
void live(double seconds)
{
    if (seconds <= 0) {
        for (;;)
            pause();
    }
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* node = "/dev/dri/renderD128";
    unsigned share[2] = {0, 0};
    unsigned long long bytes = 0;
    double seconds = 0;
    bool twice = false, fork_child = false;
    for (int opt; (opt = getopt(argc, argv, "n:s:m:t:2f")) != -1;) {
        switch (opt) {
        case 'n':
            node = optarg;
            break;
        case 's':
            if (sscanf(optarg, "%u,%u", &share[0], &share[1]) < 1)
                return usage();
            break;
        case 'm':
            bytes = strtoull(optarg, nullptr, 0);
            break;
        case 't':
            seconds = strtod(optarg, nullptr);
            break;
        case '2':
            twice = true;
            break;
        case 'f':
            fork_child = true;
            break;
        default:
            return usage();
        }
    }
    int fd = open_node(node);
    if (fd < 0 || !set_share(fd, share[0], share[1], bytes))
        return 1;
    int second = -1;
    if (twice && ((second = open_node(node)) < 0 || !set_share(second, 0, 0, 0)))
        return 1;
    pid_t child = -1;
    if (fork_child) {
        child = fork();
        if (child < 0) {
            perror("gpu_client: fork");
            return 1;
        }
        if (child == 0) {
            // The child keeps only the descriptor it shares, and goes with its parent.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1)
                _exit(0);
            if (second >= 0)
                close(second);
            live(seconds);
            _exit(0);
        }
    }
    printf("ready\n");
    fflush(stdout);
    live(seconds);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return 0;
}
