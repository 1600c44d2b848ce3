#pragma once
// CPU time of a running process, or of one of its threads, read from /proc.
// The main thread of a process has the process id as its thread id.
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace qv::bench {

// utime + stime of a /proc/.../stat file in seconds; negative when it cannot
// be read (the process or thread has gone).
inline double statCpuSeconds(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The command name in parentheses may hold blanks; fields follow the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {  // field 3 is the state
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return -1;
}

// Every thread of the process, those that ended included, as far as the
// kernel still counts them in the process.
inline double processCpuSeconds(pid_t pid) { return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

inline double threadCpuSeconds(pid_t pid, pid_t tid) {
    return statCpuSeconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

// Seconds each thread of the process has waited, runnable, for a CPU (the
// second field of /proc/<pid>/task/<tid>/schedstat), by thread id.
inline std::map<pid_t, double> runQueueWaits(pid_t pid) {
    std::map<pid_t, double> waits;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return waits;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long running = 0, waiting = 0;
        if (in >> running >> waiting) waits[static_cast<pid_t>(std::stol(entry->d_name))] = waiting / 1e9;
    }
    ::closedir(dir);
    return waits;
}

inline double totalRunQueueWait(pid_t pid) {
    double sum = 0;
    for (const auto& [tid, seconds] : runQueueWaits(pid)) sum += seconds;
    return sum;
}

}  // namespace qv::bench
