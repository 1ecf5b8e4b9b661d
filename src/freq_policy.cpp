#include "freq_policy.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "node_text.h"
#include "platform_nodes.h"

char Governor[SavedTextSize] = {};
char MaxFreq[SavedTextSize] = {};
char MinFreq[SavedTextSize] = {};

namespace {

void save_node(const char* path, char* saved)
{
    // Read-write on purpose: a node we could read but not write back is one
    // we must not change, and an empty saved text restores nothing.
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        saved[0] = '\0';
        return;
    }
    ssize_t n = read(fd, saved, SavedTextSize - 1);
    end_saved_text(saved, n);
    close(fd);
}

void write_node(const char* path, const char* text)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return;
    // An empty text writes zero bytes; the node keeps whatever it holds.
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}

} // namespace

void store_status()
{
    save_node(GovernorNode[PF], Governor);
    save_node(MaxFreqNode[PF], MaxFreq);
    save_node(MinFreqNode[PF], MinFreq);
}

void restore_status()
{
    write_node(GovernorNode[PF], Governor);
    write_node(MaxFreqNode[PF], MaxFreq);
    write_node(MinFreqNode[PF], MinFreq);
}
