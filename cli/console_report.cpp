/*
 * Keeps one Channel per row and moves it from Waiting through Downloading to Succeeded or Failed
 * as downloadStarted, progress, status and channelEnded arrive. Those phases become result lines,
 * a summary, a yield line and the exit status. beginRun must come first: it rebuilds the channel
 * list, and events for rows outside it are dropped. On a terminal a block of live lines stays at
 * the bottom: each printed line erases it, writes itself and redraws it, and redrawIfDue limits
 * other redraws. JSON output and station mode both switch live drawing off and move or drop the
 * lines meant for people.
 */
#include "cli/console_report.h"

#include "cli/command_line.h"

#include <algorithm>

namespace qv {
namespace {

constexpr std::uint64_t kRedrawIntervalMs = 100;
// Cells in the progress bar: 50 of 200 fills 24 * 50 / 200 = 6 of them.
constexpr int kBarWidth = 24;

// Never cuts: a text as wide as `width` or wider comes back unchanged, with no space after it.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// `text` on one line: each run of line ends becomes one space, and none is
// left at either end.
std::string oneLine(const std::string& text) {
    std::string line;
    bool broken = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            broken = true;
            continue;
        }
        // A space is added only when a character follows, so "\nab\r\ncd\n" gives "ab cd".
        if (broken && !line.empty()) line += ' ';
        broken = false;
        line += c;
    }
    return line;
}

// The columns a code point takes on a terminal: two for the wide East Asian
// ranges (the Chinese status texts), one otherwise.
int columnsOf(char32_t c) {
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6);
    return wide ? 2 : 1;
}

// `text` (UTF-8) cut to at most `columns` terminal columns, never inside a
// character.
std::string fitted(const std::string& text, int columns) {
    int used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) is
        // taken as a one-byte character.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The mask keeps the lead byte's payload bits. For example, E4 B8 AD gives 0x04, then
        // 0x138, then 0x4E2D, which lies in a wide range and counts two columns.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        // The bound stops at a sequence cut short by the end of the text.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        used += columnsOf(c);
        // The character that would overflow is left out: "ab" followed by two wide characters,
        // fitted to 5 columns, reaches 6 on the last one and keeps only the first.
        if (used > columns) break;
        i += length;
    }
    // `i` can pass the end when the last sequence was cut short, hence the min.
    return text.substr(0, std::min(i, text.size()));
}

}  // namespace

ConsoleReport::ConsoleReport(std::FILE* out, std::FILE* err, bool live) : out_(out), err_(err), live_(live) {}

void ConsoleReport::stationDirectory(const std::string& description) {
    // With JSON output standard output holds records only, so this notice goes to `err`.
    std::FILE* to = json_ ? err_ : out_;
    std::fprintf(to, "station directory: %s\n", description.c_str());
    std::fflush(to);
}

void ConsoleReport::beginRun(const std::vector<std::string>& portNames, const std::string& imagePath,
                             std::uint32_t runLimitMs, std::uint64_t nowMs) {
    channels_.clear();
    // Every channel starts Waiting with no progress, so counts() sees it as not started until an
    // event moves it.
    for (const std::string& name : portNames) channels_.push_back(Channel{name, {}, Phase::Waiting, 0, 0, 0});
    runStartMs_ = nowMs;
    // With JSON the channels are still built, since counts and the exit status rest on them.
    if (json_) return;
    if (runLimitMs == 0) {
        std::fprintf(out_, "station start: %zu channel(s), image %s, no time limit\n", channels_.size(),
                     imagePath.c_str());
    } else {
        std::fprintf(out_, "download start: %zu channel(s), image %s, time limit %u s\n", channels_.size(),
                     imagePath.c_str(), static_cast<unsigned>(runLimitMs / 1000));
    }
    dirty_ = true;
    // Draws the Waiting lines at once instead of waiting for redrawIfDue.
    drawLive(nowMs);
    std::fflush(out_);
}

ConsoleReport::Channel* ConsoleReport::channel(int row) {
    // A null here makes every caller ignore the event.
    if (row < 0 || static_cast<std::size_t>(row) >= channels_.size()) return nullptr;
    return &channels_[static_cast<std::size_t>(row)];
}

void ConsoleReport::downloadStarted(int row, const std::string& portName, std::uint64_t nowMs) {
    Channel* c = channel(row);
    // An ended channel stays ended; a late start does not reopen it.
    if (!c || c->phase == Phase::Succeeded || c->phase == Phase::Failed) return;
    // An empty name keeps the port given at beginRun.
    if (!portName.empty()) c->port = portName;
    c->phase = Phase::Downloading;
    c->startMs = nowMs;
    dirty_ = true;
}

void ConsoleReport::progress(int row, int position, int maximum) {
    Channel* c = channel(row);
    // Repeating the same values leaves dirty_ unset, so they cause no redraw.
    if (!c || (c->position == position && c->maximum == maximum)) return;
    c->maximum = maximum;
    // A negative maximum counts as 0, and 250 of 200 is stored as 200, so the bar never overfills.
    c->position = std::clamp(position, 0, std::max(maximum, 0));
    dirty_ = true;
}

void ConsoleReport::status(int row, const std::string& text) {
    if (Channel* c = channel(row)) {
        c->status = oneLine(text);
        dirty_ = true;
    }
}

std::string ConsoleReport::seconds(std::uint64_t fromMs, std::uint64_t toMs) const {
    // A clock that went backwards gives 0 instead of wrapping.
    const std::uint64_t ms = toMs > fromMs ? toMs - fromMs : 0;
    char text[32];
    // Tenths are cut, not rounded: 12 399 ms prints "12.3 s".
    std::snprintf(text, sizeof text, "%llu.%01llu s", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000 / 100));
    return text;
}

void ConsoleReport::channelEnded(int row, const std::string& portName, const std::string& csn, bool ok,
                                 const std::string& detail, std::uint64_t nowMs) {
    Channel* c = channel(row);
    // Only the first end counts, so each channel is counted once.
    if (!c || c->phase == Phase::Succeeded || c->phase == Phase::Failed) return;
    if (!portName.empty()) c->port = portName;
    // A channel that never began downloading is timed from the start of the run.
    const std::uint64_t from = c->phase == Phase::Downloading ? c->startMs : runStartMs_;
    // A failure while still Waiting (a port that did not open) saw no chip, so the yield leaves it
    // out.
    c->hadChip = ok || c->phase == Phase::Downloading;
    c->phase = ok ? Phase::Succeeded : Phase::Failed;
    // Failures before batchRunning are counted so that runEnded can tell a run none of whose ports
    // opened.
    if (!ok && !running_) ++failedWhileStarting_;
    // The records say it: as JSON, or as a station's chip lines.
    if (json_ || station_) return;
    std::string line = padded(c->port.empty() ? "-" : c->port, 7) + "CSN " + padded(csn.empty() ? "-" : csn, 18);
    line += ok ? "success" : "failed: " + oneLine(detail);
    line += "  (" + seconds(from, nowMs) + ")\n";
    // printLine puts the line above the live block and redraws the block under it.
    printLine(line, nowMs);
}

void ConsoleReport::runEnded(RunEnd end, const std::string& reason, bool showUsage, std::uint64_t nowMs) {
    if (ended_) return;
    ended_ = true;
    eraseLive();
    // Nothing may be redrawn under the final text.
    live_ = false;

    if (end == RunEnd::StartFailed) {
        // Anything buffered for `out` appears before the error when both streams share a terminal.
        std::fflush(out_);
        std::fprintf(err_, "cannot start: %s\n", oneLine(reason).c_str());
        if (showUsage) std::fputs(usageText().c_str(), err_);
    }
    if (station_) {
        // With JSON output, standard output holds records only.
        std::FILE* to = json_ ? err_ : out_;
        if (end == RunEnd::TimedOut) std::fprintf(to, "the run's time limit ended it\n");
        if (end == RunEnd::Interrupted) std::fprintf(to, "the station was stopped\n");
        std::fflush(to);
        // Chips failing is the station's daily work, not a failure of the run.
        const bool ended = end == RunEnd::Interrupted || end == RunEnd::TimedOut;
        const Counts n = counts();
        // For example, three failures all counted while the batch was starting give exit status 2;
        // if one of them came later, status 1.
        const bool noPortOpened = n.failed > 0 && n.failed == failedWhileStarting_;
        exitStatus_ =
            ended ? kExitSuccess : (end == RunEnd::AllChannelsEnded && !noPortOpened ? kExitFailure : kExitCannotStart);
        if (end == RunEnd::AllChannelsEnded && noPortOpened) {
            std::fprintf(err_, "cannot start: no port of the run could be opened\n");
        }
        return;
    }
    // Channels still downloading were cut short; those waiting never saw a chip.
    for (Channel& c : channels_) {
        const std::string port = padded(c.port.empty() ? "-" : c.port, 7);
        // A download cut off counts as a failed chip in the summary and the yield.
        if (c.phase == Phase::Downloading) {
            c.phase = Phase::Failed;
            c.hadChip = true;
            if (json_) continue;
            std::fprintf(out_, "%sfailed: %s  (%s)\n", port.c_str(),
                         end == RunEnd::TimedOut ? "stopped by the time limit" : "interrupted",
                         seconds(c.startMs, nowMs).c_str());
        } else if (c.phase == Phase::Waiting && end != RunEnd::StartFailed && !json_) {
            std::fprintf(out_, "%snot started: %s\n", port.c_str(),
                         c.port.empty() ? "no port for this channel" : "no chip answered");
        }
    }
    const Counts n = counts();
    if (!json_) {
        if (end == RunEnd::TimedOut) std::fprintf(out_, "the run's time limit ended it\n");
        if (end == RunEnd::Interrupted) std::fprintf(out_, "the run was interrupted\n");
        if (!channels_.empty()) {
            std::fprintf(out_, "summary: %d succeeded, %d failed, %d not started\n", n.succeeded, n.failed,
                         n.notStarted);
            printYield(nowMs);
        }
    }
    std::fflush(out_);

    // Not one channel got as far as talking to a chip: every port failed to
    // open (or had none). That is a run that could not start.
    const bool noChannelStarted = n.succeeded == 0 && n.failed > 0 && n.failed == failedWhileStarting_;
    if (end == RunEnd::AllChannelsEnded && noChannelStarted) {
        std::fprintf(err_, "cannot start: no port of the run could be opened\n");
    }
    // Exit 0 needs every channel to have succeeded. Four channels with 3 succeeded and 1 not
    // started exit 1.
    if (end == RunEnd::StartFailed || (end == RunEnd::AllChannelsEnded && noChannelStarted)) {
        exitStatus_ = kExitCannotStart;
    } else if (end == RunEnd::AllChannelsEnded && n.failed == 0 && n.notStarted == 0 && n.succeeded > 0) {
        exitStatus_ = kExitSuccess;
    } else {
        exitStatus_ = kExitFailure;
    }
}

// A channel still Downloading is counted nowhere.
ConsoleReport::Counts ConsoleReport::counts() const {
    Counts n;
    for (const Channel& c : channels_) {
        if (c.phase == Phase::Succeeded)
            ++n.succeeded;
        else if (c.phase == Phase::Failed)
            ++n.failed;
        else if (c.phase == Phase::Waiting)
            ++n.notStarted;
    }
    return n;
}

std::string ConsoleReport::liveLine(const Channel& c) const {
    std::string line = padded(c.port.empty() ? "-" : c.port, 7);
    if (c.phase == Phase::Waiting) return line + "waiting for a chip";
    const long long maximum = c.maximum, position = c.position;
    // Long long keeps position * 100 from overflowing: 50 of 200 gives 25%.
    const int percent = maximum > 0 ? static_cast<int>(position * 100 / maximum) : 0;
    const int filled = maximum > 0 ? static_cast<int>(position * kBarWidth / maximum) : 0;
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3d%%  ", percent);
    line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + tail + c.status;
    return line;
}

void ConsoleReport::eraseLive() {
    // ESC[nF moves the cursor up n lines to the start of a line and ESC[J clears from there down.
    // This works because each drawn line ends with a newline and is cut to fit.
    if (drawnLines_ > 0) std::fprintf(out_, "\x1b[%dF\x1b[J", drawnLines_);
    drawnLines_ = 0;
}

void ConsoleReport::drawLive(std::uint64_t nowMs) {
    if (!live_) return;
    eraseLive();
    for (const Channel& c : channels_) {
        // Ended channels already have a printed line of their own.
        if (c.phase != Phase::Waiting && c.phase != Phase::Downloading) continue;
        const std::string line = liveLine(c);
        // Cut to one column less than the width, so no line reaches the last column and wraps; a
        // width of 0 or 1 cuts nothing.
        std::fprintf(out_, "%s\n", (columns_ > 1 ? fitted(line, columns_ - 1) : line).c_str());
        ++drawnLines_;
    }
    lastDrawMs_ = nowMs;
    dirty_ = false;
}

void ConsoleReport::printLine(const std::string& text, std::uint64_t nowMs) {
    eraseLive();
    std::fputs(text.c_str(), out_);
    dirty_ = true;
    drawLive(nowMs);
    std::fflush(out_);
}

void ConsoleReport::printYield(std::uint64_t nowMs) {
    int chips = 0, succeeded = 0;
    for (const Channel& c : channels_) {
        chips += c.hadChip ? 1 : 0;
        // Counts only channels where a chip identified itself: 9 successes of 10 give 90.0%.
        succeeded += c.hadChip && c.phase == Phase::Succeeded ? 1 : 0;
    }
    if (chips == 0) {
        std::fprintf(out_, "yield: no chip was downloaded\n");
        return;
    }
    // Per hour of the run so far, counted to the last millisecond.
    const std::uint64_t ranMs = std::max<std::uint64_t>(nowMs > runStartMs_ ? nowMs - runStartMs_ : 0, 1);
    std::fprintf(out_, "yield: %.1f%% (%d of %d chips), %.0f chips per hour\n", 100.0 * succeeded / chips, succeeded,
                 chips, chips * 3'600'000.0 / static_cast<double>(ranMs));
}

void ConsoleReport::setJsonOutput(bool json) {
    json_ = json;
    // Setting it back to false does not turn live drawing on again.
    if (json) live_ = false;
}

void ConsoleReport::setStation(bool station) {
    station_ = station;
    if (station) live_ = false;
}

void ConsoleReport::recordWritten(const DownloadRecord& record, const std::string& line) {
    if (json_) {
        // `line` already ends with '\n'.
        std::fputs(line.c_str(), out_);
    } else if (station_) {
        std::string text = padded(record.port.value_or("-"), 7) + "CSN " + padded(record.csn.value_or("-"), 18);
        text += resultWord(record.result);
        if (record.result != DownloadResult::Success) text += ": " + record.message;
        // A negative duration is shown as 0.0 s.
        text += "  (" + seconds(0, static_cast<std::uint64_t>(std::max<std::int64_t>(record.durationMs, 0))) + ")\n";
        std::fputs(text.c_str(), out_);
    } else {
        return;
    }
    std::fflush(out_);
}

void ConsoleReport::figuresLine(const std::string& text) {
    std::FILE* to = json_ ? err_ : out_;
    std::fprintf(to, "station: %s\n", text.c_str());
    std::fflush(to);
}

void ConsoleReport::redrawIfDue(std::uint64_t nowMs) {
    // Redraws at most once per kRedrawIntervalMs, and only when something changed.
    if (!live_ || !dirty_ || nowMs - lastDrawMs_ < kRedrawIntervalMs) return;
    drawLive(nowMs);
    std::fflush(out_);
}

}  // namespace qv
