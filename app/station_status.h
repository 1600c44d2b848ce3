#pragma once
// The station figures in words, in the chosen language: the line under the
// channel rows (and a headless station's minute line), and a row's last chip.
#include "log/station_figures.h"

#include <cstdint>
#include <string>

namespace qv {

// "Chips 40 · Yield 97.5% · 480/h (10 min) · Most failures: row 2, COM4 (1)"
std::string stationStatusText(const StationFigures& figures, std::uint64_t nowTick);

// "Last chip: 0123456789ab, Success, 2024-03-07 09:05:03"
std::string lastChipText(const StationFigures::RowChip& chip);

}  // namespace qv
