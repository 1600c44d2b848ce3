/*
 * Drives one channel through the handshake and data steps. handleStepReply dispatches a chip frame
 * by its command byte to the identity, step-2, step-3 or data-reply handler. Each handler updates
 * the channel's state and builds the next frame into tx through buildStepFrame or buildDataPacket.
 * Only the identity reply creates and loads the chip's image object, and every later frame builder
 * requires it through channelImage. While awaitingHandshake is set, only an identity is acted on;
 * after it, only commands 2 to 4 are. Failures are thrown for the receive handler to turn into a
 * channel failure.
 */
#include "engine/step_logic.h"

#include "engine/channel_frame.h"
#include "engine/download_failure.h"
#include "engine/error_state_exception.h"
#include "image/file_format.h"
#include "image/text_helpers.h"
#include "log/download_log.h"
#include "platform/format_text.h"
#include "platform/message_loop.h"
#include "platform/window_messages.h"
#include "text/ui_text.h"
#include "wire/le_bytes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace qv {

namespace {

// The image answers the channel's request: its step, packet and erase flag,
// into its tx.
void fillRequest(BaseFileFormatInterface& image, SerialEx& channel) {
    // The step number comes from the channel's state, so the state must already name the step
    // being built.
    image.fillRequest(stepOfState(channel.state), channel.packetNumber, channel.eraseAll,
                      channel.tx, channel.txLength);
}

// Stage codes as the chip reports them in its identity's stage word. chipStageText names these
// four and calls anything else unknown.
enum : int {
    kStageTest = 0x0000,
    kStageDebug = 0x1111,
    kStageProduct = 0x7777,
    kStageScrap = 0xFFFF,
};

// These are the length words of the step-2 and step-3 frames. The body built before finishFrame
// must be exactly length + 2 bytes.
constexpr std::uint16_t kStep2Length = 0x0121;
constexpr std::uint16_t kStep3Length = 0x0112;

// Identity fields (frame offsets).
constexpr int kOffsetStage = 4;
// Byte offsets within the identity frame. The fields start after the lead byte, the command byte
// and the length word.
constexpr int kOffsetCsn = 6;
constexpr int kCsnBytes = 6;
constexpr int kOffsetDebugTiming = 12;
constexpr int kOffsetCInfo = 14;
constexpr int kOffsetEsn = 16;
constexpr int kEsnBytes = 16;
constexpr int kOffsetProductTiming = 32;
constexpr int kOffsetEInfo = 34;
constexpr int kOffsetAppVersion = 36;


BaseFileFormatInterface& channelImage(const SerialEx& channel) {
    // An identity reply is the only place channel.image is set. A step 2 to 4 frame built before
    // one throws an error carrying the port prefix.
    if (!channel.image) {
        throw std::runtime_error(channelPrefix(channel.port.portNumber) + "no image loaded for this chip");
    }
    return *channel.image;
}

// Steps 2 and 3: header, then the block the image appends, then the CRC.
void buildBlockFrame(SerialEx& channel, std::uint8_t command, std::uint16_t length) {
    BaseFileFormatInterface& image = channelImage(channel);
    // Header: tool lead byte, command byte, little-endian length word.
    channel.tx[0] = kToolLead;
    channel.tx[1] = command;
    putLe16(&channel.tx[2], length);
    channel.txLength = kFrameHeaderSize;
    if (command == commandCode(Command::KeyBlock)) {
        // The chip's own stage, as it reported it.
        putLe16(&channel.tx[4], static_cast<std::uint16_t>(channel.chipStage));
        channel.txLength += 2;
    }
    fillRequest(image, channel);
    // Worked example for step 2, whose length is 0x0121 = 289. The body must be 291 bytes, and a
    // mismatch is reported as a frame of txLength + 2 against 293 expected.
    if (channel.txLength != length + 2) {
        throw std::runtime_error(formatText("step%d frame of %d bytes, %d expected", command, channel.txLength + 2,
                                            length + 4));
    }
    finishFrame(channel.tx, channel);
}

int handleIdentity(DownloadEngine& engine, SerialEx& channel) {
    const int portNumber = channel.port.portNumber;
    const std::string prefix = channelPrefix(portNumber);
    channel.awaitingHandshake = false;
    requireFrameLength(channel, kIdentityFrameMinLength, "step1 identity");
    const std::uint8_t* f = channel.frame.get();

    // The stage is stored on both the engine and the channel. The engine keeps the latest chip's
    // value.
    const int stage = getLe16(f + kOffsetStage);
    engine.chipStage = stage;
    channel.chipStage = stage;
    channel.csn = hexText(f + kOffsetCsn, kCsnBytes, HexCase::Lower);
    // Debug-stage chips report their timing at offset 12 and product-stage chips at offset 32. Any
    // other stage uses 0.
    int timing = stage == kStageDebug ? getLe16(f + kOffsetDebugTiming) : 0;
    // CInfo, EInfo and the App version are read as signed 16-bit values, so 0xFFFF becomes -1.
    const int cInfo = static_cast<std::int16_t>(getLe16(f + kOffsetCInfo));
    engine.cInfo = cInfo;
    channel.cInfo = cInfo;
    const std::string esn = hexText(f + kOffsetEsn, kEsnBytes, HexCase::Lower);
    const int appVersion = static_cast<std::int16_t>(getLe16(f + kOffsetAppVersion));
    channel.esn = esn;
    channel.appVersion = appVersion;

    // This chip's own image object, built for its series; the engine keeps a
    // reference to the latest one as well.
    std::shared_ptr<BaseFileFormatInterface> image;
    // Any failure while creating or loading the image becomes a DownloadFailure with the Image
    // code.
    try {
        image = createImage(engine.imagePath, cInfo);
        channel.imageType = image->extension;
        image->loadFile(engine.imagePath);
    } catch (const std::exception& failure) {
        throw DownloadFailure(FailureCode::Image, failure.what());
    }
    // The new image is stored on the channel and in the engine only after it has loaded.
    channel.image = image;
    engine.image = std::move(image);

    if (stage == kStageProduct) {
        timing = getLe16(f + kOffsetProductTiming);
    }
    const int eInfo = static_cast<std::int16_t>(getLe16(f + kOffsetEInfo));

    // Worked example: timing 0x0364 gives syncMs 0x64 = 100 and multiplier 3. The receive timeout
    // is then 300 ms, and for CInfo 1 the USB sync timeout is 9,600 ms. A zero high byte counts as
    // a multiplier of 1.
    const int syncMs = timing & 0xFF;
    const int multiplier = (timing >> 8) != 0 ? (timing >> 8) : 1;
    std::string line = prefix + "\nchip Stage:" + chipStageText(stage) + "\nCSN:" + channel.csn +
                       formatText("\nCInfo:%04x", static_cast<unsigned>(cInfo)) + "\nESN:" + esn +
                       formatText("\nEInfo:%04x", static_cast<unsigned>(eInfo)) +
                       formatText("\nApp version:%04x", static_cast<unsigned>(appVersion)) + "\n" +
                       formatText("uart sync timeout:%dms\n", syncMs);
    if (cInfo == 1) {
        line += formatText("usb sync timeout:%dms\n", multiplier * syncMs * 32);
    }
    line += formatText("receive timeout:%dms\n", multiplier * syncMs);
    logWrite(line);
    logWrite(prefix + "step1...\n");

    // A product-stage chip needs a signed image whose type fits its series: CInfo 0 takes sig,
    // CInfo 1 takes sigx or sigx_1, and other series take any type.
    if (stage == kStageProduct) {
        if (!isSignedImage(channel.image->filePath)) {
            throw ErrorStateException("未签名固件");
        }
        const bool matches = cInfo == 0   ? equalsNoCase(channel.imageType, "sig")
                             : cInfo == 1 ? isInListNoCase(channel.imageType, {"sigx", "sigx_1"})
                                          : true;
        if (!matches) {
            throw ErrorStateException("固件芯片不匹配");
        }
    }
    // Set only after the product-stage checks pass. Step 2 is then entered and its frame built.
    channel.chipRxTimeoutMs = multiplier * syncMs;
    channel.state = kStateStep2;
    buildStepFrame(engine, channel);
    return kStepSendTx;
}

int handleStep2Reply(DownloadEngine& engine, SerialEx& channel) {
    const std::string prefix = channelPrefix(channel.port.portNumber);
    logWrite(prefix + "step2...\n");
    requireFrameLength(channel, kStatusReplyMinLength, "step2 reply");
    // When parseStatus returns false, the channel stays in step 2, the same frame is rebuilt and a
    // retransmission is counted.
    if (parseStatus(receivedFrame(channel), prefix, "step2", "")) {
        channel.state = kStateStep3;
    } else {
        channel.state = kStateStep2;
        ++channel.attempt.retransmissions;
    }
    buildStepFrame(engine, channel);
    return kStepSendTx;
}

int handleStep3Reply(DownloadEngine& engine, SerialEx& channel) {
    const std::string prefix = channelPrefix(channel.port.portNumber);
    logWrite(prefix + "step3...\n");
    requireFrameLength(channel, kStatusReplyMinLength, "step3 reply");
    // Step 3 gives parseStatus a key-failure text and the Key code. A false result rebuilds and
    // resends step 3.
    if (!parseStatus(receivedFrame(channel), prefix, "step3", "公钥写入失败", FailureCode::Key)) {
        channel.state = kStateStep3;
        ++channel.attempt.retransmissions;
        buildStepFrame(engine, channel);
        return kStepSendTx;
    }
    channel.state = kStateData;
    // A key-only chip gets no data packet after step 3. The result tells the caller that nothing
    // goes out and the chip reports next.
    if (isKeyOnlyDownload(channel)) {
        return kStepKeyOnlyBlocksSent;
    }
    logWrite(prefix + "正在下载固件...\n");
    buildDataPacket(engine, channel);
    return kStepSendTx;
}

}  // namespace

void requireFrameLength(const SerialEx& channel, int needed, const std::string& what) {
    // For example, a 5-byte frame checked against the 7-byte status minimum throws with the
    // Unexpected code.
    if (channel.frameLength < needed) {
        throw DownloadFailure(FailureCode::Unexpected, formatText("%s%s too short: %d bytes, %d needed",
                                            channelPrefix(channel.port.portNumber).c_str(), what.c_str(),
                                            channel.frameLength, needed));
    }
}

std::string channelPrefix(int portNumber) {
    return formatText("串口[%d] ", portNumber);
}

std::string chipStageText(int chipStage) {
    switch (chipStage) {
        case kStageTest:
            return "test stage";
        case kStageDebug:
            return "debug stage";
        case kStageProduct:
            return "product stage";
        case kStageScrap:
            return "scrap stage";
        default:
            return "unknown stage";
    }
}

void buildStepFrame(DownloadEngine& engine, SerialEx& channel) {
    // Step 1 fills tx with kSyncLength sync bytes. A state naming any other step leaves tx and
    // txLength untouched.
    switch (static_cast<Command>(stepOfState(channel.state))) {
        case Command::Identity:
            std::fill_n(channel.tx.begin(), kSyncLength, kSyncByte);
            channel.txLength = kSyncLength;
            return;
        case Command::KeyBlock:
            buildBlockFrame(channel, commandCode(Command::KeyBlock), kStep2Length);
            return;
        case Command::Parameters:
            buildBlockFrame(channel, commandCode(Command::Parameters), kStep3Length);
            return;
        case Command::Data:
            buildDataPacket(engine, channel);
            return;
        default:
            return;
    }
}

int handleStepReply(DownloadEngine& engine, SerialEx& channel) {
    const std::span<const std::uint8_t> frame = receivedFrame(channel);
    // A frame under 2 bytes, or one that does not start with the chip lead byte, returns
    // kStepSendTx with tx unchanged. The frame already in tx then goes out again.
    if (frame.size() < 2 || frame[0] != kChipLead) {
        return kStepSendTx;
    }
    switch (static_cast<Command>(frame[1])) {
        case Command::Identity:
            // An identity counts only while the handshake is awaited, and commands 2 to 4 only
            // after it. Any other pairing resends tx as it stands.
            return channel.awaitingHandshake ? handleIdentity(engine, channel) : kStepSendTx;
        case Command::KeyBlock:
            return channel.awaitingHandshake ? kStepSendTx : handleStep2Reply(engine, channel);
        case Command::Parameters:
            return channel.awaitingHandshake ? kStepSendTx : handleStep3Reply(engine, channel);
        case Command::Data:
            return channel.awaitingHandshake ? kStepSendTx : handleDataReply(engine, channel);
        default:
            return kStepSendTx;
    }
}

bool isKeyOnlyDownload(const SerialEx& channel) {
    // packetNumber 1 means no data packet has been acknowledged yet. After status Ok raises it to
    // 2, the channel no longer counts as key-only.
    return channel.cInfo == 1 && channel.chipStage == kStageDebug &&
           isInListNoCase(channel.imageType, {"sigx", "sigx_1"}) && channel.packetNumber == 1;
}

void buildDataPacket(DownloadEngine& engine, SerialEx& channel) {
    BaseFileFormatInterface& image = channelImage(channel);
    channel.state = kStateData;
    {
        // The engine's packetLock lets only one channel at a time have its image fill a packet.
        std::lock_guard<std::mutex> lock(engine.packetLock);
        channel.txLength = 0;
        fillRequest(image, channel);
    }
    // A fill that writes nothing means the last packet is already done. The channel moves to
    // verify with nothing to send.
    if (channel.txLength == 0) {
        channel.state = kStateVerify;
        return;
    }
    logRaw("%s串口[%d] 第[%d]包数据\n", logTimestamp().c_str(), channel.port.portNumber, channel.packetNumber);
    finishFrame(channel.tx, channel);
    channel.state = kStateData;
    // The counted payload leaves out the header and 2 further bytes of the finished frame.
    const int dataBytes = channel.txLength - kFrameHeaderSize - 2;
    ++channel.attempt.packets;
    channel.attempt.bytesSent += dataBytes;
}

int handleDataReply(DownloadEngine& engine, SerialEx& channel) {
    requireFrameLength(channel, kStatusReplyMinLength, "step4 reply");
    const std::string prefix = channelPrefix(channel.port.portNumber);
    // The status is the byte at offset 4, which the 7-byte minimum has already covered.
    const auto status = static_cast<Status>(channel.frame[4]);
    // A key-only chip was sent no data packet: it may only report the key
    // written (3) or ask for that report again (4). Anything else would send
    // packet 2 without packet 1, or the step-3 frame once more.
    if (isKeyOnlyDownload(channel) && status != Status::Verification && status != Status::Again) {
        throw std::runtime_error(formatText("step%02x 非预期,请重新下载该设备", commandCode(Command::Data)));
    }
    switch (status) {
        case Status::Ok:
            // The packet number is advanced before the next packet is built, so the image fills
            // the next one. Progress is posted only when the engine has a window.
            ++channel.packetNumber;
            if (engine.window != nullptr) {
                // Steps still queued for the row are counted into one message.
                engine.window->postCoalesced(WM_PROGRESS_STEP, static_cast<WParam>(channel.channelIndex));
            }
            buildDataPacket(engine, channel);
            return kStepSendTx;
        case Status::DeviceCrc:
            throw DownloadFailure(FailureCode::Crc, prefix + "step4" + uiText(kTextDeviceCrc));
        case Status::Length:
            throw DownloadFailure(FailureCode::Length, prefix + "step4" + uiText(kTextLength));
        case Status::Verification:
            if (isKeyOnlyDownload(channel)) {
                logWrite(prefix + " write public key succ\n");
                return kStepKeyOnlyKeyWritten;
            }
            throw DownloadFailure(FailureCode::Verify, prefix + "step4" + uiText(kTextVerification));
        case Status::Again:
            if (isKeyOnlyDownload(channel)) {
                return kStepKeyOnlyRetransmit;
            }
            // The packet in tx is sent once more.
            channel.state = kStateData;
            ++channel.attempt.retransmissions;
            return kStepSendTx;
        default:
            // Anything else: the same packet goes out again.
            ++channel.attempt.retransmissions;
            return kStepSendTx;
    }
}

}  // namespace qv
