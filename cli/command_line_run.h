#pragma once
// An unattended run: the operator window's core driven from the command line,
// without a display. It checks the options, takes the image and the channels
// from them, starts the run limit timer and the batch, and, once the window
// has closed, reports the outcome and gives the exit status.
#include "app/operator_window.h"
#include "cli/command_line.h"
#include "cli/console_report.h"
#include "engine/timer_ids.h"
#include "cli/console_view.h"
#include "platform/message_loop.h"
#include "platform/service_notify.h"
#include "platform/window_messages.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Posted to the window thread to end the run early (a signal arrived).
constexpr unsigned kInterruptRunMessage = WM_INTERRUPT;
// A headless station prints its figures every minute.
constexpr std::uint32_t kStationLinePeriodMs = 60'000;

class CommandLineRun {
public:
    struct Output {
        std::FILE* out = stdout;
        std::FILE* err = stderr;
        bool live = false;  // progress lines: only when `out` is a terminal
    };

    // Takes over the loop's handlers (the window core's, wrapped).
    CommandLineRun(MessageLoop& loop, Output output);
    CommandLineRun(const CommandLineRun&) = delete;
    CommandLineRun& operator=(const CommandLineRun&) = delete;

    // The window initialisation of a command-line run, with the program
    // directory from programDirectory(); arguments[0] is the program. Ends
    // with the batch started, or with the window closed when it could not
    // start (the reason is in the download log).
    void start(const std::vector<std::string>& arguments);

    // Whether the window has closed; the loop has been asked to quit then.
    bool ended() const { return view_.closed(); }

    // Window thread: ends the run now, as closing the window would.
    void interrupt();

    // After the window has closed (or the loop stopped): prints the lines of
    // channels cut short and the summary, and returns the exit status.
    int finish();

    // The width of the terminal the live lines are drawn on.
    void setColumns(int columns) { report_.setColumns(columns); }

    OperatorWindow& window() { return window_; }
    const CommandLineOptions& options() const { return options_; }

private:
    bool startBatch();

    MessageLoop& loop_;
    ServiceNotifier notifier_;
    ConsoleReport report_;
    ConsoleView view_;
    OperatorWindow window_;
    CommandLineOptions options_;

    std::optional<std::uint64_t> runLimitAtMs_;
    bool timedOut_ = false;
    bool interrupted_ = false;
    bool startFailed_ = false;
    bool usageFailure_ = false;
    std::string failure_;
};

// The whole unattended run of the program: a run on the real clock, with the
// results on standard output (live progress when it is a terminal), ended
// early and cleanly by SIGINT, SIGTERM or SIGHUP. Returns the exit status.
int runCommandLine(const std::vector<std::string>& arguments);

// Runs `loop` until it quits, its thread reading the serial ports itself
// while it has nothing else to do, so a reply wakes one thread, not two.
int runServingPorts(MessageLoop& loop);

}  // namespace qv
