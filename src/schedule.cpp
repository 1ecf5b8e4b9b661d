#include "schedule.h"

uint64_t slot_deadline(uint64_t start, uint64_t period, uint64_t slot)
{
    return start + slot * period;
}

uint64_t next_slot(uint64_t start, uint64_t period, uint64_t slot, uint64_t now)
{
    uint64_t next = slot + 1;
    if (now <= slot_deadline(start, period, next))
        return next;
    // The first slot due at or after now; every one before it has passed.
    return (now - start + period - 1) / period;
}
