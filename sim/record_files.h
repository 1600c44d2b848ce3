#pragma once
// The files a chip writes for one download, so that what it received can be
// compared byte for byte: step2.bin, step3.bin, image.bin, extra<k>.head,
// extra<k>.bin and summary.txt in the download's own directory.
#include "sim/chip_sim.h"

#include <cstdint>
#include <fstream>
#include <string>

namespace qv::sim {

class RecordFiles {
public:
    // Creates the directory (and its parents). Throws std::runtime_error.
    explicit RecordFiles(std::string directory);

    const std::string& directory() const { return directory_; }
    void writeFile(const std::string& name, const std::uint8_t* data, std::size_t size);
    void appendImage(const std::uint8_t* data, std::size_t size);
    void beginArea(int number, const std::uint8_t* header, std::size_t size);
    void appendArea(const std::uint8_t* data, std::size_t size);
    void writeSummary(const DownloadRecord& record);

private:
    std::string directory_;
    std::ofstream image_;
    std::ofstream area_;
};

std::string summaryText(const DownloadRecord& record);

}  // namespace qv::sim
