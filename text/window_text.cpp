/*
 * Holds the window's own texts in both languages, indexed by WindowText, and returns the one for
 * the chosen language, either plain or as a printf format filled with the caller's arguments. A
 * compile-time check ties each table slot to its enum value, so lookup can index directly.
 * operatorRowText turns three fixed Chinese row texts into the English "Failed: …" form and passes
 * any other text through.
 */
#include "text/window_text.h"

#include "platform/format_text.h"
#include "text/ui_text.h"

#include <array>
#include <cstdarg>

namespace qv {

namespace {

// id serves only inOrder's check that each entry sits at its own index.
struct Entry {
    WindowText id;
    const char* chinese;
    const char* english;
};

// In the order of WindowText, checked at compile time.
constexpr std::array<Entry, static_cast<std::size_t>(WindowText::Count)> kTexts = {{
    // Socket numbers, never to be read as port names.
    {WindowText::RowLabel, "#%d", "#%d"},
    {WindowText::Stopped, "已停止", "Stopped"},
    {WindowText::LastResult, "上次: %s", "Last: %s"},
    {WindowText::FailedAt, "失败(%s): %s", "Failed at %s: %s"},
    {WindowText::FailedReason, "失败: %s", "Failed: %s"},
    {WindowText::RecentResults, "最近结果:", "Recent results:"},
    {WindowText::SettingsUnsaved, "警告: 设置未能保存: %s", "Warning: the settings were not saved: %s"},
    {WindowText::SettingUnread, "设置无法读取, 文件中的值保持不变: %s",
     "A setting cannot be read; the file keeps its value: %s"},
    {WindowText::LogUnwritable, "警告: 下载日志无法写入: %s", "Warning: the download log cannot be written: %s"},
    {WindowText::LogStopped, "警告: 下载日志 %s 已停止写入: %s", "Warning: the download log %s stopped: %s"},
    {WindowText::ChosenFileFailed, "选择的文件%s异常导致失败", "The chosen file %s cannot be used"},
    {WindowText::AboutCaption, "关于 quorvel_batch_download_tool", "About quorvel_batch_download_tool"},
    {WindowText::AboutText, "quorvel_batch_download_tool，1.0 版", "quorvel_batch_download_tool, version 1.0"},
    {WindowText::AboutMenu, "关于 quorvel_batch_download_tool(&A)...", "&About quorvel_batch_download_tool..."},
    {WindowText::AboutOk, "确定", "OK"},
    {WindowText::StationDirectory, "工位目录：", "Station directory: "},
    {WindowText::ReasonCrc, "校验值错误", "wrong check value"},
    {WindowText::ReasonLength, "长度错误", "length error"},
    {WindowText::ReasonVerify, "芯片校验失败", "verification failed"},
    {WindowText::ReasonAddress, "起始地址错误", "start address refused"},
    {WindowText::ReasonKey, "公钥写入失败", "key not written"},
    {WindowText::ReasonFlashWrite, "擦除或写入错误", "erase or write failed"},
    {WindowText::ReasonUnexpected, "非预期的应答", "unexpected reply"},
    {WindowText::ReasonTimeout, "数据上报超时", "no reply in time"},
    {WindowText::ReasonSerialError, "通讯出错", "port failed or gone"},
    {WindowText::ReasonRefusedImage, "芯片不接受该镜像", "image refused by the chip"},
    {WindowText::ReasonOpenFailed, "打开失败", "port did not open"},
    {WindowText::ReasonImage, "镜像文件无法读取", "image cannot be read"},
    {WindowText::ReasonRunLimit, "运行时间已到", "run time limit reached"},
    {WindowText::ReasonStopped, "已停止", "stopped"},
    {WindowText::ReasonUnknown, "未知错误", "unknown error"},
    {WindowText::StepSync, "同步", "sync"},
    {WindowText::StepIdentity, "识别", "identity"},
    {WindowText::StepKeyBlock, "密钥块", "key block"},
    {WindowText::StepParameters, "参数块", "parameters"},
    {WindowText::StepData, "数据", "data"},
    {WindowText::StepVerify, "校验", "verify"},
    {WindowText::StepExtraArea, "附加区", "extra area"},
    {WindowText::StepFinalReport, "最终报告", "final report"},
    {WindowText::StepOpen, "打开串口", "opening the port"},
    {WindowText::FiguresLine, "芯片 %d · 良率 %.1f%% · 一次通过率 %.1f%% · %d/小时(近10分钟)",
     "Chips %d · Yield %.1f%% · First pass %.1f%% · %d/h (last 10 min)"},
    {WindowText::MostFailures, " · 失败最多: 第%d行%s (%d次)", " · Most failures: row %d%s (%d)"},
}};

// Each entry's id must equal its position. A swapped entry fails, and so does a forgotten one,
// because the value-initialised slot it leaves holds id 0 at a later index.
constexpr bool inOrder() {
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        if (static_cast<std::size_t>(kTexts[i].id) != i) return false;
    }
    return true;
}
static_assert(inOrder(), "window texts out of order");

const char* textOf(WindowText text) {
    const auto index = static_cast<std::size_t>(text);
    // An id at or past the table's end, such as Count itself, gives "" instead of reading past the
    // array.
    if (index >= kTexts.size()) return "";
    return useChinese ? kTexts[index].chinese : kTexts[index].english;
}

}  // namespace

std::string windowText(WindowText text) { return textOf(text); }

std::string windowTextFormat(WindowText text, ...) {
    va_list args;
    va_start(args, text);
    // The arguments must fit the chosen entry's format. FiguresLine takes int, double, double,
    // int; MostFailures takes an int, a C string placed right after the row number (", COM4" in
    // the station test), and an int.
    std::string result = formatTextV(textOf(text), args);
    va_end(args);
    return result;
}

std::string operatorRowText(const std::string& text) {
    // In Chinese the design texts are already in the window's language.
    if (useChinese) {
        return text;
    }
    // Only exact texts match, so any added detail leaves a text untranslated. For example, "通讯出错"
    // becomes "Failed: port failed or gone".
    static const struct {
        const char* design;
        WindowText reason;
    } kFixed[] = {
        {"打开失败", WindowText::ReasonOpenFailed},
        {"数据上报超时", WindowText::ReasonTimeout},
        {"通讯出错", WindowText::ReasonSerialError},
    };
    for (const auto& fixed : kFixed) {
        if (text == fixed.design) {
            // The temporary string from windowText lives until the end of the full expression, so
            // its c_str stays valid through the formatting.
            return windowTextFormat(WindowText::FailedReason, windowText(fixed.reason).c_str());
        }
    }
    return text;
}

}  // namespace qv
