// devfreq's trans_stat: the time at each frequency and the transitions between them, as the kernel counts
// them. Pure functions.
#pragma once

#include <cstdint>

// More operating points than any GPU lists.
inline constexpr uint32_t MaxFreqStates = 32;

struct TransStat {
    uint32_t states;                        // rows of the table
    uint64_t freq_hz[MaxFreqStates];        // in the table's order, ascending or descending
    uint64_t time_ms[MaxFreqStates];        // time spent at each
    uint64_t transitions_to[MaxFreqStates]; // transitions into each: its column's sum
    int32_t marked;                         // the row marked current with '*', -1 for none
    uint64_t total_transitions;             // "Total transition : N"; the columns' sum where absent
};

enum TransStatKind : uint32_t {
    TransStatTable,        // a table, parsed
    TransStatNotSupported, // "Not Supported.": a driver without a frequency table
    TransStatUnreadable,   // empty, cut short, or not a table
};

// The node's text as kernels print it:
//        From  :   To
//              :   200000000   400000000   time(ms)
//     *  200000000:         0         3       1234
//        400000000:         2         0        567
//     Total transition : 5
// Every column is at least 10 wide, and the counts exactly 10 (32 bits), so
// a time of ten digits or more (115 days at one frequency) runs into the
// count before it: the columns are taken by their width. The '*' is not
// trusted by callers (some kernels mark the wrong row).
TransStatKind parse_trans_stat(const char* text, TransStat* out);

// What happened between two readings of one device's table: the time at
// each frequency and the transitions, in `end`'s order. False when the two
// are not the same table (another frequency list) or a counter went back
// (someone reset it), as then no difference means anything.
bool subtract_trans_stat(const TransStat& start, const TransStat& end, TransStat* delta);

// The row of `hz` in the table, -1 when it has none.
int32_t find_trans_stat_row(const TransStat& table, uint64_t hz);
