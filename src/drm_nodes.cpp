/*
 * Walks the class directory with raw getdents64 into a stack buffer, keeps the names that are a
 * card or render node, and matches each one's resolved device link against the caller's path. The
 * node's numbers then come from its dev file. An entry that fails any step is skipped and the walk
 * goes on, so one unreadable node does not hide the others.
 */
#include "drm_nodes.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

bool is_decimal(const char* name)
{
    // Without this the loop would accept an empty string, and a bare "card" would pass as a node.
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

uint32_t find_drm_nodes_of(const char* device, DrmNode* nodes, uint32_t max)
{
    int dir = open("/sys/class/drm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    uint32_t count = 0;
    char entries[4096];
    long got;
    while (count < max && (got = getdents64(dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got && count < max;) {
            auto* entry = reinterpret_cast<dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            // A connector (card0-HDMI-A-1) is no node of its own.
            bool primary = strncmp(name, "card", 4) == 0 && is_decimal(name + 4);
            if (!primary && !(strncmp(name, "renderD", 7) == 0 && is_decimal(name + 7)))
                continue;
            char path[PATH_MAX], resolved[PATH_MAX];
            snprintf(path, sizeof path, "/sys/class/drm/%s/device", name);
            // The comparison is on text, so a device path that still holds a symlink matches
            // nothing.
            if (!realpath(path, resolved) || strcmp(resolved, device) != 0)
                continue;
            snprintf(path, sizeof path, "/sys/class/drm/%s/dev", name);
            char text[32];
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
            if (fd >= 0)
                close(fd);
            if (n <= 0)
                continue;
            text[n] = '\0';
            DrmNode* node = &nodes[count];
            // The slot is filled in place but counted only once both numbers are read; after a
            // failure the next node overwrites it.
            if (sscanf(text, "%u:%u", &node->major_no, &node->minor_no) != 2)
                continue;
            node->primary = primary;
            ++count;
        }
    }
    close(dir);
    return count;
}
