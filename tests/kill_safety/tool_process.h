#pragma once
// The tool as a process of its own, in a program directory of its own: a
// copy of the executable in a temporary directory, started in window mode on
// the offscreen platform, signalled, killed and waited for.
#include "platform/ini_profile.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

class ToolDir {
public:
    ToolDir() { std::filesystem::copy_file(QV_BIN_DIR "/quorvel_batch_download_tool", tool()); }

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
inline ChildOptions toolOptions(const ToolDir& dir) {
    std::filesystem::remove(dir.file("log/download.log"));
    std::filesystem::remove(dir.file("tool.out"));
    std::filesystem::remove(dir.file("tool.err"));
    ChildOptions options;
    options.environment = {"QT_QPA_PLATFORM=offscreen"};
    options.outPath = dir.file("tool.out");
    options.errPath = dir.file("tool.err");
    return options;
}

class ToolProcess : public ChildProcess {
public:
    explicit ToolProcess(const ToolDir& dir, std::vector<std::string> arguments = {})
        : ChildProcess(withTool(dir, std::move(arguments)), toolOptions(dir)) {}

private:
    static std::vector<std::string> withTool(const ToolDir& dir, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), dir.tool());
        return arguments;
    }
};

}  // namespace qv::test
