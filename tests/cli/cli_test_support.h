#pragma once
// A program directory of its own for a test, with the download log open in it.
#include "log/download_log.h"
#include "platform/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {

class TempProgramDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        setProgramDirectory(dir_);
        log_.openDownloadLog(dir_);
    }

    std::string readLog() const { return test::readFile(dir_ + "log/download.log"); }

    test::TempDir scratch_;
    const std::string dir_ = scratch_.path();
    DownloadLog log_;
};

}  // namespace qv
