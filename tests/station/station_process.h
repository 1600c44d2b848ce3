#pragma once
// The tool and the simulated chips as processes of their own, run as a line
// would run them: as an ordinary user (nobody, when the test runs as root:
// root passes permission checks an operator would fail), with the station
// directory given by QV_STATION_DIR. Each process is ended by its owner,
// also when the test fails.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv::test {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
inline bool runsAsRoot() { return ::geteuid() == 0; }

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Makes `path` the ordinary user's (when the test is root).
inline void giveToUser(const std::string& path) {
    if (runsAsRoot() && ::chown(path.c_str(), kNobody, kNobody) != 0) {
        throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
    }
}

class Process {
public:
    // `environment`: NAME=value entries set on top of the test's own (minus
    // NOTIFY_SOCKET and WATCHDOG_USEC, which only a test gives).
    Process(std::vector<std::string> argv, std::vector<std::string> environment, const std::string& outPath,
            const std::string& errPath, bool ordinaryUser = true) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = name == "NOTIFY_SOCKET" || name == "WATCHDOG_USEC" || name == "WATCHDOG_PID";
            for (const std::string& mine : environment) replaced = replaced || mine.rfind(name + "=", 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp, args;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const bool drop = ordinaryUser && runsAsRoot();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // The output files are the test's, opened before the user changes.
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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
    ~Process() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            wait(10s);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        poll();
        return !ended_;
    }
    void signal(int number) const {
        if (!ended_) ::kill(pid_, number);
    }
    // The exit status, or -1 when it was killed by a signal or did not end
    // within `timeout` (it is then killed).
    int wait(std::chrono::milliseconds timeout) {
        if (!waitFor([&] { return poll(); }, timeout)) {
            ::kill(pid_, SIGKILL);
            waitFor([&] { return poll(); }, 10s);
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    int rawStatus() const { return status_; }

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

// A station directory the ordinary user owns, with `count` simulated chips
// published in its ports/ by quorvel_chip_sim running as that user. Chips
// wait for the next sync after a download and come back as the next chip.
class SimulatedStation {
public:
    explicit SimulatedStation(const std::string& stationDir, int count, std::vector<std::string> simOptions = {})
        : dir_(stationDir) {
        ::mkdir(dir_.c_str(), 0755);
        giveToUser(dir_);
        std::vector<std::string> argv{QV_BIN_DIR "/quorvel_chip_sim", "--dir", dir_, "--count",
                                      std::to_string(count), "--usb", "uart", "--after-download", "wait", "--quiet"};
        argv.insert(argv.end(), simOptions.begin(), simOptions.end());
        const std::string out = dir_ + "/../sim_ports_" + std::to_string(::getpid()) + ".txt";
        ::unlink(out.c_str());
        sim_ = std::make_unique<Process>(argv, std::vector<std::string>{}, out, dir_ + "/../sim.err");
        if (!waitFor([&] { return linesOf(readFile(out)).size() >= static_cast<std::size_t>(count); }, 20s)) {
            throw std::runtime_error("the chip simulator published no ports: " + readFile(dir_ + "/../sim.err"));
        }
        ports_ = linesOf(readFile(out));
        ::unlink(out.c_str());
    }
    ~SimulatedStation() {
        sim_->signal(SIGTERM);
        sim_->wait(10s);
    }

    const std::vector<std::string>& ports() const { return ports_; }

private:
    std::string dir_;
    std::unique_ptr<Process> sim_;
    std::vector<std::string> ports_;
};

// A datagram socket of the test's own, standing in for the service manager:
// every message sent to it is kept with the time it came.
class NotifySocket {
public:
    struct Message {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };

    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("notify socket");
        std::strcpy(address.sun_path, path.c_str());
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
        }
        ::chmod(path.c_str(), 0777);  // the ordinary user sends to it
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return;
                const std::string text(buffer, static_cast<std::size_t>(got));
                if (text == "end of test") return;
                std::lock_guard<std::mutex> guard(lock_);
                messages_.push_back({std::chrono::steady_clock::now(), text});
                if (onMessage) onMessage(text);
            }
        });
    }
    ~NotifySocket() {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        ::sendto(sender, "end of test", 11, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(sender);
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }
    // The messages whose text starts with `prefix`.
    std::vector<Message> messages(const std::string& prefix) const {
        std::vector<Message> found;
        for (const Message& m : messages()) {
            if (m.text.rfind(prefix, 0) == 0) found.push_back(m);
        }
        return found;
    }
    // Set before anything is sent: runs on the reader thread for each message.
    std::function<void(const std::string&)> onMessage;

private:
    std::string path_;
    int fd_ = -1;
    mutable std::mutex lock_;
    std::vector<Message> messages_;
    std::thread reader_;
};

}  // namespace qv::test
