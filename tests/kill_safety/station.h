#pragma once
// A station for the tool's process: its program directory, simulated chips
// on UART adapters that download once per start and then wait, and the
// settings of a fixed-image station (the batch starts by itself).
#include "sim/chip_sim.h"
#include "tool_process.h"

#include <memory>
#include <regex>
#include <string>

namespace qv::test {

// A success in the download log.
constexpr const char* kSuccessLine = "下载耗时:";

inline std::string stationConfig(const std::string& image, int successCount, int totalCount,
                                 const std::string& enableCom) {
    return "[MainConfig Setting]\n"
           "filePath=" + image + "\n"
           "batchSize=4\n"
           "timeOutMs=5000\n"
           "allowChooseFile=0\n"
           "signAppFileName=" + image + "\n"
           // One download per chip and start: the counters then hold still.
           "downloadsGapTimeSecond=600\n"
           "jitterBuffer=0\n"
           "baud_is_2m=0\n"
           "debug=0\n"
           "successCount=" + std::to_string(successCount) + "\n"
           "totalCount=" + std::to_string(totalCount) + "\n"
           "enableCOM=" + enableCom + "\n";
}

// The configuration text with both counters raised by `by`.
inline std::string countersRaised(const std::string& text, int by) {
    std::string raised = text;
    for (const char* key : {"successCount=", "totalCount="}) {
        const std::regex line(std::string("(^|\n)") + key + "(\\d+)\n");
        std::smatch found;
        if (!std::regex_search(raised, found, line)) return {};
        const int value = std::stoi(found[2].str()) + by;
        raised.replace(static_cast<std::size_t>(found.position(0)), static_cast<std::size_t>(found.length(0)),
                       found[1].str() + key + std::to_string(value) + "\n");
    }
    return raised;
}

class Station {
public:
    explicit Station(int chips, int successCount = 0, int totalCount = 0) : chipCount_(chips) {
        image_ = dir.file("app.bin");
        std::string bytes(6 * 1024 + 100, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 5);
        writeFile(image_, bytes);
        std::string ports;
        for (int i = 0; i < chips; ++i) ports += (i ? "|COM" : "COM") + std::to_string(3 + i);
        writeFile(dir.iniPath(), stationConfig(image_, successCount, totalCount, ports));

        sim::SimOptions options;
        options.programDir = dir.path();
        options.firstCom = 3;
        options.keepData = false;
        chips_ = std::make_unique<sim::ChipSim>(options);
        for (int i = 0; i < chips; ++i) {
            sim::ChipConfig chip;
            chip.usb = sim::UsbIdentity::UartAdapter;
            chip.afterDownload = sim::AfterDownload::AwaitSync;
            chips_->addChip(chip);
        }
        chips_->start();
    }

    int chipCount() const { return chipCount_; }
    const std::string& image() const { return image_; }
    // Until the running tool has counted a success on every chip.
    bool waitForEveryChip(std::chrono::milliseconds timeout) const {
        return waitUntil([&] { return countOf(dir.log(), kSuccessLine) >= chipCount_; }, timeout);
    }

    ToolDir dir;

private:
    int chipCount_;
    std::string image_;
    std::unique_ptr<sim::ChipSim> chips_;
};

}  // namespace qv::test
