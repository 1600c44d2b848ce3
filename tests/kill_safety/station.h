#pragma once
// A station for the tool's process: its program directory, simulated chips
// on UART adapters that download once per start and then wait, and the
// settings of a fixed-image station (the batch starts by itself).
#include "sim/chip_sim.h"
#include "tool_process.h"

#include <memory>
#include <string>

namespace qv::test {

// A success in the download log.
constexpr const char* kSuccessLine = "下载耗时:";

inline std::string stationConfig(const std::string& image, int successCount, int totalCount,
                                 const std::string& enableCom) {
    return "[MainConfig Setting]\n"
           "filePath=" +
           image +
           "\n"
           "batchSize=4\n"
           "timeOutMs=5000\n"
           "allowChooseFile=0\n"
           "signAppFileName=" +
           image +
           "\n"
           // One download per chip and start: the counters then hold still.
           "downloadsGapTimeSecond=600\n"
           "jitterBuffer=0\n"
           "baud_is_2m=0\n"
           "debug=0\n"
           "successCount=" +
           std::to_string(successCount) +
           "\n"
           "totalCount=" +
           std::to_string(totalCount) +
           "\n"
           "enableCOM=" +
           enableCom + "\n";
}

// The value of a counter in a configuration text; -1 without one.
inline long counterIn(const std::string& text, const std::string& key) {
    const std::string line = "\n" + key + "=";
    const auto at = ("\n" + text).find(line);
    if (at == std::string::npos) return -1;
    const std::string value = text.substr(at + line.size() - 1, text.find('\n', at) - (at + line.size() - 1));
    return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos ? std::stol(value) : -1;
}

// The text with both counters' values blanked out.
inline std::string withoutCounters(std::string text) {
    for (const std::string key : {"successCount=", "totalCount="}) {
        const auto at = ("\n" + text).find("\n" + key);
        if (at == std::string::npos) continue;
        const auto valueAt = at + key.size();
        text.replace(valueAt, text.find('\n', valueAt) - valueAt, "#");
    }
    return text;
}

// What a run that counted its successes and attempts may have left: the
// file from before it, or that file with its counters raised together, the
// successes by `successes` and the attempts by at least that and at most
// `identities` (a chip that identified itself may fail before it counts).
inline bool keptOrSavedTogether(const std::string& before, const std::string& saved, int successes, int identities) {
    if (saved == before) return true;
    if (withoutCounters(saved) != withoutCounters(before)) return false;
    const long successGain = counterIn(saved, "successCount") - counterIn(before, "successCount");
    const long attemptGain = counterIn(saved, "totalCount") - counterIn(before, "totalCount");
    return successGain == successes && attemptGain >= successes && attemptGain <= identities;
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
    int successes() const { return countOf(dir.log(), kSuccessLine); }
    // Chips that identified themselves to the running tool.
    int identities() const { return countOf(dir.log(), "] step1...\n"); }
    const std::string& image() const { return image_; }
    // Until the running tool has counted a success on every chip.
    bool waitForEveryChip(std::chrono::milliseconds timeout) const {
        return waitUntil([&] { return successes() >= chipCount_; }, timeout);
    }
    // Until every chip has succeeded, or a command-line run has ended.
    bool waitForEveryChipOrTheEnd(std::chrono::milliseconds timeout) const {
        return waitUntil(
            [&] { return successes() >= chipCount_ || dir.log().find("download end!}") != std::string::npos; },
            timeout);
    }

    ToolDir dir;

private:
    int chipCount_;
    std::string image_;
    std::unique_ptr<sim::ChipSim> chips_;
};

}  // namespace qv::test
