#pragma once
// The command line of quorvel_chip_sim: chips for a program directory's port
// table, with their identity, line speed, behaviour and faults.
#include "sim/chip_sim.h"

#include <string>
#include <vector>

namespace qv::sim {

struct SimCommandLine {
    SimOptions options;
    std::vector<ChipConfig> chips;
    bool help = false;
    bool verbose = false;  // every event of every chip on standard error
    bool quiet = false;    // not even the end of each download
};

// Throws std::invalid_argument with a message for the user.
SimCommandLine parseSimCommandLine(const std::vector<std::string>& arguments);
std::string simUsage();

}  // namespace qv::sim
