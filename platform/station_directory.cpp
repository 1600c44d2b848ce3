/*
 * Chooses where the tool keeps its files: chooseStationDirectory applies the rules to StationFacts
 * alone, so tests can feed it facts, while currentStationFacts gathers them from this process,
 * findStationDirectory creates the chosen path, and stationDirectory caches that result unless a
 * mutex-guarded override is set.
 */
#include "platform/station_directory.h"

#include <climits>
#include <cstdlib>
#include <mutex>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// Guards directoryOverride, which any thread may set or read.
std::mutex overrideMutex;
std::string directoryOverride;

constexpr const char* kStationName = "quorvel_batch_download_tool/";

// An empty text stays empty, which is what lets setProgramDirectory("") clear the override.
std::string withSlash(std::string directory) {
    if (!directory.empty() && directory.back() != '/') directory += '/';
    return directory;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string executableDirectory() {
    char target[PATH_MAX];
    // readlink does not terminate its text, so the returned length is used; a failed read falls
    // back to the current directory.
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (length <= 0) return "./";
    const std::string path(target, static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string homeDirectory() {
    std::string home = environment("HOME");
    if (!home.empty()) return home;
    // With HOME unset or empty, the password entry of the real user id gives the home directory.
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        return user->pw_dir;
    }
    return {};
}

// Creates every missing directory of `path`; a state directory made here is
// the user's alone, as the state directory of the desktop is.
void createDirectories(const std::string& path, mode_t mode) {
    // The search starts past the root's slash, and as the path ends with '/', every prefix, the
    // last directory included, is made in turn; mkdir failures, such as a directory already there,
    // are ignored.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), mode);
    }
}

}  // namespace

StationDirectory chooseStationDirectory(const StationFacts& facts) {
    // Precedence: QV_STATION_DIR, then a writable program directory, then the state directory;
    // HOME=/home/a with no XDG_STATE_HOME gives /home/a/.local/state/quorvel_batch_download_tool/.
    if (!facts.stationVariable.empty()) {
        return {withSlash(facts.stationVariable), StationRule::FromVariable};
    }
    if (facts.executableDirectoryWritable) {
        return {withSlash(facts.executableDirectory), StationRule::BesideProgram};
    }
    // A relative XDG_STATE_HOME is invalid and ignored, as the desktop does.
    const std::string stateHome = !facts.stateHome.empty() && facts.stateHome.front() == '/'
                                      ? withSlash(facts.stateHome)
                                      : withSlash(facts.home) + ".local/state/";
    return {stateHome + kStationName, StationRule::StateHome};
}

StationFacts currentStationFacts() {
    StationFacts facts;
    facts.executableDirectory = executableDirectory();
    facts.executableDirectoryWritable = ::access(facts.executableDirectory.c_str(), W_OK) == 0;
    facts.stationVariable = environment("QV_STATION_DIR");
    facts.stateHome = environment("XDG_STATE_HOME");
    facts.home = homeDirectory();
    return facts;
}

StationDirectory findStationDirectory() {
    const StationDirectory station = chooseStationDirectory(currentStationFacts());
    // The program's directory exists already; a state directory is made 0700, one from the
    // variable 0777 less the umask.
    if (station.rule != StationRule::BesideProgram) {
        createDirectories(station.path, station.rule == StationRule::StateHome ? 0700 : 0777);
    }
    return station;
}

StationDirectory stationDirectory() {
    {
        std::lock_guard lock(overrideMutex);
        // Checked on every call ahead of the cached value, so setting or clearing it takes effect
        // at once.
        if (!directoryOverride.empty()) return {directoryOverride, StationRule::BesideProgram};
    }
    // Found once on first use; later changes to the environment are not seen.
    static const StationDirectory found = findStationDirectory();
    return found;
}

std::string programDirectory() { return stationDirectory().path; }

void setProgramDirectory(const std::string& directoryWithSlash) {
    std::lock_guard lock(overrideMutex);
    directoryOverride = withSlash(directoryWithSlash);
}

std::string describeStationDirectory(const StationDirectory& station) {
    switch (station.rule) {
        case StationRule::BesideProgram: return station.path + " (beside the program)";
        case StationRule::FromVariable: return station.path + " (from QV_STATION_DIR)";
        case StationRule::StateHome: return station.path + " (the program's directory is not writable)";
    }
    return station.path;
}

}  // namespace qv
