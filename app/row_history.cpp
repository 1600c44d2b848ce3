/*
 * Turns each download record into one timestamped line per channel row and keeps the newest few
 * per row for that row's tooltip. add builds a line from the record's end time, chip serial and
 * resultText. resultText maps the failure code and the step word to window text. toolTip joins a
 * row's lines under a heading. Records count rows from 1 and the map keys count from 0, so add
 * subtracts one.
 */
#include "app/row_history.h"

#include "platform/format_text.h"
#include "text/ui_text.h"
#include "text/window_text.h"

#include <ctime>
#include <utility>

namespace qv {

namespace {

// None and Unknown leave the switch and get the unknown reason.
WindowText reasonOf(FailureCode code) {
    switch (code) {
        case FailureCode::Crc: return WindowText::ReasonCrc;
        case FailureCode::Length: return WindowText::ReasonLength;
        case FailureCode::Verify: return WindowText::ReasonVerify;
        case FailureCode::Address: return WindowText::ReasonAddress;
        case FailureCode::Key: return WindowText::ReasonKey;
        case FailureCode::FlashWrite: return WindowText::ReasonFlashWrite;
        case FailureCode::Unexpected: return WindowText::ReasonUnexpected;
        case FailureCode::Timeout: return WindowText::ReasonTimeout;
        case FailureCode::SerialError: return WindowText::ReasonSerialError;
        case FailureCode::RefusedImage: return WindowText::ReasonRefusedImage;
        case FailureCode::OpenFailed: return WindowText::ReasonOpenFailed;
        case FailureCode::Image: return WindowText::ReasonImage;
        case FailureCode::RunLimit: return WindowText::ReasonRunLimit;
        case FailureCode::Stopped: return WindowText::ReasonStopped;
        case FailureCode::None:
        case FailureCode::Unknown: break;
    }
    return WindowText::ReasonUnknown;
}

// The step words of the records.
const std::pair<const char*, WindowText> kSteps[] = {
    {"sync", WindowText::StepSync},
    {"identity", WindowText::StepIdentity},
    {"key_block", WindowText::StepKeyBlock},
    {"parameters", WindowText::StepParameters},
    {"data", WindowText::StepData},
    {"verify", WindowText::StepVerify},
    {"extra_area", WindowText::StepExtraArea},
    {"final_report", WindowText::StepFinalReport},
    {"open", WindowText::StepOpen},
};

// Milliseconds are cut to whole seconds and shown as local HH:MM:SS, so 1999 ms and 1000 ms give
// the same time. The 16-byte buffer holds the eight characters and the terminator.
std::string localTime(std::int64_t unixMs) {
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char when[16];
    std::strftime(when, sizeof when, "%H:%M:%S", &local);
    return when;
}

}  // namespace

std::string resultText(const DownloadRecord& record) {
    if (record.result == DownloadResult::Success) {
        return uiText(kTextSuccess);
    }
    if (record.result == DownloadResult::Stopped) {
        return windowText(WindowText::Stopped);
    }
    const std::string reason = windowText(reasonOf(record.failureCode));
    // The step is named only when its record word is in kSteps. An unrecognised word, like a
    // missing step, gives the reason alone.
    if (record.failedStep) {
        for (const auto& [word, step] : kSteps) {
            if (*record.failedStep == word) {
                return windowTextFormat(WindowText::FailedAt, windowText(step).c_str(), reason.c_str());
            }
        }
    }
    return windowTextFormat(WindowText::FailedReason, reason.c_str());
}

void RowHistory::add(const DownloadRecord& record) {
    // Record row 1 becomes key 0, matching toolTip's rows from 0. operator[] creates the deque on
    // a row's first result.
    std::deque<std::string>& lines = lines_[record.row - 1];
    lines.push_front(formatText("%s  %s  %s", localTime(record.endedUnixMs).c_str(), record.csn.value_or("-").c_str(),
                                resultText(record).c_str()));
    // The newest line goes to the front, so with a length of 5 the sixth result drops the oldest
    // line from the back.
    if (lines.size() > kRowHistoryLength) {
        lines.pop_back();
    }
}

std::string RowHistory::toolTip(int row) const {
    // A row that has never had a result has no entry, so it gets no tooltip.
    const auto found = lines_.find(row);
    if (found == lines_.end()) {
        return {};
    }
    std::string text = windowText(WindowText::RecentResults);
    for (const std::string& line : found->second) {
        text += "\n" + line;
    }
    return text;
}

}  // namespace qv
