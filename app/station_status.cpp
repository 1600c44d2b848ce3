/*
 * Builds the status line from the figures: chips done, yield, first-pass percent and chips per
 * hour rounded to a whole number, then the most-failed row when the figures name one.
 */
#include "app/station_status.h"

#include "platform/format_text.h"
#include "text/ui_text.h"
#include "text/window_text.h"

#include <cmath>

namespace qv {

std::string stationStatusText(const StationFigures& figures, std::uint64_t nowTick) {
    const int perHour = static_cast<int>(std::lround(figures.chipsPerHour(nowTick)));
    std::string text = windowTextFormat(WindowText::FiguresLine, figures.chipsDone(), figures.yieldPercent(),
                                        figures.firstPassPercent(), perHour);
    if (const auto most = figures.mostFailedRow()) {
        // An empty port adds no text, not even the comma.
        const std::string port = most->port.empty() ? std::string() : ", " + most->port;
        text += windowTextFormat(WindowText::MostFailures, most->row, port.c_str(), most->failures);
    }
    return text;
}

}  // namespace qv
