// simboard's command line: what it asks of the board, and what it refuses.
#pragma once

#include <string>

#include "board.h"

namespace simboard {

struct Options {
    Config config;
    bool quiet = false;
    bool help = false; // print the usage on standard output and stop
    int command = 0;   // argv index of the command to run under the board
    std::string error; // set: refuse with this reason and the usage
};

// Without --load the board is lively, unless --busy or --idle ask for a
// fixed load; --load lively with either of them is refused, since a lively
// board draws its own counters.
Options parse_options(int argc, const char* const* argv);

const char* usage_text();

} // namespace simboard
