// Every reader of outside text against its C library reference: the three
// node matchers and the saved upper limit (sscanf), and the frequency list
// (strtol). Any disagreement aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../tests/common/reference.h"
#include "node_text.h"

namespace {

void check_match(const char* pattern, const char* text)
{
    unsigned ref[4] = {0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a};
    uint32_t got[4] = {0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a};
    if (reference_match(pattern, text, ref) != product_match(pattern, text, got) ||
        memcmp(ref, got, sizeof got) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A node read: at most 255 bytes, ended after the bytes read.
    char text[256];
    size_t n = size < 255 ? size : 255;
    memcpy(text, data, n);
    text[n] = '\0';
    check_match(UtilPattern, text);
    check_match(FreqPattern, text);
    check_match(CorePattern, text);
    if (parse_top_freq(text) != reference_top_freq(text))
        abort();

    // A snapshot read: at most 31 bytes into a zeroed 32-byte buffer.
    char saved[32] = {};
    long got = size < 31 ? static_cast<long>(size) : 31;
    memcpy(saved, data, static_cast<size_t>(got));
    end_saved_text(saved, got);
    if (memchr(saved, '\0', sizeof saved) == nullptr ||
        (got > 0 && strlen(saved) > static_cast<size_t>(got - 1)))
        abort();
    check_match(FreqPattern, saved);
    return 0;
}
