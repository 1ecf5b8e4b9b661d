#include "protected_open.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* find_write_refusal(uint32_t dir_mode, uint32_t dir_uid, bool exists, bool is_link,
                               uint32_t entry_uid, uint32_t user)
{
    if ((dir_mode & S_ISVTX) == 0 || (dir_mode & S_IWOTH) == 0 || !exists)
        return nullptr;
    if (entry_uid == user || entry_uid == dir_uid)
        return nullptr;
    return is_link ? PlantedLinkReason : PlantedFileReason;
}

namespace {

// Never O_TRUNC: a run that fails before its first sample must leave an
// earlier trace whole, so the trace is emptied only once sampling starts.
constexpr int WriteFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

// The directory part of `path` into `dir` (PATH_MAX bytes); returns the
// name after it, or null when the path is too long to split.
const char* split_path(const char* path, char* dir)
{
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
        return path;
    }
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= PATH_MAX)
        return nullptr;
    memcpy(dir, path, len);
    dir[len] = '\0';
    return slash + 1;
}

// Opens the directory `dir` one name at a time, as the kernel's
// protected_symlinks follows a path: a link in a sticky directory that every
// user can write is followed only when the user or that directory's owner
// owns it (/tmp/logs -> /etc, planted, would else put the trace in /etc).
// Each name is looked up in the directory opened before it, so a name
// replaced after its look changes nothing. Returns the directory, or -1
// with errno set, or -1 with *refusal set.
int open_directory(const char* dir, const char** refusal)
{
    char names[PATH_MAX];
    strcpy(names, dir);
    int fd = open(dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char* rest = names;
    for (char* name = strtok_r(names, "/", &rest); name && fd >= 0; name = strtok_r(nullptr, "/", &rest)) {
        struct stat here, st;
        if (fstat(fd, &here) == 0 && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            *refusal = find_write_refusal(here.st_mode, here.st_uid, true, true, st.st_uid, geteuid());
        int next = *refusal ? -1 : openat(fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

// Opens `name` in `fd_dir`, an existing entry as it is, else a new file
// made exclusively: then *created. A name made by someone else meanwhile is
// opened as theirs. A link whose target is not there yet gives EEXIST to
// the exclusive open: the target is made through it, as any open would.
int open_or_create(int fd_dir, const char* name, bool* created)
{
    for (int look = 0; look < 4; ++look) {
        int fd = openat(fd_dir, name, WriteFlags & ~O_CREAT);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = openat(fd_dir, name, WriteFlags | O_EXCL, 0644);
        if (fd >= 0)
            *created = true;
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return openat(fd_dir, name, WriteFlags, 0644);
}

} // namespace

int open_protected(const char* path, const char** refusal, bool* created)
{
    *refusal = nullptr;
    *created = false;
    char dir[PATH_MAX];
    const char* name = split_path(path, dir);
    if (!name || *name == '\0')
        return open(path, WriteFlags, 0644);
    // Everything is looked at and opened through the one directory found
    // first: a directory renamed meanwhile changes nothing.
    int fd_dir = open_directory(dir, refusal);
    if (*refusal)
        return -1;
    if (fd_dir < 0)
        return open(path, WriteFlags, 0644);
    struct stat dir_st;
    int fd = -1;
    if (fstat(fd_dir, &dir_st) != 0 || (dir_st.st_mode & S_ISVTX) == 0 || (dir_st.st_mode & S_IWOTH) == 0) {
        fd = open_or_create(fd_dir, name, created);
    } else {
        // The sticky bit keeps others from removing or renaming an entry of
        // the user's or of the directory's owner: once the check passes, the
        // entry checked is the one opened. A name still free is created
        // exclusively; one planted between the look and the creation is
        // looked at again.
        for (int look = 0; look < 4 && fd < 0 && !*refusal; ++look) {
            struct stat st;
            if (fstatat(fd_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    break;
                fd = openat(fd_dir, name, WriteFlags | O_EXCL, 0644);
                *created = fd >= 0;
                if (fd < 0 && errno != EEXIST)
                    break;
                continue;
            }
            *refusal = find_write_refusal(dir_st.st_mode, dir_st.st_uid, true, S_ISLNK(st.st_mode), st.st_uid,
                                          geteuid());
            if (!*refusal)
                fd = openat(fd_dir, name, WriteFlags, 0644);
            break;
        }
    }
    int saved = errno;
    close(fd_dir);
    errno = saved;
    return fd;
}
