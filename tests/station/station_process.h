#pragma once
// The tool and the simulated chips as processes of their own, run as a line
// would run them: as an ordinary user (nobody, when the test runs as root:
// root passes permission checks an operator would fail), with the station
// directory given by QV_STATION_DIR. Each process is ended by its owner,
// also when the test fails.
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace qv::test {

// Makes `path` the ordinary user's (when the test is root).
inline void giveToUser(const std::string& path) {
    if (runsAsRoot() && ::chown(path.c_str(), kNobody, kNobody) != 0) {
        throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
    }
}

// A program of the line, as the ordinary user unless told otherwise; the
// service manager's variables reach it only when a test gives them.
class Process : public ChildProcess {
public:
    Process(std::vector<std::string> argv, std::vector<std::string> environment, const std::string& outPath,
            const std::string& errPath, bool ordinaryUser = true)
        : ChildProcess(std::move(argv), ChildOptions{std::move(environment),
                                                     {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"},
                                                     outPath,
                                                     errPath,
                                                     ordinaryUser}) {}
    // The exit status, or -1 when it was killed by a signal or did not end
    // within `timeout` (it is then killed).
    int wait(std::chrono::milliseconds timeout) { return exitStatusWithin(timeout); }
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
        std::vector<std::string> argv{QV_BIN_DIR "/quorvel_chip_sim",
                                      "--dir",
                                      dir_,
                                      "--count",
                                      std::to_string(count),
                                      "--usb",
                                      "uart",
                                      "--after-download",
                                      "wait",
                                      "--quiet"};
        argv.insert(argv.end(), simOptions.begin(), simOptions.end());
        const std::string out = dir_ + "/../sim_ports_" + std::to_string(::getpid()) + ".txt";
        ::unlink(out.c_str());
        sim_ = std::make_unique<Process>(argv, std::vector<std::string>{}, out, dir_ + "/../sim.err");
        if (!waitUntil([&] { return linesOf(readFile(out)).size() >= static_cast<std::size_t>(count); }, 20s)) {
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
