/*
 * Drives one channel's download as a state machine. Each input clears actions_, moves phase_ on
 * and returns the actions the caller must carry out; the inputs are a received frame, the start of
 * the download, a sync tick, the end of a send delay and a reply time-out. The steps run identity
 * (1), key block (2), parameters (3), data packets (4) and verify (5). After that come extra files
 * (6) for series 1 and up, a final report (10), or success at once for a "sig" image. tx_ keeps
 * the frame last built, so a retransmission sends it unchanged, and exceptions thrown while a
 * frame is handled become one Failed action in onFrame.
 */
#include "engine/channel_session.h"

#include "config/extra_files.h"
#include "engine/download_failure.h"
#include "engine/error_state_exception.h"
#include "engine/serial_ex.h"
#include "image/file_format.h"
#include "image/text_helpers.h"
#include "log/download_log.h"
#include "platform/format_text.h"
#include "platform/hex_text.h"
#include "text/ui_text.h"
#include "wire/le_bytes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qv {

namespace {

// Chip stages as the identity reply gives them at offset 4. The debug stage reads its timing at
// offset 12 and allows a key-only download; the product stage reads its timing at offset 32 and
// demands a signed image of its series.
enum : int {
    kStageTest = 0x0000,
    kStageDebug = 0x1111,
    kStageProduct = 0x7777,
    kStageScrap = 0xFFFF,
};

// Length fields of the step-2 and step-3 frames; buildBlockFrame throws unless the image fills the
// frame to exactly length + 2 bytes before the CRC.
constexpr std::uint16_t kStep2Length = 0x0121;
constexpr std::uint16_t kStep3Length = 0x0112;
// Length field of a step-6 header frame. Counted from byte 4 with the CRC included, it puts the
// CRC at bytes 47 and 48, which leaves bytes 15 to 46 for the digest.
constexpr std::uint16_t kExtraHeaderLength = 45;
// Largest piece in one step-6 data frame; a 2,500-byte file goes out as 1,024, 1,024 and 452
// bytes.
constexpr std::uint32_t kExtraPieceSize = 1024;

// Identity fields (frame offsets).
constexpr int kOffsetStage = 4;
// The CSN spans bytes 6 to 11 and the ESN bytes 16 to 31; the timing and info words are
// little-endian 16-bit values.
constexpr int kOffsetCsn = 6;
constexpr int kCsnBytes = 6;
constexpr int kOffsetDebugTiming = 12;
constexpr int kOffsetCInfo = 14;
constexpr int kOffsetEsn = 16;
constexpr int kEsnBytes = 16;
constexpr int kOffsetProductTiming = 32;
constexpr int kOffsetEInfo = 34;
constexpr int kOffsetAppVersion = 36;

// The send delay is the chip's receive time-out less 100 ms, capped at 100 ms: 150 ms gives 50, 80
// gives 0 (no delay), 300 gives 100.
constexpr int kSendDelayCutMs = 100;
constexpr int kSendDelayMaxMs = 100;

// Throws a failure naming `what` when the frame is shorter than `needed`
// bytes, so that no field is read from beyond it.
void requireFrameLength(std::span<const std::uint8_t> frame, int needed, const char* what, int portNumber) {
    const auto length = static_cast<int>(frame.size());
    if (length < needed) {
        throw DownloadFailure(
            FailureCode::Unexpected,
            formatText("%s%s too short: %d bytes, %d needed", channelPrefix(portNumber).c_str(), what, length, needed));
    }
}

// Bounds-checked lookup; the error numbers files from 1, as the step-6 progress log does.
const ExtraFileEntry& extraEntry(const ExtraFileList& list, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
        throw std::runtime_error(formatText("step6 no extra file %d", index + 1));
    }
    return list[static_cast<std::size_t>(index)];
}

}  // namespace

std::string channelPrefix(int portNumber) { return formatText("串口[%d] ", portNumber); }

std::string chipStageText(int chipStage) {
    switch (chipStage) {
        case kStageTest: return "test stage";
        case kStageDebug: return "debug stage";
        case kStageProduct: return "product stage";
        case kStageScrap: return "scrap stage";
        default: return "unknown stage";
    }
}

// AwaitingSync folds to idle here, but state() replaces it with the phase the wait began from.
int stateWordOf(Phase phase) {
    switch (phase) {
        case Phase::Idle:
        case Phase::AwaitingSync: return kStateIdle;
        case Phase::Sync:
        case Phase::Identifying: return kStateSync;
        case Phase::KeyBlock: return kStateStep2;
        case Phase::Parameters: return kStateStep3;
        case Phase::Data:
        case Phase::KeyReport: return kStateData;
        case Phase::Verify: return kStateVerify;
        case Phase::ExtraHeader: return kStateExtraHeader;
        case Phase::ExtraData: return kStateExtraData;
        case Phase::ExtraFinish: return kStateExtraFinish;
        case Phase::FinalReport: return kStateFinalReport;
    }
    return kStateIdle;
}

// While waiting for sync, the channel reports the phase it left. A wait begun during the data
// phase still yields kStateData, not idle, so dispatch does not drop its frames as idle.
int ChannelSession::state() const { return stateWordOf(phase_ == Phase::AwaitingSync ? syncFollows_ : phase_); }

// All four must hold: series 1, debug stage, a sigx or sigx_1 image in any letter case, and no
// packet acknowledged yet, since each acknowledgement raises packetNumber_ past 1.
bool ChannelSession::isKeyOnlyDownload() const {
    return cInfo_ == 1 && chipStage_ == kStageDebug && isInListNoCase(imageType_, {"sigx", "sigx_1"}) &&
           packetNumber_ == 1;
}

// ---- Inputs ----

SessionActions ChannelSession::onFrame(std::span<const std::uint8_t> frame, const SessionContext& context) {
    actions_.clear();
    // Room for what a reply brings at once (the last answer's vector was
    // handed out whole).
    actions_.reserve(kReplyActionsRoom);
    // ErrorStateException is caught first, so a refused image reports RefusedImage with value 1.
    // Any other exception keeps its DownloadFailure code or becomes Unknown.
    try {
        dispatch(frame, context);
    } catch (const ErrorStateException& failure) {
        fail(FailureCode::RefusedImage, failure.what(), true);
    } catch (const std::exception& failure) {
        const std::string text = failure.what();
        const auto* known = dynamic_cast<const DownloadFailure*>(&failure);
        fail(known != nullptr ? known->code() : FailureCode::Unknown, text.empty() ? "Unknown exception" : text);
    }
    // actions_ is handed out by move; each input clears it before use, since a moved-from vector's
    // contents are unspecified.
    return std::move(actions_);
}

// Sends tx_ after pendingDelayMs_, both left by the identity reply, and restarts the packet and
// extra-file counters for the new download.
SessionActions ChannelSession::beginDownload() {
    actions_.clear();
    secondDownloadPending_ = false;
    extraIndex_ = 0;
    packetNumber_ = 1;
    sendAfterDelay(pendingDelayMs_);
    return std::move(actions_);
}

SessionActions ChannelSession::onSyncTick() {
    actions_.clear();
    // Once the handshake is over, a tick only logs. While it lasts, each tick fills tx_ with
    // kSyncLength sync bytes and writes them raw as a Write, with no frame, header or CRC.
    if (!awaitingHandshake()) {
        log("握手成功\n");
        return std::move(actions_);
    }
    setPhase(Phase::Sync);
    std::fill_n(tx_.bytes.begin(), kSyncLength, kSyncByte);
    tx_.length = kSyncLength;
    SessionAction write{SessionAction::Kind::Write};
    write.bytes.assign(tx_.bytes.begin(), tx_.bytes.begin() + kSyncLength);
    actions_.push_back(std::move(write));
    return std::move(actions_);
}

SessionActions ChannelSession::onSendDelayEnded() {
    actions_.clear();
    // The delayed frame goes out only if it is still pending and the phase has not changed since
    // it was scheduled. The flag is cleared either way, so a late timer does nothing.
    const bool due = delayedSend_ && phase_ == delayedPhase_;
    delayedSend_ = false;
    if (due) {
        send();
    }
    return std::move(actions_);
}

SessionActions ChannelSession::onReplyTimeOut(int portNumber) {
    actions_.clear();
    if (awaitingHandshake()) {
        return {};  // the sync phase has no reply deadline
    }
    log(formatText("com[%d]timeout in data interaction!", portNumber));
    act(SessionAction::Kind::TimedOut);
    return std::move(actions_);
}

void ChannelSession::startSyncPhase() {
    // Entering AwaitingSync once keeps syncFollows_ on the phase before the first wait. actions_
    // is cleared last, so a CancelDelayedSend pushed by setPhase is dropped and nothing is
    // returned.
    if (!awaitingHandshake()) {
        setPhase(Phase::AwaitingSync);
    }
    delayedSend_ = false;
    actions_.clear();
}

void ChannelSession::end() {
    setPhase(Phase::Idle);
    delayedSend_ = false;
    actions_.clear();
}

// ---- Helpers ----

void ChannelSession::setPhase(Phase next) {
    if (delayedSend_ && next != delayedPhase_) {
        // The frame waiting for its delay belongs to the phase now left.
        delayedSend_ = false;
        act(SessionAction::Kind::CancelDelayedSend);
    }
    // Only the first entry records the phase left; a repeated entry would otherwise record
    // AwaitingSync itself.
    if (next == Phase::AwaitingSync && phase_ != Phase::AwaitingSync) {
        syncFollows_ = phase_;
    }
    phase_ = next;
}

void ChannelSession::act(SessionAction::Kind kind, std::string text, int value) {
    SessionAction action{kind};
    action.text = std::move(text);
    action.value = value;
    actions_.push_back(std::move(action));
}

// Sends whatever tx_ holds now; with a length of 0 the Send carries no bytes.
void ChannelSession::send() {
    SessionAction action{SessionAction::Kind::Send};
    const std::span<const std::uint8_t> bytes = tx_.view();
    action.bytes.assign(bytes.begin(), bytes.end());
    actions_.push_back(std::move(action));
}

// A delay of 0 or less sends at once. A positive one records the phase, so onSendDelayEnded can
// tell whether the frame still belongs to it.
void ChannelSession::sendAfterDelay(int delayMs) {
    if (delayMs > 0) {
        log(formatText("延时时间为:[%d]ms", delayMs));
        delayedSend_ = true;
        delayedPhase_ = phase_;
        act(SessionAction::Kind::SendAfter, {}, delayMs);
        return;
    }
    send();
}

// value is 1 for a refused image and 0 otherwise.
void ChannelSession::fail(FailureCode code, const std::string& text, bool refused) {
    SessionAction action{SessionAction::Kind::Failed};
    action.text = text;
    action.code = code;
    action.value = refused ? 1 : 0;
    actions_.push_back(std::move(action));
}

// Status 4 leaves the step unfinished: the retry is traced, a Retransmission action is queued and
// false tells the caller to resend or rebuild. Every failing status reaches onFrame as a throw.
bool ChannelSession::replyStatus(std::span<const std::uint8_t> frame, const std::string& prefix,
                                 const std::string& stepName, const std::string& stepText, FailureCode stepCode) {
    if (parseStatus(frame, prefix, stepName, stepText, stepCode)) {
        return true;
    }
    trace(prefix + stepName + ":重传\n");
    act(SessionAction::Kind::Retransmission);
    return false;
}

// image_ is set when an identity reply is handled; before that, any frame build throws here.
BaseFileFormatInterface& ChannelSession::channelImage(int portNumber) const {
    if (!image_) {
        throw std::runtime_error(channelPrefix(portNumber) + "no image loaded for this chip");
    }
    return *image_;
}

// ---- The received frame ----

void ChannelSession::dispatch(std::span<const std::uint8_t> frame, const SessionContext& context) {
    // A frame shorter than 2 bytes reads as command 0.
    const int command = frame.size() >= 2 ? frame[1] : 0;
    // In the sync phase only the identity ends the wait (there is no
    // watchdog then); any other frame stops it.
    if (!(awaitingHandshake() && !isReplyTo(frame, Command::Identity))) {
        act(SessionAction::Kind::StopWatchdog);
    }
    if (state() == kStateIdle) {
        log(formatText("step%02x error,请重新下载该设备", command));
        return;
    }
    // A reply to any step other than the one awaited fails the download as Unexpected.
    if (command != stepCode()) {
        const std::string text = formatText("step%02x 非预期,请重新下载该设备", command);
        log(text);
        fail(FailureCode::Unexpected, text);
        return;
    }
    if (!checkFrameCrc(frame)) {
        fail(FailureCode::Crc, formatText("step%02x CRC检验:失败", command));
        return;
    }
    if (awaitingHandshake() && command != commandCode(Command::Identity)) {
        // A reply to a download that has ended while the channel already
        // waits for the next identity: nothing of it is sent again.
        if (command == commandCode(Command::Data) && secondDownloadPending_) {
            trace("多次收到回复,不处理\n");
        }
        return;
    }
    switch (static_cast<Command>(command)) {
        case Command::Verify: handleVerifyReport(frame, context); return;
        case Command::ExtraArea: handleExtraReply(frame, context); return;
        case Command::FinalReport: handleFinalReport(frame, context.portNumber); return;
        default: break;
    }
    // The wait before a step-2 or step-3 frame: the receive time-out the
    // chip announced last, less 100 ms, within 0 to 100 ms.
    const int delayMs = std::clamp(chipRxTimeoutMs_ - kSendDelayCutMs, 0, kSendDelayMaxMs);
    // Taken from every reply, so the next frame built uses the current erase-all choice.
    eraseAll_ = context.eraseAll;
    handleStepReply(frame, context, delayMs);
}

void ChannelSession::handleStepReply(std::span<const std::uint8_t> frame, const SessionContext& context, int delayMs) {
    switch (static_cast<Command>(frame[1])) {
        case Command::Identity:
            // Every identity reply stops the sync timer, but one arriving after the handshake is
            // ignored. Otherwise the step-2 frame is built and not sent; beginDownload sends it
            // after pendingDelayMs_.
            act(SessionAction::Kind::StopSyncTimer);
            if (!awaitingHandshake()) {
                return;
            }
            act(SessionAction::Kind::IdentityArrived);
            handleIdentity(frame, context);
            pendingDelayMs_ = delayMs;
            act(SessionAction::Kind::ChipIdentified);
            return;
        case Command::KeyBlock:
            // Only the step-2 reply sends its next frame after the delay; the step-3 and step-4
            // handlers send at once.
            handleStep2Reply(frame, context);
            trace(formatText("parseResult :%d\n", 0));
            sendAfterDelay(delayMs);
            return;
        case Command::Parameters: handleStep3Reply(frame, context); return;
        case Command::Data: handleDataReply(frame, context); return;
        default: return;
    }
}

void ChannelSession::handleIdentity(std::span<const std::uint8_t> frame, const SessionContext& context) {
    const int portNumber = context.portNumber;
    const std::string prefix = channelPrefix(portNumber);
    setPhase(Phase::Identifying);
    if (!secondDownloadPending_) {
        // What the last chip said must not pass for this one's if its
        // identity cannot be read; a key-only chip back for its image keeps
        // its own.
        csn_.clear();
        esn_.clear();
    }
    requireFrameLength(frame, kIdentityFrameMinLength, "step1 identity", portNumber);
    const std::uint8_t* f = frame.data();

    const int stage = getLe16(f + kOffsetStage);
    DownloadEngine& engine = context.engine;
    engine.chipStage = stage;
    chipStage_ = stage;
    csn_ = hexText(f + kOffsetCsn, kCsnBytes, HexCase::Lower);
    // Only a debug chip's timing is read here. A product chip's comes from offset 32 further down,
    // and any other stage keeps 0.
    int timing = stage == kStageDebug ? getLe16(f + kOffsetDebugTiming) : 0;
    // Read as signed 16-bit values, so 0xFFFF becomes -1. That takes the any-image branch of the
    // product check and is below 1 for the step-6 test.
    const int cInfo = static_cast<std::int16_t>(getLe16(f + kOffsetCInfo));
    engine.cInfo = cInfo;
    cInfo_ = cInfo;
    esn_ = hexText(f + kOffsetEsn, kEsnBytes, HexCase::Lower);
    appVersion_ = static_cast<std::int16_t>(getLe16(f + kOffsetAppVersion));

    // This chip's own image object, built for its series; the engine keeps a
    // reference to the latest one as well.
    std::shared_ptr<BaseFileFormatInterface> image;
    try {
        // With a loadImage callback its result is used as is; without one, the image is created
        // for the series and loaded here. Any failure becomes an Image failure carrying the
        // original text.
        if (context.loadImage) {
            image = context.loadImage(engine.imagePath, cInfo);
            imageType_ = image->extension;
        } else {
            image = createImage(engine.imagePath, cInfo);
            imageType_ = image->extension;
            image->loadFile(engine.imagePath);
        }
    } catch (const std::exception& failure) {
        throw DownloadFailure(FailureCode::Image, failure.what());
    }
    image_ = image;
    engine.image = std::move(image);

    if (stage == kStageProduct) {
        timing = getLe16(f + kOffsetProductTiming);
    }
    const int eInfo = static_cast<std::int16_t>(getLe16(f + kOffsetEInfo));

    // The low byte is in ms and the high byte is a multiplier, with 0 read as 1. Example 0x0332:
    // 50 ms times 3 gives a receive time-out of 150 ms, a USB sync time-out of 4,800 ms and a send
    // delay of 50 ms.
    const int syncMs = timing & 0xFF;
    const int multiplier = (timing >> 8) != 0 ? (timing >> 8) : 1;
    std::string line = formatText(
        "%s\nchip Stage:%s\nCSN:%s\nCInfo:%04x\nESN:%s\nEInfo:%04x\nApp version:%04x\nuart sync timeout:%dms\n",
        prefix.c_str(), chipStageText(stage).c_str(), csn_.c_str(), static_cast<unsigned>(cInfo), esn_.c_str(),
        static_cast<unsigned>(eInfo), static_cast<unsigned>(appVersion_), syncMs);
    if (cInfo == 1) {
        line += formatText("usb sync timeout:%dms\n", multiplier * syncMs * 32);
    }
    line += formatText("receive timeout:%dms\n", multiplier * syncMs);
    trace(line);
    trace(prefix + "step1...\n");

    // A product chip needs a signed image of its series: "sig" for series 0, sigx or sigx_1 for
    // series 1, and anything for the others. An ErrorStateException makes onFrame report a refused
    // image.
    if (stage == kStageProduct) {
        if (!isSignedImage(image_->filePath)) {
            throw ErrorStateException("未签名固件");
        }
        const bool matches = cInfo == 0   ? equalsNoCase(imageType_, "sig")
                             : cInfo == 1 ? isInListNoCase(imageType_, {"sigx", "sigx_1"})
                                          : true;
        if (!matches) {
            throw ErrorStateException("固件芯片不匹配");
        }
    }
    // Set only after every check passes, so a refused chip leaves the earlier time-out in place.
    chipRxTimeoutMs_ = multiplier * syncMs;
    setPhase(Phase::KeyBlock);
    buildStepFrame(context);
}

void ChannelSession::handleStep2Reply(std::span<const std::uint8_t> frame, const SessionContext& context) {
    const std::string prefix = channelPrefix(context.portNumber);
    trace(prefix + "step2...\n");
    requireFrameLength(frame, kStatusReplyMinLength, "step2 reply", context.portNumber);
    // Status 0 moves on to the step-3 frame and status 4 rebuilds the step-2 frame; the caller
    // sends either one after the delay.
    setPhase(replyStatus(frame, prefix, "step2", "") ? Phase::Parameters : Phase::KeyBlock);
    buildStepFrame(context);
}

void ChannelSession::handleStep3Reply(std::span<const std::uint8_t> frame, const SessionContext& context) {
    const std::string prefix = channelPrefix(context.portNumber);
    trace(prefix + "step3...\n");
    requireFrameLength(frame, kStatusReplyMinLength, "step3 reply", context.portNumber);
    // Status 5 means the key was not written and fails as Key. Status 4 rebuilds the step-3 frame
    // and resends it at once, without the delay.
    if (!replyStatus(frame, prefix, "step3", "公钥写入失败", FailureCode::Key)) {
        setPhase(Phase::Parameters);
        buildStepFrame(context);
        trace(formatText("parseResult :%d\n", 0));
        send();
        return;
    }
    setPhase(Phase::Data);
    if (isKeyOnlyDownload()) {
        // The chip writes its key and reports; that may take longer than
        // any reply, so no watchdog runs meanwhile.
        setPhase(Phase::KeyReport);
        trace(formatText("parseResult :%d\n", 1));
        act(SessionAction::Kind::StopWatchdog);
        return;
    }
    trace(prefix + "正在下载固件...\n");
    // If the image has no packet at all, the phase turns to Verify and the Send below carries no
    // bytes.
    buildDataPacket(context);
    trace(formatText("parseResult :%d\n", 0));
    send();
}

void ChannelSession::handleDataReply(std::span<const std::uint8_t> frame, const SessionContext& context) {
    const int portNumber = context.portNumber;
    requireFrameLength(frame, kStatusReplyMinLength, "step4 reply", portNumber);
    const std::string prefix = channelPrefix(portNumber);
    const auto status = static_cast<Status>(frame[4]);
    const bool keyOnly = isKeyOnlyDownload();
    // A key-only chip was sent no data packet: it may only report the key
    // written (3) or ask for that report again (4). Anything else would send
    // packet 2 without packet 1, or the step-3 frame once more.
    if (keyOnly && status != Status::Verification && status != Status::Again) {
        throw std::runtime_error(formatText("step%02x 非预期,请重新下载该设备", commandCode(Command::Data)));
    }
    // Statuses are read here rather than by parseStatus. DeviceCrc and Length fail, while
    // StepFailed, StartAddress and unknown values resend the packet.
    switch (status) {
        case Status::Ok:
            // After the last packet, buildDataPacket leaves tx_ empty and switches to Verify, so
            // the Send below carries no bytes.
            ++packetNumber_;
            act(SessionAction::Kind::PacketAcknowledged);
            buildDataPacket(context);
            break;
        case Status::DeviceCrc: throw DownloadFailure(FailureCode::Crc, prefix + "step4" + uiText(kTextDeviceCrc));
        case Status::Length: throw DownloadFailure(FailureCode::Length, prefix + "step4" + uiText(kTextLength));
        // Status 3 fails a full download; for a key-only download it reports the key written.
        case Status::Verification:
            if (!keyOnly) {
                throw DownloadFailure(FailureCode::Verify, prefix + "step4" + uiText(kTextVerification));
            }
            keyWritten(prefix, context);
            return;
        case Status::Again:
            // A key-only chip asking again is left waiting with no watchdog; otherwise the packet
            // still in tx_ is resent unchanged.
            if (keyOnly) {
                trace(formatText("parseResult :%d\n", 3));
                act(SessionAction::Kind::StopWatchdog);
                return;
            }
            setPhase(Phase::Data);
            act(SessionAction::Kind::Retransmission);
            break;
        default:
            // Anything else: the same packet goes out again.
            act(SessionAction::Kind::Retransmission);
            break;
    }
    trace(formatText("parseResult :%d\n", 0));
    send();
}

void ChannelSession::keyWritten(const std::string& prefix, const SessionContext& context) {
    trace(prefix + " write public key succ\n");
    trace(formatText("parseResult :%d\n", 2));
    // Only the first key report counts. It marks a second download pending, which keeps this
    // chip's CSN and ESN at its next identity, and emits KeyWritten; repeats are traced and
    // dropped.
    if (secondDownloadPending_) {
        trace("多次收到回复,不处理\n");
        return;
    }
    secondDownloadPending_ = true;
    if (context.usb) {
        log("cdc :二次下载");
    } else {
        trace("serial:二次下载\n");
    }
    act(SessionAction::Kind::KeyWritten);
}

void ChannelSession::handleVerifyReport(std::span<const std::uint8_t> frame, const SessionContext& context) {
    requireFrameLength(frame, kStatusReplyMinLength, "step5 report", context.portNumber);
    if (!replyStatus(frame, "", "step5", "")) {
        // Nothing changes; the empty tx goes out again, which only restarts
        // the watchdog.
        trace(formatText("parseResult :%d\n", 0));
        send();
        return;
    }
    log(formatText("串口[%d]  %s", context.portNumber, "step5:verify success!"));
    // What follows is this chip's own: its series and its image.
    if (cInfo_ >= 1) {
        startNextExtraFile(context);
        send();
        return;
    }
    // For series 0 and below, a "sig" image is done after verify; any other waits for a step-10
    // report.
    if (equalsNoCase(imageType_, "sig")) {
        act(SessionAction::Kind::Succeeded);
        return;
    }
    // The chip reports once its flash is written, which may take longer
    // than any reply: nothing is sent and no watchdog runs.
    setPhase(Phase::FinalReport);
    act(SessionAction::Kind::StopWatchdog);
}

void ChannelSession::handleExtraReply(std::span<const std::uint8_t> frame, const SessionContext& context) {
    requireFrameLength(frame, kStatusReplyMinLength, "step6 reply", context.portNumber);
    // Status 5 here is an erase or write error and fails as FlashWrite; status 4 resends tx_
    // unchanged.
    if (!replyStatus(frame, "", "step6", "擦除或写入错误\n", FailureCode::FlashWrite)) {
        send();  // the same frame again
        return;
    }
    // Header accepted: an erase-only file is done, otherwise its first piece follows. Piece
    // accepted: the file is done once extraSent_ reaches extraTotal_, e.g. 2,500 bytes after
    // pieces of 1,024, 1,024 and 452. A done file leads to the next file or the finish frame;
    // finish accepted means success.
    switch (extraStep_) {
        case 1:
            continueExtraFile(context, extraEntry(context.extraFiles, extraIndex_).eraseOnly == 1);
            send();
            return;
        case 2:
            act(SessionAction::Kind::AreaPieceWritten);
            continueExtraFile(context,
                              static_cast<std::uint32_t>(extraTotal_) <= static_cast<std::uint32_t>(extraSent_));
            send();
            return;
        case 3: act(SessionAction::Kind::Succeeded); return;
        default: throw std::runtime_error(formatText("step6 sub-step %d unknown", extraStep_));
    }
}

void ChannelSession::handleFinalReport(std::span<const std::uint8_t> frame, int portNumber) {
    requireFrameLength(frame, kStatusReplyMinLength, "step10 report", portNumber);
    if (!replyStatus(frame, "", "step10", "")) {
        // The chip is to report again: keep waiting for that report.
        act(SessionAction::Kind::StopWatchdog);
        return;
    }
    act(SessionAction::Kind::Succeeded);
}

// ---- The frames the tool sends ----

void ChannelSession::buildStepFrame(const SessionContext& context) {
    // Builds the frame for the step stepCode() gives for the phase set last; any other step builds
    // nothing.
    switch (static_cast<Command>(stepCode())) {
        case Command::KeyBlock:
            buildBlockFrame(commandCode(Command::KeyBlock), kStep2Length, context.portNumber);
            return;
        case Command::Parameters:
            buildBlockFrame(commandCode(Command::Parameters), kStep3Length, context.portNumber);
            return;
        case Command::Data: buildDataPacket(context); return;
        default: return;
    }
}

// Steps 2 and 3: header, then the block the image appends, then the CRC.
void ChannelSession::buildBlockFrame(std::uint8_t command, std::uint16_t length, int portNumber) {
    BaseFileFormatInterface& image = channelImage(portNumber);
    tx_.bytes[0] = kToolLead;
    tx_.bytes[1] = command;
    putLe16(&tx_.bytes[2], length);
    tx_.length = kFrameHeaderSize;
    if (command == commandCode(Command::KeyBlock)) {
        // The chip's own stage, as it reported it.
        putLe16(&tx_.bytes[4], static_cast<std::uint16_t>(chipStage_));
        tx_.length += 2;
    }
    // The image appends its block after the header (and stage) and advances tx_.length. Example: a
    // step-2 frame with 0x0121 must end at 291 bytes, and finishFrame then writes the CRC at 291
    // and 292 for 293 in all.
    image.fillRequest(command, packetNumber_, eraseAll_, tx_.bytes, tx_.length);
    if (tx_.length != length + 2) {
        throw std::runtime_error(
            formatText("step%d frame of %d bytes, %d expected", command, tx_.length + 2, length + 4));
    }
    // tx_ is both draft and target; finishFrame reads the length field written above.
    finishFrame(tx_.bytes, tx_);
}

void ChannelSession::buildDataPacket(const SessionContext& context) {
    BaseFileFormatInterface& image = channelImage(context.portNumber);
    setPhase(Phase::Data);
    {
        // fillRequest runs under the engine's packetLock; engine.image holds this same image
        // object.
        std::lock_guard<std::mutex> lock(context.engine.packetLock);
        // fillRequest writes the whole frame from byte 0, header included; leaving tx_.length at 0
        // means no packet is left.
        tx_.length = 0;
        image.fillRequest(commandCode(Command::Data), packetNumber_, eraseAll_, tx_.bytes, tx_.length);
    }
    if (tx_.length == 0) {
        setPhase(Phase::Verify);  // all packets sent: the verify report is next
        return;
    }
    trace(formatText("%s串口[%d] 第[%d]包数据\n", logTimestamp().c_str(), context.portNumber, packetNumber_));
    finishFrame(tx_.bytes, tx_);
    // PacketSent carries the payload size: the total less header and CRC.
    act(SessionAction::Kind::PacketSent, {}, tx_.length - kFrameHeaderSize - kFrameCrcSize);
}

void ChannelSession::startNextExtraFile(const SessionContext& context) {
    // Past the last file, or with none listed, the finish frame is built instead.
    if (extraIndex_ < 0 || static_cast<std::size_t>(extraIndex_) >= context.extraFiles.size()) {
        extraStep_ = 3;
        buildExtraFrame(context);
        return;
    }
    log(formatText("[%d]step6 正在下载额外文件%d...\n", context.portNumber, extraIndex_ + 1));
    extraStep_ = 1;
    buildExtraFrame(context);
    const ExtraFileEntry& entry = extraEntry(context.extraFiles, extraIndex_);
    if (entry.eraseOnly != 1) {
        // Progress counts 1,024-byte pieces rounded up and kept to 16 bits: 2,500 bytes give 3.
        const std::uint64_t pieces = (static_cast<std::uint64_t>(entry.length) + kExtraPieceSize - 1) / kExtraPieceSize;
        act(SessionAction::Kind::AreaProgressReset, {}, static_cast<int>(pieces & 0xFFFF));
    }
}

void ChannelSession::continueExtraFile(const SessionContext& context, bool done) {
    if (done) {
        ++extraIndex_;
        startNextExtraFile(context);
        return;
    }
    extraStep_ = 2;
    buildExtraFrame(context);
}

void ChannelSession::buildExtraFrame(const SessionContext& context) {
    // Step-6 frames are drafted in extraFrame_ and copied into tx_ by finishFrame, so a
    // retransmission resends them.
    std::uint8_t* f = extraFrame_.data();
    f[0] = kToolLead;
    f[1] = commandCode(Command::ExtraArea);
    switch (extraStep_) {
        case 1: {
            const ExtraFileEntry& entry = extraEntry(context.extraFiles, extraIndex_);
            // The header holds the step byte, erase-only and encrypted flags, start address and
            // length (32-bit little-endian), then the digest from byte 15. The counters restart
            // for the new file.
            putLe16(f + 2, kExtraHeaderLength);
            f[4] = static_cast<std::uint8_t>(ExtraStep::Header);
            f[5] = entry.eraseOnly != 0 ? 1 : 0;
            f[6] = entry.encrypted != 0 ? 1 : 0;
            putLe32(f + 7, entry.startAddress);
            putLe32(f + 11, entry.length);
            std::memcpy(f + 15, entry.digest.data(), entry.digest.size());
            finishFrame(extraFrame_, tx_);
            setPhase(Phase::ExtraHeader);
            extraTotal_ = static_cast<int>(entry.length);
            extraSent_ = 0;
            return;
        }
        case 2: {
            const ExtraFileEntry& entry = extraEntry(context.extraFiles, extraIndex_);
            // Counted unsigned, so that no length can turn negative; the
            // piece is sized before it is narrowed: at most 1,024 bytes,
            // whatever the entry's length says.
            const auto total = static_cast<std::uint32_t>(extraTotal_);
            const auto sent = static_cast<std::uint32_t>(extraSent_);
            std::uint32_t n = 0;
            {
                std::lock_guard<std::mutex> lock(context.extraLock);
                // A piece is the rest of the file, at most 1,024 bytes; the read and the counter
                // update share extraLock.
                n = std::min(total > sent ? total - sent : 0, kExtraPieceSize);
                log(formatText("currentPacketLen:%d\n", static_cast<int>(n)));
                entry.readPiece(sent, f + 5, n);
                extraSent_ = static_cast<int>(sent + n);
            }
            // The length field counts the piece, the step byte and the CRC: 1,024 bytes give
            // 1,027, a frame of 1,031 bytes within the 1,100-byte send buffer.
            putLe16(f + 2, static_cast<std::uint16_t>(n + 3));
            f[4] = static_cast<std::uint8_t>(ExtraStep::Data);
            finishFrame(extraFrame_, tx_);
            setPhase(Phase::ExtraData);
            return;
        }
        case 3:
            // The finish frame holds only the step byte and the CRC.
            putLe16(f + 2, 3);
            f[4] = static_cast<std::uint8_t>(ExtraStep::Finish);
            finishFrame(extraFrame_, tx_);
            setPhase(Phase::ExtraFinish);
            return;
        default: throw std::runtime_error(formatText("step6 sub-step %d unknown", extraStep_));
    }
}

}  // namespace qv
