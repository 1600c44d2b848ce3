#include "cli/command_line_run.h"

#include "app/station_status.h"
#include "log/records_file.h"
#include "platform/files.h"
#include "platform/signal_watcher.h"
#include "ports/device_change.h"
#include "ports/port_enumeration.h"
#include "serial/port_io_thread.h"
#include "serial/received_chunk.h"
#include "text/ui_text.h"

#include <algorithm>
#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qv {
namespace {

std::string withoutLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool namesUsbAndCom(const std::vector<std::string>& names) {
    bool usb = false, com = false;
    for (const std::string& name : names) {
        const bool isUsb =
            name.size() == 3 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 's' && (name[2] | 0x20) == 'b';
        (isUsb ? usb : com) = true;
    }
    return usb && com;
}

// The port list holds "USB" once, yet every "USB" given is a channel of its
// own: the rows after those given a port choose it too.
void chooseUsbInFurtherRows(OperatorWindow& window, const std::vector<std::string>& portNames) {
    int further = static_cast<int>(std::count(portNames.begin(), portNames.end(), std::string(kUsbChoice))) -
                  static_cast<int>(window.ports.portList.count(kUsbChoice));
    for (int row = static_cast<int>(window.ports.portList.size()); further > 0 && row < window.rows.count();
         ++row, --further) {
        window.rows.fillPortBox(row, window.ports.portList);
        window.rows.selectPortItem(row, 0);
    }
}

}  // namespace

CommandLineRun::CommandLineRun(MessageLoop& loop, Output output)
    : loop_(loop),
      report_(output.out, output.err, output.live),
      view_(report_, loop.clock(), [&loop] { loop.quit(); }),
      window_(loop, view_) {
    // The run limit and an interruption are told apart from every other way
    // the window can close; everything else goes to the window as it came.
    loop_.setTimerHandler([this](int timerId) {
        if (timerId == kStationLineTimer) {
            const std::string figures = stationStatusText(window_.stationFigures, loop_.clock().nowMs());
            report_.figuresLine(figures);
            notifier_.status(figures);
            return;
        }
        if (timerId == kWatchdogTimer) {
            notifier_.watchdog();
            return;
        }
        if (timerId == kRunLimitTimer && !window_.closed) timedOut_ = true;
        window_.onTimer(timerId);
    });
    window_.setRecordListener(
        [this](const DownloadRecord& record, const std::string& line) { report_.recordWritten(record, line); });
    loop_.setMessageHandler([this](unsigned message, WParam wParam, LParam lParam) {
        // A window thread working off a backlog still ends the run at its
        // limit: the limit is looked at before each message too, not only
        // when its timer gets its turn behind the messages.
        if (runLimitAtMs_ && loop_.clock().nowMs() >= *runLimitAtMs_ && !window_.closed) {
            timedOut_ = true;
            window_.onTimer(kRunLimitTimer);
        }
        if (message == kInterruptRunMessage) {
            notifier_.stopping();
            interrupt();
            return;
        }
        if (timedOut_ && window_.closed) {
            if (message == WM_SERIAL_DATA) takeReceivedChunk(lParam);
            return;
        }
        window_.onMessage(message, wParam, lParam);
    });
}

void CommandLineRun::start(const std::vector<std::string>& arguments) {
    if (notifier_.watchdogPingMs() > 0) loop_.setTimer(kWatchdogTimer, notifier_.watchdogPingMs());
    const StationDirectory station = stationDirectory();
    const std::string& programDir = station.path;
    window_.setProgramDirectory(programDir);
    window_.useRecordsFile(defaultRecordsPath(programDir));
    window_.openDownloadLog();

    RunMode mode;
    mode.commandLine = parseCommandLine(options_, arguments);
    window_.setRunMode(mode);
    // With -json standard output carries records only.
    report_.setJsonOutput(asksForJsonOutput(options_));
    report_.stationDirectory(describeStationDirectory(station));
    if (!mode.commandLine) {
        // Nothing to run: either no arguments, or they could not be grouped.
        startFailed_ = true;
        failure_ = "input parameters process error";
        window_.onClose();
        return;
    }

    try {
        if (const std::string unsaved = window_.config.loadConfig(window_.iniPath); !unsaved.empty()) {
            window_.noticeSettingsUnsaved(unsaved);
        }
        window_.takeCountersFromSettings();
        window_.startUpkeep();
        // The INI key as in the window; -records, relative to the working
        // directory, wins.
        window_.useRecordsFile(recordsPathFor(window_.config.recordsPath, programDir));

        applyOptions(options_);
        mode.traceFrames = options_.traceFrames;
        window_.setRunMode(mode);
        checkRecordsOption(options_);
        if (options_.recordsFile) window_.useRecordsFile(*options_.recordsFile);
        window_.useMetricsFile(metricsPathFor(window_.config.metricsFile, programDir));
        checkMetricsOption(options_);
        if (options_.metricsFile) window_.useMetricsFile(*options_.metricsFile);
        window_.useRecordLabels(checkLabelOptions(options_));
        report_.setJsonOutput(options_.jsonOutput);
        report_.setStation(options_.continuous);
        mode.endless = options_.continuous;
        window_.setRunMode(mode);
        listPortsForLog(options_, [] {
            PortNameSet present;
            listUsbSerialPorts(present);
            return present;
        });
        checkImageOption(options_);
        window_.setImage(options_.imageFile);
        const int channels = static_cast<int>(options_.portNames.size());
        window_.ports.portList = PortNameSet(options_.portNames.begin(), options_.portNames.end());

        window_.buildChannelRows(channels);
        // A station runs until it is stopped, unless a time limit is given.
        const bool limited = !options_.continuous || options_.timeoutSeconds > 0;
        const std::uint32_t limitMs = limited ? runLimitMs(options_.timeoutSeconds) : 0;
        if (limited) {
            loop_.setTimer(kRunLimitTimer, limitMs);
            runLimitAtMs_ = loop_.clock().nowMs() + limitMs;
        }
        if (options_.continuous) loop_.setTimer(kStationLineTimer, kStationLinePeriodMs);
        // Recorded as bound, so a device arriving during the run takes no row
        // that already has its port.
        window_.ports.assignPortsInOrder(channels, window_.ports.portList);
        chooseUsbInFurtherRows(window_, options_.portNames);
        report_.beginRun(view_.rowPorts(), options_.imageFile, limitMs, loop_.clock().nowMs());
    } catch (const std::exception& failure) {
        startFailed_ = true;
        usageFailure_ = dynamic_cast<const CommandLineError*>(&failure) != nullptr;
        failure_ = withoutLineEnds(failure.what());
        window_.logLine(failure.what(), true, false);
        return;
    }

    if (!startBatch()) {
        startFailed_ = true;
        failure_ = namesUsbAndCom(options_.portNames) ? uiText(kTextMixedKinds)
                   : !window_.startFailure.empty()
                       ? withoutLineEnds(window_.startFailure)
                       : "the batch could not start (see " + window_.downloadLog.path() + ")";
        usageFailure_ = namesUsbAndCom(options_.portNames);
    }
    report_.batchRunning();
    // The channels wait for chips now.
    if (!window_.closed) notifier_.ready();
}

bool CommandLineRun::startBatch() {
    // As if Start had been pressed. A failure is logged and closes the window
    // before any channel has ended; channels ending while the batch starts
    // (ports that do not open) close it only after the last one has ended.
    window_.onStartStop();
    if (!window_.closed) return true;
    const ConsoleReport::Counts n = report_.counts();
    return n.succeeded + n.failed > 0;
}

void CommandLineRun::interrupt() {
    if (window_.closed) return;
    interrupted_ = true;
    window_.batch.endOpenAttempts(DownloadResult::Stopped, FailureCode::Stopped, "sys exit by interrupt!");
    window_.logLine("sys exit by interrupt!", true, false);
}

int CommandLineRun::finish() {
    RunEnd end = RunEnd::Interrupted;
    if (startFailed_) {
        end = RunEnd::StartFailed;
    } else if (interrupted_) {
        end = RunEnd::Interrupted;
    } else if (timedOut_) {
        end = RunEnd::TimedOut;
    } else if (window_.closed) {
        end = RunEnd::AllChannelsEnded;
    }
    report_.runEnded(end, failure_, usageFailure_, loop_.clock().nowMs());
    if (options_.continuous && !startFailed_) {
        const std::string figures = stationStatusText(window_.stationFigures, loop_.clock().nowMs());
        report_.figuresLine(figures);
        notifier_.status(figures);
    }
    return report_.exitStatus();
}

int runServingPorts(MessageLoop& loop) {
    loop.setIdleWait(portio::waitServingPorts);
    const struct ServingEnds {
        MessageLoop& loop;
        ~ServingEnds() {
            loop.setIdleWait(nullptr);
            portio::stopServingPorts();
        }
    } servingEnds{loop};
    return loop.run();
}

int runCommandLine(const std::vector<std::string>& arguments) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe on stdout must not end the run mid-way
    MessageLoop loop;
    SignalWatcher signals(loop, kInterruptRunMessage, WM_REOPEN_LOGS);  // before the serial I/O thread starts
    int status = kExitCannotStart;
    {
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        CommandLineRun run(loop, {stdout, stderr, terminal});
        winsize size{};
        if (terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) run.setColumns(size.ws_col);
        run.start(arguments);
        if (!run.ended()) {
            // Ports coming and going during the run reach the window.
            DeviceChangeFollower devices(run.window().ports, loop);
            runServingPorts(loop);
        }
        status = run.finish();
    }
    return status;
}

}  // namespace qv
