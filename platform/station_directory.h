#pragma once
// The station directory: where the tool keeps its settings, logs, records and
// port table. Beside the program when the program's directory can be written
// (a build tree, a copied folder); otherwise, for an installed program, in
// the user's state directory. QV_STATION_DIR overrides both.
#include <string>

namespace qv {

enum class StationRule {
    BesideProgram,  // the executable's own directory
    FromVariable,   // $QV_STATION_DIR
    StateHome,      // $XDG_STATE_HOME/quorvel_batch_download_tool/, default ~/.local/state/...
};

struct StationDirectory {
    std::string path;  // with a trailing '/'
    StationRule rule = StationRule::BesideProgram;
};

// What the choice depends on; the texts are empty when unset.
struct StationFacts {
    std::string executableDirectory;
    bool executableDirectoryWritable = false;
    std::string stationVariable;  // QV_STATION_DIR
    std::string stateHome;        // XDG_STATE_HOME
    std::string home;             // HOME, or the home directory of the user
};

StationDirectory chooseStationDirectory(const StationFacts& facts);

// The facts of this process: the directory of /proc/self/exe, whether it can
// be written, and the environment.
StationFacts currentStationFacts();

// Chooses the station directory of this process and creates it when it is
// not the program's own directory and is missing.
StationDirectory findStationDirectory();

// The station directory of this process, found once at first use, or the
// directory set with setProgramDirectory().
StationDirectory stationDirectory();

// Its path: everything the tool keeps "beside the program" lives here.
std::string programDirectory();

// Tests and tools may point the program directory elsewhere ('/' is added
// when missing), as if the program sat there; an empty text restores the
// station directory of the process.
void setProgramDirectory(const std::string& directoryWithSlash);

// The path and why it was chosen, as the tool shows it.
std::string describeStationDirectory(const StationDirectory& station);

}  // namespace qv
