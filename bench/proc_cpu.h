#pragma once
// CPU time of a running process, or of one of its threads, read from /proc.
// The main thread of a process has the process id as its thread id.
#include <cstdio>
#include <fstream>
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
inline double processCpuSeconds(pid_t pid) {
    return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

inline double threadCpuSeconds(pid_t pid, pid_t tid) {
    return statCpuSeconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

}  // namespace qv::bench
