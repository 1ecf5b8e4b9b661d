// The sampling schedule: absolute deadlines on one clock. Pure functions.
#pragma once

#include <cstdint>

inline constexpr uint64_t NsPerMs = 1000000;

// When sample `slot` is due: `start` (the first sample's time) plus slot
// periods, all in nanoseconds.
uint64_t slot_deadline(uint64_t start, uint64_t period, uint64_t slot);

// The slot after `slot` once its tick has run and the clock reads `now`: the
// next one, or, when the tick overran it, the first not yet past at `now`, so
// that the slots it missed are skipped rather than run in a burst.
uint64_t next_slot(uint64_t start, uint64_t period, uint64_t slot, uint64_t now);
