#include "metrics_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shutdown_signals.h"

bool format_temp_name(const char* base, int32_t pid, char* out, size_t size)
{
    int n = snprintf(out, size, ".%.*s.%d.tmp", static_cast<int>(TempBaseMax), base, pid);
    return n > 0 && static_cast<size_t>(n) < size;
}

int32_t match_temp_name(const char* entry, const char* base)
{
    size_t base_len = strnlen(base, TempBaseMax);
    if (entry[0] != '.' || strncmp(entry + 1, base, base_len) != 0 || entry[1 + base_len] != '.')
        return 0;
    const char* digits = entry + 2 + base_len;
    int64_t pid = 0;
    const char* p = digits;
    for (; *p >= '0' && *p <= '9' && p - digits < 10; ++p)
        pid = pid * 10 + (*p - '0');
    if (p == digits || digits[0] == '0' || strcmp(p, ".tmp") != 0 || pid > INT32_MAX)
        return 0;
    return static_cast<int32_t>(pid);
}

const char* find_replace_refusal(uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return nullptr;
    case S_IFDIR:
        return "Is a directory";
    case S_IFLNK:
        return "a symbolic link, not a regular file";
    default:
        return "not a regular file";
    }
}

namespace {

char MetricsPath[4096];
// The directory the file is in, and its name there.
char MetricsDir[4096];
const char* MetricsBase = "";
// This monitor's temporary file, in the same directory: a rename within one
// file system is what makes the replacement whole.
char TempPath[4096 + TempBaseMax + 16];
// Whether the last write failed and was said.
bool FailureSaid = false;

void say_error(const char* path, const char* why)
{
    char text[4400];
    int len = snprintf(text, sizeof text, "error: cannot write metrics %s: %s\n", path, why);
    if (len > 0) {
        write_error_line(text, static_cast<size_t>(len) < sizeof text ? len : sizeof text - 1);
    }
}

// The temporary file made afresh, exclusively, mode 0644 whatever the
// umask. Its name carries this monitor's pid, so anything already there is
// a leftover of this process or was planted: it is removed (a link, never
// followed) and the file made anew. -1 with errno set when that fails.
int create_temp()
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(TempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (fchmod(fd, 0644) == 0)
                return fd;
            int error = errno;
            close(fd);
            unlink(TempPath);
            errno = error;
            return -1;
        }
        if (errno != EEXIST || unlink(TempPath) != 0)
            return -1;
    }
    return -1;
}

bool process_gone(int32_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

bool prepare_metrics_file(const char* path)
{
    size_t len = strlen(path);
    if (len == 0 || len >= sizeof MetricsPath) {
        say_error(path, strerror(ENAMETOOLONG));
        return false;
    }
    memcpy(MetricsPath, path, len + 1);
    // Never anything but a regular file: renamed over, /dev/null or a FIFO
    // would be a regular file until the next boot, a link gone.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (const char* refusal = find_replace_refusal(st.st_mode)) {
            say_error(path, refusal);
            return false;
        }
    }
    const char* slash = strrchr(MetricsPath, '/');
    if (!slash) {
        strcpy(MetricsDir, ".");
        MetricsBase = MetricsPath;
    } else {
        size_t dir_len = slash == MetricsPath ? 1 : static_cast<size_t>(slash - MetricsPath);
        memcpy(MetricsDir, MetricsPath, dir_len);
        MetricsDir[dir_len] = '\0';
        MetricsBase = slash + 1;
    }
    char name[TempBaseMax + 16];
    if (*MetricsBase == '\0' || !format_temp_name(MetricsBase, getpid(), name, sizeof name)) {
        say_error(path, strerror(EISDIR));
        return false;
    }
    snprintf(TempPath, sizeof TempPath, "%.*s%s", static_cast<int>(MetricsBase - MetricsPath), MetricsPath,
             name);
    int fd = create_temp();
    if (fd < 0) {
        say_error(path, strerror(errno));
        return false;
    }
    close(fd);
    unlink(TempPath);
    return true;
}

void remove_stale_temps()
{
    int fd = open(MetricsDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    int32_t self = static_cast<int32_t>(getpid());
    alignas(dirent64) char buf[4096];
    ssize_t got;
    while ((got = getdents64(fd, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buf + off);
            off += entry->d_reclen;
            int32_t pid = match_temp_name(entry->d_name, MetricsBase);
            if (pid > 0 && pid != self && process_gone(pid))
                unlinkat(fd, entry->d_name, 0);
        }
    }
    close(fd);
}

bool replace_metrics_file(const char* text, size_t len)
{
    const char* why = nullptr;
    int error = 0;
    int fd = -1;
    if (len == 0)
        why = "the figures do not fit the file's buffer";
    else if ((fd = create_temp()) < 0)
        error = errno;
    if (fd >= 0) {
        ssize_t n = write(fd, text, len);
        if (n != static_cast<ssize_t>(len))
            error = n < 0 ? errno : ENOSPC;
        if (close(fd) != 0 && error == 0)
            error = errno;
        // Looked at again before each rename: whatever was put at the name
        // since the start must stay as it is.
        struct stat st;
        if (error == 0 && lstat(MetricsPath, &st) == 0)
            why = find_replace_refusal(st.st_mode);
        if (error == 0 && !why && rename(TempPath, MetricsPath) != 0)
            error = errno;
        if (error != 0 || why)
            unlink(TempPath);
    }
    bool written = error == 0 && !why;
    if (!written && !FailureSaid)
        say_error(MetricsPath, why ? why : strerror(error));
    FailureSaid = !written;
    return written;
}
