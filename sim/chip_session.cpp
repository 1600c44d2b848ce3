// The chip's boot loader: what it does with the bytes it receives, its
// replies and the faults on them, and the records it keeps.
#include "sim/chip_session.h"

#include "sim/sim_format.h"
#include "sim/wire.h"

#include <algorithm>

namespace qv::sim {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Gives each fault step the name used in trace lines and in the "silent from" and "at" details of
// stopped downloads; a value outside the listed steps yields "?".
const char* stepName(FaultStep step) {
    switch (step) {
        case FaultStep::Identity: return "identity";
        case FaultStep::Step2: return "step 2";
        case FaultStep::Step3: return "step 3";
        case FaultStep::Data: return "data packet";
        case FaultStep::Verify: return "verify report";
        case FaultStep::ExtraHeader: return "step-6 header";
        case FaultStep::ExtraData: return "step-6 data";
        case FaultStep::ExtraFinish: return "step-6 finish";
        case FaultStep::Final: return "final report";
        case FaultStep::KeyReport: return "key report";
    }
    return "?";
}

}  // namespace

// spent_ starts with one false flag per configured fault, kept index for index with
// config_.faults. The random generator is seeded from the chip index plus one, so each chip's
// spread of offline times repeats from run to run.
ChipSession::ChipSession(SessionSettings settings, ChipConfig config, ChipLink& link)
    : settings_(std::move(settings)),
      config_(std::move(config)),
      link_(link),
      reader_(milliseconds(config_.frameGapMs)),
      spent_(config_.faults.size(), false),
      random_(static_cast<std::uint_fast32_t>(settings_.index + 1)) {}

// The offline time is the base plus a uniform draw from 0 to the spread inclusive; base 200 and
// spread 50 give 200 to 250 ms. With no positive spread, or a negative base, the base comes back
// unchanged.
int ChipSession::resetOfflineMs() {
    if (config_.resetOfflineSpreadMs <= 0 || config_.resetOfflineMs < 0) return config_.resetOfflineMs;
    return config_.resetOfflineMs +
           static_cast<int>(random_() % static_cast<unsigned>(config_.resetOfflineSpreadMs + 1));
}

ChipSession::~ChipSession() = default;

// Appends an unspent flag with the fault so planFaults can index both vectors alike.
void ChipSession::addFault(Fault fault) {
    config_.faults.push_back(std::move(fault));
    spent_.push_back(false);
}

// Counts every record whose outcome is no longer InProgress.
std::size_t ChipSession::endedDownloads() const {
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [](const DownloadRecord& r) {
        return r.outcome != DownloadOutcome::InProgress;
    }));
}

// Only the last record can be open, and only while recordOpen_ is set; otherwise null.
DownloadRecord* ChipSession::current() { return recordOpen_ ? &records_.back() : nullptr; }

// Creates the record's files lazily, once per open record, under outputDir/chip<index>/<record
// number>. It returns the existing files, or null when there is no output directory or no open
// record.
RecordFiles* ChipSession::files() {
    if (files_ || settings_.outputDir.empty() || !recordOpen_) return files_.get();
    const std::string directory =
        settings_.outputDir + "/chip" + std::to_string(settings_.index) + "/" + std::to_string(records_.back().number);
    try {
        files_ = std::make_unique<RecordFiles>(directory);
        records_.back().outputDirectory = directory;
    } catch (const std::exception& error) {
        note(error.what());
        // After one failure the output directory is cleared, so every later call returns null for
        // the rest of the session.
        settings_.outputDir.clear();  // do not try again for every packet
    }
    return files_.get();
}

// The text joins the open record's notes when there is one, and always goes to the trace.
void ChipSession::note(const std::string& text) {
    if (DownloadRecord* record = current()) record->notes.push_back(text);
    link_.trace("note: " + text);
}

// Returns the 1-based count of how often this step has been reached. planFaults compares it with a
// fault's ordinal.
int ChipSession::reach(FaultStep step) { return ++reached_[static_cast<std::size_t>(step)]; }

// Without an open record this does nothing, so callers may end a download that never began.
void ChipSession::endDownload(DownloadOutcome outcome, const std::string& detail) {
    DownloadRecord* record = current();
    if (record == nullptr) return;
    record->outcome = outcome;
    record->detail = detail;
    if (files_) {
        try {
            files_->writeSummary(*record);
        } catch (const std::exception& error) {
            // A failed summary write is kept in the record's notes instead of propagating.
            record->notes.push_back(error.what());
        }
        // Dropping the files here lets the next record get a fresh directory from files().
        files_.reset();
    }
    recordOpen_ = false;
    link_.trace(format("download %d %s: %s", record->number, outcomeName(outcome), detail.c_str()));
}

// Resets only what belongs to one conversation. Phase, pending resets and records are left to the
// callers.
void ChipSession::clearConversation() {
    reportAt_.reset();
    area_.reset();
    check_.reset();
    signed_ = false;
    trailingCrc_ = false;
    announced_ = 0;
    expectedDigest_.fill(0);
    extraDataFrames_ = 0;
}

void ChipSession::refuse(const std::string& detail) {
    endDownload(DownloadOutcome::Refused, detail);
    phase_ = Phase::AwaitSync;
    clearConversation();
}

void ChipSession::completed(const std::string& detail, TimePoint at) {
    endDownload(DownloadOutcome::Completed, detail);
    // The serial number advances by csnStep and wraps at 48 bits, so 0xFFFFFFFFFFFF plus 1 becomes
    // 0.
    config_.identity.csn = (config_.identity.csn + config_.csnStep) & 0xFFFFFFFFFFFFull;
    afterDownload(at);
}

void ChipSession::afterDownload(TimePoint at) {
    clearConversation();
    phase_ = Phase::AwaitSync;
    // A reset follows when it is configured outright, or on Auto when the USB identity is the
    // chip's own port.
    const bool reset = config_.afterDownload == AfterDownload::UsbReset ||
                       (config_.afterDownload == AfterDownload::Auto && config_.usb == UsbIdentity::ChipPort);
    if (!reset) return;
    resetPending_ = true;
    // With a negative resetAfterMs no time is set. The pending reset then waits for hostClosed,
    // which honours resetPending_.
    if (config_.resetAfterMs >= 0) resetAt_ = at + milliseconds(config_.resetAfterMs);
}

// ---------------------------------------------------------------- input

void ChipSession::receive(std::uint8_t byte, TimePoint at) {
    // The reader returns an event only when a sync pattern, a whole frame or an impossible length
    // field has been recognised.
    std::optional<HostFrameReader::Event> event = reader_.feed(byte, at);
    if (!event) return;
    switch (event->kind) {
        case HostFrameReader::Event::Kind::Sync: onSync(at); break;
        case HostFrameReader::Event::Kind::Frame: onFrame(event->frame, at); break;
        case HostFrameReader::Event::Kind::BadLength: onBadLength(event->command, at); break;
    }
}

void ChipSession::tick(TimePoint now, bool lineBusy) {
    // A partial frame is expired only while the line is quiet, so bytes still arriving are not cut
    // off.
    if (!lineBusy && reader_.expire(now)) {
        if (phase_ != Phase::AwaitSync && phase_ != Phase::Muted) {
            note("an incomplete frame was dropped after the frame gap");
        } else {
            link_.trace("incomplete frame dropped");
        }
    }
    if (reportAt_ && now >= *reportAt_) {
        // The reply is sent with its scheduled time rather than now, so a late tick does not shift
        // the report's timing.
        const TimePoint at = *reportAt_;
        reportAt_.reset();
        // The phase picks the report. If the phase has moved on since scheduling, nothing is sent.
        if (phase_ == Phase::Verifying)
            sendVerifyReport(at);
        else if (phase_ == Phase::AwaitFinal)
            sendFinalReport(at);
        else if (phase_ == Phase::AwaitKeyReport)
            sendKeyReport(at);
    }
    if (resetAt_ && now >= *resetAt_) {
        resetAt_.reset();
        // A sync received meanwhile clears resetPending_ in onSync, which cancels this reset.
        if (resetPending_) {
            resetPending_ = false;
            link_.trace("reset after the download or the close");
            link_.takeOffBus(FaultAction::UsbReset, resetOfflineMs(), config_.resetComAfter);
        }
    }
}

// Returns the earliest of the reader's frame-gap deadline, the scheduled report and the scheduled
// reset, or nothing when none is set.
std::optional<TimePoint> ChipSession::deadline() const {
    std::optional<TimePoint> earliest = reader_.deadline();
    for (const std::optional<TimePoint>& t : {reportAt_, resetAt_}) {
        if (t && (!earliest || *t < *earliest)) earliest = t;
    }
    return earliest;
}

void ChipSession::hostClosed(TimePoint now) {
    reader_.reset();
    ++hostCloses_;
    if (phase_ != Phase::AwaitSync && phase_ != Phase::Muted) {
        endDownload(DownloadOutcome::Abandoned, "the host closed the port");
        phase_ = Phase::AwaitSync;
        clearConversation();
    }
    // FirstOnly resets only on the first close of the session, when hostCloses_ has just become 1.
    const bool resetOnClose = config_.onHostClose == OnHostClose::Reset ||
                              (config_.onHostClose == OnHostClose::Auto && config_.usb == UsbIdentity::ChipPort) ||
                              (config_.onHostClose == OnHostClose::FirstOnly && hostCloses_ == 1);
    // A reset left pending by a finished download is carried out here even when the close itself
    // would not reset.
    if (!resetPending_ && !resetOnClose) return;
    link_.trace(resetPending_ ? "host closed the port: reset after the download" : "host closed the port: reset");
    if (config_.dropAfterCloseMs > 0) {
        // A port that lingers: it drops a while after the close.
        resetPending_ = true;
        resetAt_ = now + milliseconds(config_.dropAfterCloseMs);
        return;
    }
    // An immediate reset cancels any scheduled one so tick cannot reset the chip a second time.
    resetPending_ = false;
    resetAt_.reset();
    link_.takeOffBus(FaultAction::UsbReset, resetOfflineMs(), config_.resetComAfter);
}

// Ends any open download and cancels any pending reset, leaving the chip waiting for a fresh sync.
void ChipSession::offBus() {
    reader_.reset();
    endDownload(DownloadOutcome::Abandoned, "the port went off the bus");
    clearConversation();
    resetPending_ = false;
    resetAt_.reset();
    phase_ = Phase::AwaitSync;
}

void ChipSession::onSync(TimePoint end) {
    // Every reply is timed at the end of the received bytes plus the configured turnaround.
    const TimePoint at = end + microseconds(config_.turnaroundUs);
    switch (phase_) {
        case Phase::AwaitSync:
        case Phase::Muted:
            resetPending_ = false;
            resetAt_.reset();
            startConversation(at, true);
            return;
        case Phase::Identified:
            // A sync arriving within resyncGuardMs of the identity reply is taken as part of the
            // same attempt and ignored.
            if (at - identitySentAt_ >= milliseconds(config_.resyncGuardMs)) {
                startConversation(at, false);
            } else {
                link_.trace("sync pattern ignored: identity just sent");
            }
            return;
        // A sync in mid-download abandons the open record and begins again from the identity step.
        default:
            endDownload(DownloadOutcome::Abandoned, "the host started over with the sync pattern");
            clearConversation();
            startConversation(at, true);
            return;
    }
}

void ChipSession::onBadLength(std::uint8_t command, TimePoint at) {
    // Outside a conversation an impossible length is ignored. Otherwise the chip answers with the
    // length status under the received command and refuses.
    if (phase_ == Phase::AwaitSync || phase_ == Phase::Muted) return;
    const std::string what = format("step-%02x frame with a length field the chip cannot hold", command);
    note(what);
    link_.send(statusFrame(command, kStatusLength), at + microseconds(config_.turnaroundUs));
    refuse(what);
}

void ChipSession::onFrame(const std::vector<std::uint8_t>& frame, TimePoint end) {
    const TimePoint at = end + microseconds(config_.turnaroundUs);
    // The command byte is frame[1], and the reported L is the frame size less four bytes. The CRC
    // result is passed on, so each handler decides what a bad CRC means.
    const std::uint8_t command = frame[1];
    const bool crcOk = frameCrcMatches(frame.data(), frame.size());
    link_.trace(format("rx step%02x L=%zu%s", command, frame.size() - 4, crcOk ? "" : " bad CRC"));
    switch (phase_) {
        case Phase::AwaitSync:
        case Phase::Muted: link_.trace("frame ignored: no conversation"); return;
        case Phase::Identified:
            if (command == kCmdKeyBlock) return handleKeyBlock(frame, crcOk, at);
            return refuseOutOfOrder(command, "step 2 expected", at);
        case Phase::AwaitParameters:
            if (command == kCmdParameters) return handleParameters(frame, crcOk, at);
            return refuseOutOfOrder(command, "step 3 expected", at);
        case Phase::Receiving:
            if (command == kCmdData) return handleData(frame, crcOk, at);
            return refuseOutOfOrder(command, "a data packet expected", at);
        case Phase::AwaitExtra:
            if (command == kCmdExtra) return handleExtra(frame, crcOk, at);
            return refuseOutOfOrder(command, "a step-6 frame expected", at);
        case Phase::Verifying: return refuseOutOfOrder(command, "the chip was verifying the image", at);
        case Phase::AwaitFinal: return refuseOutOfOrder(command, "the chip was about to send its final report", at);
        case Phase::AwaitKeyReport: return refuseOutOfOrder(command, "the chip was writing the public key", at);
    }
}

// Any unexpected command is answered with the verify status under the received command, then the
// download is refused and the chip returns to waiting for sync.
void ChipSession::refuseOutOfOrder(std::uint8_t command, const std::string& what, TimePoint at) {
    const std::string text = format("step-%02x frame out of order: %s", command, what.c_str());
    note(text);
    link_.send(statusFrame(command, kStatusVerify), at);
    link_.trace(format("tx step%02x status %d", command, kStatusVerify));
    refuse(text);
}

// ---------------------------------------------------------------- replies

ChipSession::ReplyPlan ChipSession::planFaults(FaultStep step, int ordinal, std::uint8_t status) {
    // Walks every configured fault in order, applying those that match the step and whose ordinal
    // is 0 (any) or equal to this one. One-shot faults are spent on first use. For Status the last
    // match wins, garbage is concatenated and delays add up, so 100 and 50 ms give 150. Only the
    // first stopping fault is kept.
    ReplyPlan plan;
    plan.status = status;
    for (std::size_t i = 0; i < config_.faults.size(); ++i) {
        const Fault& fault = config_.faults[i];
        if (spent_[i] || fault.at.step != step) continue;
        if (fault.at.ordinal != 0 && fault.at.ordinal != ordinal) continue;
        if (!fault.always) spent_[i] = true;
        switch (fault.action) {
            case FaultAction::Status:
                plan.status = fault.status;
                link_.trace(format("fault: status %d at %s", fault.status, stepName(step)));
                break;
            case FaultAction::CorruptCrc:
                plan.corruptCrc = true;
                link_.trace(format("fault: bad CRC at %s", stepName(step)));
                break;
            case FaultAction::Garbage:
                plan.garbage.insert(plan.garbage.end(), fault.garbage.begin(), fault.garbage.end());
                link_.trace(format("fault: garbage at %s", stepName(step)));
                break;
            case FaultAction::Delay:
                plan.delayMs += fault.delayMs;
                link_.trace(format("fault: delay %d ms at %s", fault.delayMs, stepName(step)));
                break;
            case FaultAction::Silence:
            case FaultAction::Disconnect:
            case FaultAction::UsbReset:
                if (plan.stop == nullptr) plan.stop = &fault;
                break;
        }
    }
    return plan;
}

// Silence mutes the chip until the next sync. Disconnect and UsbReset take it off the bus, offline
// for offlineMs on a reset or reconnectMs on a disconnect. Any other action returns false.
bool ChipSession::stopByFault(const Fault& fault, const std::string& where) {
    switch (fault.action) {
        case FaultAction::Silence:
            link_.trace("fault: silence at " + where);
            endDownload(DownloadOutcome::Abandoned, "silent from " + where + " (fault)");
            clearConversation();
            phase_ = Phase::Muted;
            return true;
        case FaultAction::Disconnect:
        case FaultAction::UsbReset: {
            const bool reset = fault.action == FaultAction::UsbReset;
            link_.trace(std::string("fault: ") + (reset ? "USB reset" : "disconnect") + " at " + where);
            endDownload(DownloadOutcome::Abandoned,
                        std::string(reset ? "USB reset" : "disconnected") + " at " + where + " (fault)");
            clearConversation();
            phase_ = Phase::AwaitSync;
            link_.takeOffBus(fault.action, reset ? fault.offlineMs : fault.reconnectMs, fault.comAfter);
            return true;
        }
        default: return false;
    }
}

void ChipSession::transmit(std::vector<std::uint8_t> frame, const ReplyPlan& plan, TimePoint at) {
    // A corrupt CRC is made by inverting every bit of the second-to-last byte of the frame.
    if (plan.corruptCrc) frame[frame.size() - 2] ^= 0xFF;
    // Garbage bytes go out ahead of the frame in the same send, and the whole send is delayed by
    // the planned milliseconds.
    std::vector<std::uint8_t> bytes = plan.garbage;
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    link_.send(std::move(bytes), at + milliseconds(plan.delayMs));
}

std::optional<ChipSession::ReplyPlan> ChipSession::reply(FaultStep step, int ordinal, std::uint8_t command,
                                                         std::uint8_t status, TimePoint at) {
    // Returns no plan when a fault stopped the conversation, so the caller must not continue the
    // step. Otherwise it sends the status frame and returns the plan.
    ReplyPlan plan = planFaults(step, ordinal, status);
    if (plan.stop != nullptr && stopByFault(*plan.stop, stepName(step))) return std::nullopt;
    transmit(statusFrame(command, plan.status), plan, at);
    link_.trace(format("tx step%02x status %d", command, plan.status));
    return plan;
}

}  // namespace qv::sim
