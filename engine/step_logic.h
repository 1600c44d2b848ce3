#pragma once
// One download's handshake and data steps on a channel: the frames the tool
// sends for steps 1 to 4 and what each chip reply of commands 1 to 4 does.
// Failures are thrown (std::runtime_error, or ErrorStateException for the
// product-stage rule); the receive handler fails the channel with their text.
#include "engine/serial_ex.h"

#include <string>

namespace qv {

// Results of handleStepReply.
enum StepResult : int {
    kStepSendTx = 0,             // tx holds the frame to send next
    kStepKeyOnlyBlocksSent = 1,  // key-only download: nothing to send, the chip reports next
    kStepKeyOnlyKeyWritten = 2,  // key-only download: the public key is written
    kStepKeyOnlyRetransmit = 3,  // key-only download: the chip asked again; nothing to send
};

// Smallest device frames whose fields are read: an identity reaches its App
// version word, a reply its status byte.
constexpr int kIdentityFrameMinLength = 40;
constexpr int kStatusReplyMinLength = 7;

// Throws a failure naming `what` when the channel's frame is shorter than
// `needed` bytes, so that no field is read from an earlier frame's bytes.
void requireFrameLength(const SerialEx& channel, int needed, const std::string& what);

// "串口[%d] ": begins the engine's log lines and step 2 to 4 failures.
std::string channelPrefix(int portNumber);
// "test stage", "debug stage", "product stage", "scrap stage" or "unknown stage".
std::string chipStageText(int chipStage);

// Builds into the channel's tx the frame of the step in bits 8..15 of its
// state: the sync pattern (step 1), the step-2 or step-3 frame from the
// channel's image, or the next data packet (step 4).
void buildStepFrame(DownloadEngine& engine, SerialEx& channel);

// Acts on the verified device frame in the channel's `frame` (commands 1 to
// 4) and returns a StepResult. An identity builds the image object for the
// chip and records its identity in the channel and in the engine.
int handleStepReply(DownloadEngine& engine, SerialEx& channel);

// A Q8 chip in debug stage given a .sigx or .sigx_1 image, before its first
// data packet: it only takes the key blocks and is then downloaded again.
bool isKeyOnlyDownload(const SerialEx& channel);

// Step 4: the channel's next data packet into tx (state 0x0400), or, after
// the last one, nothing (txLength 0) and state 0x0500.
void buildDataPacket(DownloadEngine& engine, SerialEx& channel);

// A data-packet reply: status 0 moves to the next packet and posts the
// progress step 0x6BC to the engine's window. In a key-only download only
// the key report (3) and its retransmission (4) are expected; any other
// status fails the channel as an unexpected reply.
int handleDataReply(DownloadEngine& engine, SerialEx& channel);

}  // namespace qv
