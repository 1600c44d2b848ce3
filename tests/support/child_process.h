#pragma once
// A program run by a test as a process of its own, in a process group of its
// own, with standard input from /dev/null and its output appended to files.
// When the test runs as root, it can run as the ordinary user nobody: root
// passes permission checks an operator would fail. The process is killed and
// reaped when its owner goes, also when the test fails.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv::test {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
inline bool runsAsRoot() { return ::geteuid() == 0; }

// Waits until `done` holds, checking every 2 ms; false after `timeout`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct ChildOptions {
    // NAME=value entries set on top of the test's own environment.
    std::vector<std::string> environment;
    // Names of the test's own entries the child does not get.
    std::vector<std::string> dropped;
    std::string outPath = "/dev/null";
    std::string errPath = "/dev/null";
    bool ordinaryUser = false;  // only has an effect when the test runs as root
};

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, const ChildOptions& options) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& d : options.dropped) replaced = replaced || d == name;
            for (const std::string& mine : options.environment) replaced = replaced || mine.rfind(name + "=", 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), options.environment.begin(), options.environment.end());
        std::vector<char*> envp, args;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const bool drop = options.ordinaryUser && runsAsRoot();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // The output files are the test's, opened before the user changes.
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(options.outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int err = ::open(options.errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (in < 0 || out < 0 || err < 0) ::_exit(126);
            if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                ::_exit(125);
            }
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            waitFor(10s);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() { return !poll(); }
    void signal(int number) const {
        if (!ended_) ::kill(pid_, number);
    }
    // Waits for the end; false when it did not come within `timeout`.
    bool waitFor(std::chrono::milliseconds timeout) {
        return waitUntil([&] { return poll(); }, timeout);
    }
    // The exit status, or -1 when it was killed by a signal or did not end
    // within `timeout` (it is then killed).
    int exitStatusWithin(std::chrono::milliseconds timeout) {
        if (!waitFor(timeout)) {
            ::kill(pid_, SIGKILL);
            waitFor(10s);
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // After an end was seen: how it ended.
    bool exitedWith(int code) const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
    int rawStatus() const { return status_; }
    std::string howItEnded() const {
        if (!ended_) return "still running";
        if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(status_));
        return "status " + std::to_string(status_);
    }

private:
    bool poll() {
        if (ended_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        ended_ = true;
        status_ = status;
        return true;
    }

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace qv::test
