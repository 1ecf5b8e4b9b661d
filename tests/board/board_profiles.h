// Boards as they are sold, for the simulated board's --board: each GPU's
// devfreq name, driver, compatible list, operating points and shader cores
// as the board's device tree and its driver give them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace simboard {

struct BoardProfile {
    const char* name;  // what --board takes
    const char* about; // one line for --help
    Platform platform; // Vendor or Mainline
    const char* driver;
    const char* device;  // the devfreq device: the GPU's platform device
    const char* of_name; // its device-tree node
    std::vector<std::string> compatible;
    std::vector<uint32_t> opp_hz; // the GPU's operating points, in Hz
    uint32_t cores;               // shader cores, shown where a core mask is
    const char* governor;         // the devfreq governor the kernel starts with
};

const std::vector<BoardProfile>& board_profiles();
// Null when no profile has that name.
const BoardProfile* find_board_profile(const std::string& name);
// Sets what the profile says on `config`, keeping everything else.
void apply_board_profile(const BoardProfile& profile, Config* config);

} // namespace simboard
