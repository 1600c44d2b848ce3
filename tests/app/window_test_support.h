#pragma once
// A program directory of its own for a window test: the configuration file,
// an image and a port table with stand-in ports, and the tool pointed at it.
#include "platform/files.h"
#include "support/temp_dir.h"
#include "text/ui_text.h"

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace qv::test {

class WindowProgramDir {
public:
    WindowProgramDir() {
        useChinese = false;
        setProgramDirectory(dir_.path());
        std::filesystem::create_directories(dir_.file("ports"));
    }
    ~WindowProgramDir() { setProgramDirectory(""); }
    WindowProgramDir(const WindowProgramDir&) = delete;
    WindowProgramDir& operator=(const WindowProgramDir&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string iniPath() const { return dir_.file("QVZurazUvirer.ini"); }

    // Writes the configuration with `keys`; keys not given are written with
    // the tool's usual values.
    void writeConfig(const std::map<std::string, std::string>& keys) const {
        std::map<std::string, std::string> all = {
            {"debug", "0"},
            {"filePath", ""},
            {"batchSize", "4"},
            {"timeOutMs", "5000"},
            {"allowChooseFile", "1"},
            {"signAppFileName", ""},
            {"downloadsGapTimeSecond", "1"},
            {"jitterBuffer", "0"},
            {"baud_is_2m", "0"},
            {"successCount", "0"},
            {"totalCount", "0"},
            {"enableCOM", ""},
        };
        for (const auto& [key, value] : keys) {
            all[key] = value;
        }
        std::string text = "[MainConfig Setting]\n";
        for (const auto& [key, value] : all) {
            text += key + "=" + value + "\n";
        }
        writeFile(iniPath(), text);
    }

    std::string readConfig() const { return readFile(iniPath()); }

    // A small image file; returns its path.
    std::string writeImage(const std::string& name = "app.bin", std::size_t size = 4096) const {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        }
        writeFile(file(name), bytes);
        return file(name);
    }

    // A present port on USB (a UART adapter) that leads nowhere useful.
    void addStandInPort(int comNumber) const {
        const std::string name = file("ports/COM" + std::to_string(comNumber));
        writeFile(name + ".usb", "0403:6001\n");
        std::filesystem::create_symlink("/dev/null", name);
    }

private:
    TempDir dir_;
};

}  // namespace qv::test
