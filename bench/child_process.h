#pragma once
// Runs a program as a child process with its output in files, and waits for
// it while sampling how much CPU its main thread and the whole process use.
// The child's own accounting (CPU, peak resident memory) comes from wait4.
#include "bench/proc_cpu.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/syscall.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::bench {

struct ChildResult {
    int exitStatus = -1;  // -1: killed or did not end in time
    bool timedOut = false;
    double wallSeconds = 0;  // from fork to exit
    double userSeconds = 0;
    double systemSeconds = 0;
    long peakRssKiB = 0;
    long contextSwitches = 0;  // voluntary and involuntary, all threads
    // From the samples taken while it ran: the main thread's CPU and the
    // process's CPU over the span between the first and the last sample.
    double sampledSeconds = 0;
    double mainThreadCpuSeconds = 0;
    double processCpuSecondsSampled = 0;
    // Seconds the threads were runnable but waited for a CPU (all threads,
    // as last seen), and the main thread's share of it.
    double runQueueWaitSeconds = 0;
    double mainThreadWaitSeconds = 0;
    double cpuSeconds() const { return userSeconds + systemSeconds; }
    double mainThreadCores() const { return sampledSeconds > 0 ? mainThreadCpuSeconds / sampledSeconds : 0; }
};

// Starts `argv[0]` with `argv` in `directory` (empty: the current one), its
// standard output and error appended to the given files; stdin is /dev/null.
inline pid_t spawnChild(const std::vector<std::string>& argv, const std::string& directory, const std::string& outPath,
                        const std::string& errPath, int stdoutPipe = -1) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = stdoutPipe >= 0 ? stdoutPipe : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the child; kills it (SIGKILL) after `timeout`. Samples the main
// thread's CPU every `samplePeriod` when `sampleThreads` is set. The end is
// seen at once (a pidfd), so the wall time holds no polling delay.
inline ChildResult waitChild(pid_t pid, std::chrono::steady_clock::time_point started,
                             std::chrono::milliseconds timeout, bool sampleThreads,
                             std::chrono::milliseconds samplePeriod = std::chrono::milliseconds(100)) {
    using clock = std::chrono::steady_clock;
    ChildResult result;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    bool firstSample = true;
    clock::time_point firstAt, lastAt, endedAt;
    double firstMain = 0, lastMain = 0, firstAll = 0, lastAll = 0;
    std::map<pid_t, double> waits;  // the latest value of each thread, ended ones included
    for (;;) {
        const clock::time_point now = clock::now();
        if (now - started > timeout) {
            ::kill(pid, SIGKILL);
            result.timedOut = true;
            endedAt = now;
            break;
        }
        if (sampleThreads) {
            const double main = threadCpuSeconds(pid, pid);
            const double all = processCpuSeconds(pid);
            if (main >= 0 && all >= 0) {
                if (firstSample) {
                    firstSample = false;
                    firstAt = now;
                    firstMain = main;
                    firstAll = all;
                }
                lastAt = now;
                lastMain = main;
                lastAll = all;
            }
            for (const auto& [tid, seconds] : runQueueWaits(pid)) waits[tid] = seconds;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + timeout - now);
        const auto wait = sampleThreads ? std::min(samplePeriod, left) : left;
        pollfd fd{pidfd, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(1, wait.count())));
        if (ready > 0) {
            endedAt = clock::now();
            break;
        }
        if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    ::close(pidfd);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    result.wallSeconds = std::chrono::duration<double>(endedAt - started).count();
    result.userSeconds = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    result.systemSeconds = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    result.peakRssKiB = usage.ru_maxrss;
    result.contextSwitches = usage.ru_nvcsw + usage.ru_nivcsw;
    if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (!firstSample) {
        result.sampledSeconds = std::chrono::duration<double>(lastAt - firstAt).count();
        result.mainThreadCpuSeconds = lastMain - firstMain;
        result.processCpuSecondsSampled = lastAll - firstAll;
    }
    for (const auto& [tid, seconds] : waits) result.runQueueWaitSeconds += seconds;
    if (waits.count(pid) != 0) result.mainThreadWaitSeconds = waits[pid];
    return result;
}

}  // namespace qv::bench
