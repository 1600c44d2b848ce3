// quorvel_chip_sim: simulated chips on pseudo-terminals for the download tool.
#include "sim/chip_sim.h"
#include "sim/sim_command_line.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

// Parses the arguments, builds a ChipSim from the options and the chips they describe, starts it
// and prints each chip's port name on standard output, one per line. It then waits in sigwait for
// SIGINT or SIGTERM and stops the simulator. A parse error exits with 2 after the usage text, and
// a failed start exits with 1.
int main(int argc, char** argv) {
    using namespace qv::sim;
    SimCommandLine line;
    try {
        line = parseSimCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel_chip_sim: %s\n\n%s", error.what(), simUsage().c_str());
        return 2;
    }
    if (line.help) {
        std::fputs(simUsage().c_str(), stdout);
        return 0;
    }

    // The signals are taken with sigwait; every thread started later inherits
    // the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const bool verbose = line.verbose;
    const bool quiet = line.quiet;
    // The trace prints every line under --verbose. Otherwise it prints only lines that begin with
    // "download ", and --quiet drops those too.
    line.options.trace = [verbose, quiet](int chip, const std::string& text) {
        const bool ending = text.rfind("download ", 0) == 0;
        if (verbose || (ending && !quiet)) {
            std::fprintf(stderr, "chip %d: %s\n", chip, text.c_str());
        }
    };
    ChipSim sim(line.options);
    for (const ChipConfig& chip : line.chips) sim.addChip(chip);
    try {
        sim.start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel_chip_sim: %s\n", error.what());
        return 1;
    }
    // The names are printed only after start() returned without throwing.
    for (int i = 0; i < sim.chipCount(); ++i) std::printf("%s\n", sim.portName(i).c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    sim.stop();
    return 0;
}
