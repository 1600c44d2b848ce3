#pragma once
// The tool as a process of its own, in a program directory of its own: a
// copy of the executable in a temporary directory, started in window mode on
// the offscreen platform, signalled, killed and waited for.
#include "platform/ini_profile.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv::test {

using namespace std::chrono_literals;

// Waits until `done` holds, checking every 2 ms; false after `timeout`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ToolDir {
public:
    ToolDir() {
        std::filesystem::copy_file(QV_BIN_DIR "/quorvel_batch_download_tool", tool());
    }

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string tool() const { return dir_.file("quorvel_batch_download_tool"); }
    std::string iniPath() const { return dir_.file("QVZurazUvirer.ini"); }
    std::string log() const { return readFile(dir_.file("log/download.log")); }
    // Temporary files left beside the configuration.
    std::vector<std::string> tempFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".QVZurazUvirer.ini.tmp", 0) == 0) names.push_back(name);
        }
        return names;
    }

private:
    TempDir dir_;
};

// One run of the tool, without arguments in window mode on the offscreen
// platform; standard output and error go to files in its directory, and the
// download log holds this run's lines only.
class ToolProcess {
public:
    explicit ToolProcess(const ToolDir& dir, std::vector<std::string> arguments = {}) {
        std::filesystem::remove(dir.file("log/download.log"));
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) environment.emplace_back(*e);
        }
        environment.emplace_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        arguments.insert(arguments.begin(), dir.tool());
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = dir.file("tool.out");
        const std::string err = dir.file("tool.err");

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ToolProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(10s);
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool running() const { return !ended_; }
    void signal(int number) const {
        if (!ended_) ::kill(pid_, number);
    }

    // Waits for the end; false when it did not come within `timeout`.
    bool wait(std::chrono::milliseconds timeout) {
        return waitUntil(
            [&] {
                if (ended_) return true;
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                ended_ = true;
                status_ = status;
                return true;
            },
            timeout);
    }
    // After wait(): how it ended.
    bool exitedWith(int code) const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
    std::string howItEnded() const {
        if (!ended_) return "still running";
        if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(status_));
        return "status " + std::to_string(status_);
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// How many times a log holds `part`.
inline int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace qv::test
