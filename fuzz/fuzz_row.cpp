// The row arithmetic on any sample, and the row text against snprintf for
// the computed row and for raw float bit patterns.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../tests/common/reference.h"
#include "row.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint32_t words[8] = {};
    memcpy(words, data, size < sizeof words ? size : sizeof words);
    Sample sample = {words[0], words[1], words[2], words[3], words[4]};
    char line[RowCapacity];
    Row row = compute_row(sample, words[5]);
    if (reference_row(row) != std::string(line, format_row(row, line)))
        abort();
    // Any two floats, NaNs and infinities included.
    memcpy(&row.instant_util, &words[6], sizeof(float));
    memcpy(&row.norm_util, &words[7], sizeof(float));
    if (reference_row(row) != std::string(line, format_row(row, line)))
        abort();
    return 0;
}
