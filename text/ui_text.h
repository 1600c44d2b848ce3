#pragma once
// The operator texts, numbered 0 to 42, in Chinese and English.
#include <string>

namespace qv {

constexpr int kUiTextCount = 43;

// The entries the code names, by their number in the table.
enum : int {
    kTextTitle = 0,
    kTextFile = 1,
    kTextStart = 2,
    kTextStop = 3,
    kTextErase = 4,
    kTextClear = 6,
    kTextSuccessCount = 7,
    kTextTotalCount = 8,
    kTextRowLabel = 9,  // format: the row's number
    kTextReady = 10,
    kTextDownloading = 11,
    kTextSuccess = 12,
    kTextFailed = 13,
    kTextFileNotFound = 15,
    kTextPathEmpty = 16,
    kTextNoPortFound = 17,
    kTextUsbPortFound = 18,  // format: the COM number
    kTextPortNotFound = 19,
    kTextPortConflict = 20,
    kTextNoDeviceChosen = 21,
    kTextMixedKinds = 22,
    kTextRefusedChipLog = 23,  // format: the chip's serial number
    kTextAlreadyDownloaded = 24,
    // What a status code from the chip means (1, 2, 3, 6, any other).
    kTextDeviceCrc = 35,
    kTextLength = 36,
    kTextVerification = 37,
    kTextStartAddress = 38,
    kTextUnknown = 39,
    kTextOpenedStartHandshake = 40,  // format: the COM number
    kTextOpenFailed = 41,            // format: the COM number
    kTextPortStillThere = 42,        // format: the COM number
};

// Chosen once at start-up, read only afterwards.
extern bool useChinese;

// Chinese when the first non-empty of LC_ALL, LC_MESSAGES, LANG starts with "zh".
bool chooseChineseFromLocale();

// A copy of text `index` in the chosen language; empty when out of range.
std::string uiText(int index);
// Text `index` used as a printf format; empty when out of range.
std::string uiTextFormat(int index, ...);

}  // namespace qv
