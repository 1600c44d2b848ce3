#pragma once
// The last few results of each channel row, from the records of its
// attempts, for the row's tooltip: when, which chip, how it ended and why.
#include "log/download_record.h"

#include <deque>
#include <map>
#include <string>

namespace qv {

constexpr std::size_t kRowHistoryLength = 5;

class RowHistory {
public:
    // Keeps the record's result for its row (record.row, from 1).
    void add(const DownloadRecord& record);
    // The tooltip of row `row` (from 0): a heading, then one line per result,
    // the newest first; empty before the first.
    std::string toolTip(int row) const;

private:
    std::map<int, std::deque<std::string>> lines_;
};

// How an attempt ended, as the window shows it in the chosen language:
// "Success", "Failed at data: verification failed", "Stopped".
std::string resultText(const DownloadRecord& record);

}  // namespace qv
