// The sampling loop on its fixed schedule, and the one shutdown that ends it.
#pragma once

#include <cstdint>

// Samples every `period_ns` until a shutdown signal, or until `count`
// samples when it is not 0, then shuts down. Norm Util is measured against
// `ref_max_freq`, in Hz.
[[noreturn]] void run_schedule(uint64_t period_ns, uint32_t count, uint32_t ref_max_freq);
// The one shutdown, for a signal and for the count's end alike: the
// settings back, the sampling nodes closed, the live line ended, status 0.
[[noreturn]] void cleanup_and_exit();
// The reader went away: end as SIGPIPE would have ended the tool, once the
// settings are back.
[[noreturn]] void end_with_sigpipe();
