#pragma once
// The window's texts beyond the numbered UI text table: what the operator
// window shows that the table has no entry for (row labels, a stopped row,
// the last result beside a new attempt, failure reasons, notices, the About
// box), in Chinese and English. Log texts are never taken from here.
#include <string>

namespace qv {

enum class WindowText {
    RowLabel,          // format: the row's number from 1
    Stopped,           // a row cut by Stop or closing
    LastResult,        // format: the row's last result, beside the next attempt
    FailedAt,          // format: step, reason
    FailedReason,      // format: reason (no step known)
    RecentResults,     // the tooltip's heading
    SettingsUnsaved,   // format: the reason
    SettingUnread,     // format: the reason
    LogUnwritable,     // format: the reason
    LogStopped,        // format: the log's path, the system's reason
    ChosenFileFailed,  // format: the path
    AboutCaption,
    AboutText,
    AboutMenu,
    AboutOk,
    StationDirectory,
    // Why an attempt failed.
    ReasonCrc,
    ReasonLength,
    ReasonVerify,
    ReasonAddress,
    ReasonKey,
    ReasonFlashWrite,
    ReasonUnexpected,
    ReasonTimeout,
    ReasonSerialError,
    ReasonRefusedImage,
    ReasonOpenFailed,
    ReasonImage,
    ReasonRunLimit,
    ReasonStopped,
    ReasonUnknown,
    // Where in the conversation it failed.
    StepSync,
    StepIdentity,
    StepKeyBlock,
    StepParameters,
    StepData,
    StepVerify,
    StepExtraArea,
    StepFinalReport,
    StepOpen,
    // The station figures line.
    FiguresLine,   // format: chips, yield %, first-pass yield %, chips per hour
    MostFailures,  // format: row, ", port" or "", failures
    Count,
};

// The text in the language chosen at start-up.
std::string windowText(WindowText text);
// The text used as a printf format.
std::string windowTextFormat(WindowText text, ...);

// A row status that the engine and the port binding give in the design's
// fixed words ("打开失败", "数据上报超时", "通讯出错"), as the operator reads it
// in the chosen language; any other text as it is.
std::string operatorRowText(const std::string& text);

}  // namespace qv
