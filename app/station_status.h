#pragma once
// The station figures in words, in the chosen language: the line under the
// channel rows (and a headless station's minute line).
#include "log/station_figures.h"

#include <cstdint>
#include <string>

namespace qv {

// "Chips 40 · Yield 97.5% · First pass 92.5% · 480/h (last 10 min) · Most failures: row 2, COM4 (1)"
std::string stationStatusText(const StationFigures& figures, std::uint64_t nowTick);

}  // namespace qv
