#include "output_paths.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where a file not made yet will be: the links at its last name followed,
// its directory resolved. A directory that cannot be resolved leaves the
// path as it is: the open will fail there anyway.
void resolve_absent(const char* path, char* out)
{
    char current[PATH_MAX];
    snprintf(current, sizeof current, "%s", path);
    // As many links as the kernel follows.
    for (int hop = 0; hop < 40; ++hop) {
        char target[PATH_MAX];
        ssize_t n = readlink(current, target, sizeof target - 1);
        if (n <= 0)
            break;
        target[n] = '\0';
        char* slash = strrchr(current, '/');
        if (target[0] == '/' || !slash) {
            snprintf(current, sizeof current, "%s", target);
        } else {
            size_t dir_len = static_cast<size_t>(slash - current) + 1;
            char joined[PATH_MAX];
            int len = snprintf(joined, sizeof joined, "%.*s%s", static_cast<int>(dir_len), current, target);
            if (len < 0 || static_cast<size_t>(len) >= sizeof joined)
                break;
            memcpy(current, joined, sizeof current);
        }
    }
    char dir[PATH_MAX];
    const char* name = current;
    const char* slash = strrchr(current, '/');
    if (!slash) {
        strcpy(dir, ".");
    } else {
        size_t dir_len = slash == current ? 1 : static_cast<size_t>(slash - current);
        snprintf(dir, sizeof dir, "%.*s", static_cast<int>(dir_len), current);
        name = slash + 1;
    }
    char resolved[PATH_MAX];
    int n = -1;
    if (realpath(dir, resolved))
        n = snprintf(out, PATH_MAX, "%s/%s", strcmp(resolved, "/") == 0 ? "" : resolved, name);
    if (n < 0 || n >= PATH_MAX)
        snprintf(out, PATH_MAX, "%s", current);
}

struct FileIdentity {
    bool exists;
    dev_t dev;
    ino_t ino;
    char path[PATH_MAX]; // where it will be, when it does not exist
};

// "-" is standard output, as -o takes it.
void identify(const char* path, FileIdentity* id)
{
    struct stat st;
    bool standard_output = strcmp(path, "-") == 0;
    id->exists = (standard_output ? fstat(STDOUT_FILENO, &st) : stat(path, &st)) == 0;
    id->path[0] = '\0';
    if (id->exists) {
        id->dev = st.st_dev;
        id->ino = st.st_ino;
    } else if (!standard_output) {
        resolve_absent(path, id->path);
    }
}

bool same_file(const char* a, const char* b)
{
    FileIdentity first, second;
    identify(a, &first);
    identify(b, &second);
    if (first.exists || second.exists)
        return first.exists && second.exists && first.dev == second.dev && first.ino == second.ino;
    return first.path[0] != '\0' && strcmp(first.path, second.path) == 0;
}

} // namespace

bool check_distinct_outputs(const Options* options, char* error, size_t error_size)
{
    if (options->help || options->version || !options->output || !options->metrics)
        return true;
    if (!same_file(options->output, options->metrics))
        return true;
    snprintf(error, error_size, "-o '%s' and -m '%s' are one file: each needs its own", options->output,
             options->metrics);
    return false;
}
