#include "app/station_status.h"

#include "platform/format_text.h"
#include "text/ui_text.h"

#include <cmath>
#include <ctime>

namespace qv {

std::string stationStatusText(const StationFigures& figures, std::uint64_t nowTick) {
    const int perHour = static_cast<int>(std::lround(figures.chipsPerHour(nowTick)));
    std::string text =
        useChinese ? formatText("芯片 %d · 良率 %.1f%% · %d/小时(近10分钟)", figures.chipsDone(),
                                figures.yieldPercent(), perHour)
                   : formatText("Chips %d · Yield %.1f%% · %d/h (last 10 min)", figures.chipsDone(),
                                figures.yieldPercent(), perHour);
    if (const auto most = figures.mostFailedRow()) {
        const std::string port = most->port.empty() ? std::string() : ", " + most->port;
        text += useChinese ? formatText(" · 失败最多: 第%d行%s (%d次)", most->row, port.c_str(), most->failures)
                           : formatText(" · Most failures: row %d%s (%d)", most->row, port.c_str(), most->failures);
    }
    return text;
}

std::string lastChipText(const StationFigures::RowChip& chip) {
    const std::time_t seconds = static_cast<std::time_t>(chip.endedUnixMs / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    const std::string result = uiText(chip.result == DownloadResult::Success ? kTextSuccess : kTextFailed);
    return formatText(useChinese ? "上一个芯片: %s, %s, %s" : "Last chip: %s, %s, %s", chip.csn.c_str(),
                      result.c_str(), when);
}

}  // namespace qv
