// The protocol of one channel on byte arrays: the chip's replies go in, the
// frames, delays and outcomes the session answers with come out. Time is
// what the session is told: a send delay ends when the test says so.
#include "engine_test_support.h"

#include "config/extra_files.h"
#include "engine/channel_session.h"
#include "engine/serial_ex.h"
#include "text/ui_text.h"
#include "wire/crc.h"

#include <algorithm>
#include <optional>

namespace qv::test {
namespace {

using Kind = SessionAction::Kind;

// Drives one ChannelSession directly with chip frames built by the support helpers, then checks
// the action list each call returns: frames sent at once or after a delay, trace and log lines,
// and outcomes such as success, failure, retransmission or time-out. The SessionTest fixture does
// what the batch would do around the session: reply() starts the download as soon as a chip is
// identified, and nextFrame() ends a pending send delay itself by calling onSendDelayEnded.
// handshake and runUntilDue walk a session through sync, identity, steps 2 and 3, the data packets
// and verify, so each test begins at the step it probes. kFinishFrame is the exact step-6 frame a
// Q8 chip is sent once its extra areas, if it has any, are done.
const Bytes kFinishFrame{0x55, 0x06, 0x03, 0x00, 0x03, 0xC3, 0x69};
// Port number every context hands the session; it appears in the expected texts as "[3]".
constexpr int kPort = 3;

// Keeps only Send actions, in order; Write actions (the sync pattern) and SendAfter delays are
// skipped. An empty Send still counts, as an empty entry.
std::vector<Bytes> sentFrames(const SessionActions& actions) {
    std::vector<Bytes> frames;
    for (const SessionAction& a : actions) {
        if (a.kind == Kind::Send) frames.push_back(a.bytes);
    }
    return frames;
}

bool has(const SessionActions& actions, Kind kind) {
    return std::any_of(actions.begin(), actions.end(), [kind](const SessionAction& a) { return a.kind == kind; });
}

// Points into `actions`, so the result is valid only while that vector lives; nullptr when no
// action has the kind.
const SessionAction* find(const SessionActions& actions, Kind kind) {
    const auto at =
        std::find_if(actions.begin(), actions.end(), [kind](const SessionAction& a) { return a.kind == kind; });
    return at == actions.end() ? nullptr : &*at;
}

// Trace and log lines, in order, as one text.
std::string linesOf(const SessionActions& actions) {
    // Each line is followed by "|", so the expected strings below end in "|"; the result is empty
    // when there are no such lines.
    std::string text;
    for (const SessionAction& a : actions) {
        if (a.kind == Kind::Trace || a.kind == Kind::Log) text += a.text + "|";
    }
    return text;
}

// The members below make up the session's context; context() builds a new SessionContext from them
// for every call, and tests reset only session_ when they need a fresh channel.
class SessionTest : public ::testing::Test {
protected:
    // Clears the global flag before every test, whatever an earlier test left in it.
    SessionTest() { useChinese = false; }

    // The name's extension matters: the product-stage cases show that .bin, .sig and .sigx images
    // are treated differently.
    void useImage(const std::string& name, const Bytes& content) {
        engine_.imagePath = dir_.path() + name;
        writeFile(engine_.imagePath, content);
    }

    SessionContext context() { return SessionContext{kPort, engine_, extras_, extraLock_, eraseAll_, usb_}; }

    // A chip frame, handled as the batch does: an identity it takes starts
    // the download at once.
    SessionActions reply(const Bytes& frame) {
        SessionActions actions = session_.onFrame(frame, context());
        // Only a ChipIdentified action leads to beginDownload; a refused identity carries none, so
        // no download starts and only the identity's own actions come back.
        if (has(actions, Kind::ChipIdentified)) {
            SessionActions started = session_.beginDownload();
            actions.insert(actions.end(), started.begin(), started.end());
        }
        return actions;
    }

    // The frame a reply leads to: sent at once, or after its delay, which
    // must be `delayMs`.
    Bytes nextFrame(const SessionActions& actions, int delayMs = 0) {
        // A delayed frame: the delay must match, nothing may have gone out yet, and the frame is
        // whatever onSendDelayEnded sends.
        if (const SessionAction* later = find(actions, Kind::SendAfter)) {
            EXPECT_EQ(later->value, delayMs);
            EXPECT_TRUE(sentFrames(actions).empty());
            const std::vector<Bytes> frames = sentFrames(session_.onSendDelayEnded());
            // Anything but exactly one frame yields empty Bytes, which acknowledgePackets takes as
            // the end of the packets.
            return frames.size() == 1 ? frames[0] : Bytes{};
        }
        // Without a SendAfter the caller must not expect a delay, so a test that names one fails
        // if the frame went out at once.
        EXPECT_EQ(delayMs, 0) << "sent at once";
        const std::vector<Bytes> frames = sentFrames(actions);
        return frames.size() == 1 ? frames[0] : Bytes{};
    }

    void startSync() {
        session_.startSyncPhase();
        // The first tick must write ten 0x99 bytes; since this is an ASSERT in a helper, a failure
        // returns only from startSync and the test goes on.
        ASSERT_EQ(session_.onSyncTick().at(0).bytes, Bytes(10, 0x99));
    }

    // Sync, identity, steps 2 and 3 accepted: the actions of the step-3 reply.
    SessionActions handshake(const Identity& identity = {}) {
        startSync();
        // The identity's step-2 frame (293 bytes) waits 100 ms on a fresh channel.
        EXPECT_EQ(nextFrame(reply(identityFrame(identity)), 100).size(), 293u);
        EXPECT_EQ(nextFrame(reply(statusReply(0x02, 0))).size(), 278u);  // 20 ms announced: no wait
        // Returns the step-3 reply's actions without reading them: they hold the first data
        // packet, or nothing for a key-only chip.
        return reply(statusReply(0x03, 0));
    }

    // Acknowledges `first` and every packet after it; returns them all.
    std::vector<Bytes> acknowledgePackets(Bytes first) {
        std::vector<Bytes> packets;
        // The loop ends when a reply yields no frame. After the last packet the session sends one
        // empty Send (the watchdog restart), and nextFrame returns that empty frame. Example: a
        // 2049-byte image gives three packets, and the third acknowledgement ends the loop.
        for (Bytes packet = std::move(first); !packet.empty();) {
            // Byte 1 of every data packet is the 0x04 command that its reply repeats.
            EXPECT_EQ(packet[1], 0x04);
            packets.push_back(packet);
            const SessionActions actions = reply(statusReply(0x04, 0));
            EXPECT_TRUE(has(actions, Kind::PacketAcknowledged));
            packet = nextFrame(actions);
        }
        return packets;
    }

    // A whole download up to the reply `command` is due; the actions of the
    // frame it answers.
    SessionActions runUntilDue(std::uint8_t command, const Identity& identity = {}) {
        // Returns the actions of the frame the awaited reply answers: for 0x02 the identity (the
        // step-2 frame still waits its 100 ms, so the caller must call nextFrame with 100), for
        // 0x03 the step-2 reply, for 0x04 the step-3 reply with the first packet unread, for 0x05
        // nothing, and for any other command the verify reply.
        startSync();
        SessionActions last = reply(identityFrame(identity));
        if (command == 0x02) return last;
        nextFrame(last, 100);
        last = reply(statusReply(0x02, 0));
        // Steps 2 and 3 are answered without their frames being read; runUntilDue does not check
        // that those frames were sent.
        if (command == 0x03) return last;
        last = reply(statusReply(0x03, 0));
        if (command == 0x04) return last;
        acknowledgePackets(nextFrame(last));
        // acknowledgePackets has already used the last packet's actions, so none are left to
        // return for 0x05.
        last = {};
        if (command == 0x05) return last;
        return reply(statusReply(0x05, 0));
    }

    TempDir dir_;
    DownloadEngine engine_;
    ExtraFileList extras_;
    std::mutex extraLock_;
    bool eraseAll_ = false;
    bool usb_ = false;
    ChannelSession session_;
};

// Strips the 4 header bytes and the 2 trailing bytes of each packet. Example: 2049 bytes arrive as
// 1024 + 1024 + 1.
Bytes payloadOf(const std::vector<Bytes>& packets) {
    Bytes data;
    for (const Bytes& packet : packets) data.insert(data.end(), packet.begin() + 4, packet.end() - 2);
    return data;
}

TEST_F(SessionTest, StateWordsFollowTheDownloadFromSyncToFinish) {
    useImage("app.bin", patternBytes(2049));
    EXPECT_EQ(session_.state(), kStateIdle);
    session_.startSyncPhase();
    EXPECT_TRUE(session_.awaitingHandshake());
    // A sync tick yields one Write action; Write, unlike Send, starts no reply wait.
    const SessionActions tick = session_.onSyncTick();
    ASSERT_EQ(tick.size(), 1u);
    EXPECT_EQ(tick[0].kind, Kind::Write) << "the sync pattern awaits no reply";
    EXPECT_EQ(session_.state(), kStateSync);

    const SessionActions identified = reply(identityFrame({}));
    EXPECT_TRUE(has(identified, Kind::StopSyncTimer));
    EXPECT_TRUE(has(identified, Kind::IdentityArrived));
    EXPECT_NE(linesOf(identified).find("延时时间为:[100]ms"), std::string::npos) << "a fresh channel waits 100 ms";
    EXPECT_EQ(session_.state(), kStateStep2);
    // The CSN is the default identity's six serial bytes written as hex.
    EXPECT_EQ(session_.csn(), "001122334455");
    // Before any timing is announced the chip's receive time-out is 20 ms.
    EXPECT_EQ(session_.chipRxTimeoutMs(), 20);
    const Bytes step2 = nextFrame(identified, 100);
    ASSERT_EQ(step2.size(), 293u);
    // Bytes 4 and 5 are read as a little-endian word.
    EXPECT_EQ(step2[4] | (step2[5] << 8), 0x1111) << "the chip's own stage heads step 2";

    const SessionActions step2Reply = reply(statusReply(0x02, 0));
    // The exact lines of an accepted step-2 reply, each ending in "\n" and then the "|" that
    // linesOf adds.
    EXPECT_EQ(linesOf(step2Reply), "串口[3] step2...\n|parseResult :0\n|");
    EXPECT_EQ(session_.state(), kStateStep3);
    ASSERT_EQ(nextFrame(step2Reply).size(), 278u);

    const SessionActions step3Reply = reply(statusReply(0x03, 0));
    EXPECT_EQ(session_.state(), kStateData);
    const std::vector<Bytes> packets = acknowledgePackets(nextFrame(step3Reply));
    ASSERT_EQ(packets.size(), 3u);
    // The last packet carries the one byte left of 2049 after two 1024-byte packets, plus 6 bytes
    // of framing: 7.
    EXPECT_EQ(packets[2].size(), 7u);
    EXPECT_EQ(payloadOf(packets), patternBytes(2049));
    // The state moves to verify on the last acknowledgement, before any 0x05 reply arrives.
    EXPECT_EQ(session_.state(), kStateVerify);

    const SessionActions verified = reply(statusReply(0x05, 0));
    EXPECT_NE(linesOf(verified).find("串口[3]  step5:verify success!"), std::string::npos);
    EXPECT_EQ(nextFrame(verified), kFinishFrame) << "a Q8 chip gets the finish frame, even without extra areas";
    EXPECT_EQ(session_.state(), kStateExtraFinish);
    // The reply to the finish frame ends the download with Succeeded.
    EXPECT_TRUE(has(reply(statusReply(0x06, 0)), Kind::Succeeded));
}

TEST_F(SessionTest, AfterTheLastPacketOnlyTheWatchdogRuns) {
    useImage("app.bin", patternBytes(100));
    // Sent before any sync phase, so the session is still idle: the reply is only logged and
    // nothing fails.
    const SessionActions lastAck = reply(statusReply(0x04, 0));  // idle: only logged
    EXPECT_EQ(linesOf(lastAck), "step04 error,请重新下载该设备|");
    EXPECT_FALSE(has(lastAck, Kind::Failed));

    const Bytes packet = nextFrame(handshake());
    // A 100-byte image fits in one packet: 100 + 6 = 106 bytes.
    ASSERT_EQ(packet.size(), 106u);
    const SessionActions actions = reply(statusReply(0x04, 0));
    const SessionAction* sent = find(actions, Kind::Send);
    ASSERT_NE(sent, nullptr) << "an empty send restarts the reply watchdog";
    EXPECT_TRUE(sent->bytes.empty());
    EXPECT_EQ(session_.state(), kStateVerify);
}

// The step-3 frame waits for the receive time-out the chip announced, less
// 100 ms, at most 100 ms.
struct DelayCase {
    // The timing word the chip's identity announces.
    std::uint16_t debugTiming;
    // The delay expected before the step-3 frame; 0 means it is sent at once.
    int delayMs;
};

class SessionSendDelayTest : public SessionTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(SessionSendDelayTest, StepThreeFollowsTheAnnouncedReceiveTimeOut) {
    useImage("app.bin", patternBytes(2049));
    startSync();
    Identity identity;
    identity.debugTiming = GetParam().debugTiming;
    nextFrame(reply(identityFrame(identity)), 100);
    // The delay applies to the frame that answers the step-2 reply; the identity's own 100 ms wait
    // comes before it and is checked separately.
    const Bytes step3 = nextFrame(reply(statusReply(0x02, 0)), GetParam().delayMs);
    ASSERT_EQ(step3.size(), 278u);
    EXPECT_EQ(step3[1], 0x03);
}

// Worked numbers: 150 ms less 100 gives 50; 100 ms or less gives 0, so the frame goes out at once;
// 3 x 100 = 300 ms less 100 gives 200, which is capped to 100.
INSTANTIATE_TEST_SUITE_P(Timings, SessionSendDelayTest,
                         ::testing::Values(DelayCase{0x0096, 50},   // 150 ms announced
                                           DelayCase{0x0064, 0},    // 100 ms
                                           DelayCase{0x0014, 0},    // 20 ms
                                           DelayCase{0x0364, 100},  // 3 x 100 ms, capped
                                           DelayCase{0x0000, 0}));  // nothing announced

// A frame left waiting for its send delay belongs to its phase: a step-3
// reply that comes before the step-3 frame went out moves the channel on,
// and the old delay must not send whatever is queued by then (packet 1 a
// second time).
TEST_F(SessionTest, ReplyDuringTheSendDelayEndsTheDelayedFrame) {
    useImage("app.bin", patternBytes(2049));
    startSync();
    Identity slow;
    // 150 ms announced, less 100, gives the 50 ms wait.
    slow.debugTiming = 0x0096;  // 150 ms: the step-3 frame waits 50 ms
    nextFrame(reply(identityFrame(slow)), 100);
    const SessionActions step2Reply = reply(statusReply(0x02, 0));
    ASSERT_NE(find(step2Reply, Kind::SendAfter), nullptr);
    // sendPending reports the delayed step-3 frame until the delay ends or is cancelled.
    EXPECT_TRUE(session_.sendPending());

    // The step-3 reply comes while the step-3 frame is still waiting.
    const SessionActions early = reply(statusReply(0x03, 0));
    EXPECT_TRUE(has(early, Kind::CancelDelayedSend));
    EXPECT_FALSE(session_.sendPending());
    const std::vector<Bytes> now = sentFrames(early);
    ASSERT_EQ(now.size(), 1u);
    // Packet 1 goes out at once, as the early step-3 reply asks.
    EXPECT_EQ(now[0][1], 0x04);
    EXPECT_TRUE(session_.onSendDelayEnded().empty()) << "the ended phase's frame is not sent";
    // Packet 1 went out once, so the packet number is still 1.
    EXPECT_EQ(session_.packetNumber(), 1);
}

TEST_F(SessionTest, RetransmittedStep2WaitsItsDelayAgainAndKeepsItsFrame) {
    useImage("app.bin", patternBytes(2049));
    startSync();
    // With the default identity the step-2 frame waits the 100 ms of a fresh channel.
    const Bytes step2 = nextFrame(reply(identityFrame({})), 100);
    // Status 4 asks for the step-2 frame again.
    const SessionActions again = reply(statusReply(0x02, 4));
    EXPECT_EQ(linesOf(again), "串口[3] step2...\n|串口[3] step2:重传\n|parseResult :0\n|");
    EXPECT_TRUE(has(again, Kind::Retransmission));
    // With the 20 ms the default identity announces, the repeated frame has no wait and must be
    // byte-identical to the first.
    EXPECT_EQ(nextFrame(again), step2);
}

// A retransmission request brings the very same frame again.
struct RetransmitCase {
    // Case name, used as the test's name suffix.
    const char* name;
    // The command whose reply asks for the frame again.
    std::uint8_t command;
    // The status of that reply; for step 4 both 4 and 7 ask for it.
    std::uint8_t status;
};

class SessionRetransmitTest : public SessionTest, public ::testing::WithParamInterface<RetransmitCase> {};

TEST_P(SessionRetransmitTest, SameFrameIsSentAgain) {
    useImage("app.bin", patternBytes(2049));
    const RetransmitCase& c = GetParam();
    const SessionActions before = runUntilDue(c.command);
    // Only step 2 has the 100 ms wait after the identity; every other frame here goes out at once.
    const Bytes sent = c.command == 0x02 ? nextFrame(before, 100) : nextFrame(before);
    ASSERT_FALSE(sent.empty());
    // The number before the repeat; it must not change, since a repeated packet is not a new one.
    const int packetNumber = session_.packetNumber();
    const SessionActions again = reply(statusReply(c.command, c.status));
    EXPECT_TRUE(has(again, Kind::Retransmission));
    EXPECT_FALSE(has(again, Kind::PacketSent)) << "a packet sent again is counted once";
    EXPECT_EQ(nextFrame(again), sent);
    EXPECT_EQ(session_.packetNumber(), packetNumber);
}

INSTANTIATE_TEST_SUITE_P(Steps, SessionRetransmitTest,
                         ::testing::Values(RetransmitCase{"step2", 0x02, 4}, RetransmitCase{"step3", 0x03, 4},
                                           RetransmitCase{"step4", 0x04, 4}, RetransmitCase{"step4_other", 0x04, 7},
                                           RetransmitCase{"step6", 0x06, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// One failing reply, and the failure it must cause.
struct StatusCase {
    const char* name;
    std::uint8_t command;
    std::uint8_t status;
    // The identity's cInfo; 0 makes a Q7 chip, and only a Q7 chip reaches the 0x10 final report.
    std::int16_t cInfo;
    // The code the Failed action must carry.
    FailureCode code;
    // Its exact text; step 5, 6 and 10 texts carry no port prefix.
    const char* message;
};

class SessionFailureStatusTest : public SessionTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SessionFailureStatusTest, FailureStatusFailsWithItsCodeAndMessage) {
    const StatusCase& c = GetParam();
    useImage("app.bin", patternBytes(2049));
    Identity identity;
    identity.cInfo = c.cInfo;
    const SessionActions before = runUntilDue(c.command, identity);
    // The step-2 frame must be released from its delay before the step-2 reply can fail it.
    if (c.command == 0x02) nextFrame(before, 100);
    const int stateBefore = session_.state();
    const SessionActions actions = reply(statusReply(c.command, c.status));
    const SessionAction* failed = find(actions, Kind::Failed);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, c.message);
    EXPECT_EQ(failed->code, c.code);
    EXPECT_TRUE(sentFrames(actions).empty());
    // A failure leaves the state where it struck; only end() returns the session to idle.
    EXPECT_EQ(session_.state(), stateBefore) << "the record names the step the failure struck";
    session_.end();
    EXPECT_EQ(session_.state(), kStateIdle);
}

// Status 5 gives the key failure at step 3 but, at step 2, only the "step2:" prefix with code
// Unknown; unlisted statuses give "Unknown error". The step10 case uses cInfo 0 so that its verify
// leads to the final report.
INSTANTIATE_TEST_SUITE_P(
    Statuses, SessionFailureStatusTest,
    ::testing::Values(
        StatusCase{"step2_crc", 0x02, 1, 1, FailureCode::Crc, "串口[3] step2: Device CRC verification failed"},
        StatusCase{"step2_length", 0x02, 2, 1, FailureCode::Length, "串口[3] step2: Length error"},
        StatusCase{"step2_verification", 0x02, 3, 1, FailureCode::Verify, "串口[3] step2: Verification error"},
        StatusCase{"step2_own_text", 0x02, 5, 1, FailureCode::Unknown, "串口[3] step2:"},
        StatusCase{"step2_address", 0x02, 6, 1, FailureCode::Address, "串口[3] step2: Start address error"},
        StatusCase{"step2_unknown", 0x02, 0x42, 1, FailureCode::Unknown, "串口[3] step2: Unknown error"},
        StatusCase{"step3_key", 0x03, 5, 1, FailureCode::Key, "串口[3] step3:公钥写入失败"},
        StatusCase{"step3_length", 0x03, 2, 1, FailureCode::Length, "串口[3] step3: Length error"},
        StatusCase{"step4_crc", 0x04, 1, 1, FailureCode::Crc, "串口[3] step4: Device CRC verification failed"},
        StatusCase{"step4_length", 0x04, 2, 1, FailureCode::Length, "串口[3] step4: Length error"},
        StatusCase{"step4_verification", 0x04, 3, 1, FailureCode::Verify, "串口[3] step4: Verification error"},
        StatusCase{"step5_verification", 0x05, 3, 1, FailureCode::Verify, "step5: Verification error"},
        StatusCase{"step5_address", 0x05, 6, 1, FailureCode::Address, "step5: Start address error"},
        StatusCase{"step6_write", 0x06, 5, 1, FailureCode::FlashWrite, "step6:擦除或写入错误\n"},
        StatusCase{"step6_unknown", 0x06, 9, 1, FailureCode::Unknown, "step6: Unknown error"},
        StatusCase{"step10_crc", 0x10, 1, 0, FailureCode::Crc, "step10: Device CRC verification failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, FramesThatDoNotFitTheStateOrTheirCheckValueFail) {
    useImage("app.bin", patternBytes(2049));
    // Every packet is acknowledged, so the session waits for the verify reply.
    runUntilDue(0x05);
    // A data reply after the last packet is out of place for the state and fails with code
    // Unexpected.
    const SessionActions unexpected = reply(statusReply(0x04, 0));
    EXPECT_EQ(linesOf(unexpected), "step04 非预期,请重新下载该设备|");
    ASSERT_NE(find(unexpected, Kind::Failed), nullptr);
    EXPECT_EQ(find(unexpected, Kind::Failed)->code, FailureCode::Unexpected);

    // A new session; the fixture's engine, image and extras stay as they were.
    session_ = ChannelSession{};
    const SessionActions data = runUntilDue(0x04);
    nextFrame(data);
    Bytes reply04 = statusReply(0x04, 0);
    // Flipping the last byte breaks the frame's check value while leaving its command and status
    // intact.
    reply04.back() ^= 0xFF;
    const SessionActions bad = reply(reply04);
    ASSERT_NE(find(bad, Kind::Failed), nullptr);
    EXPECT_EQ(find(bad, Kind::Failed)->text, "step04 CRC检验:失败");
    // A failed check moves nothing on: still packet 1.
    EXPECT_EQ(session_.packetNumber(), 1);
}

TEST_F(SessionTest, ShortFramesFailBeforeAnyFieldIsRead) {
    useImage("app.bin", patternBytes(2049));
    nextFrame(runUntilDue(0x02), 100);
    // The first chip's CSN is set once its identity is taken.
    ASSERT_EQ(session_.csn(), "001122334455");
    session_.end();
    startSync();
    // A 20-byte body makes a 26-byte frame, six bytes more than the body, and the identity needs
    // 40.
    const SessionActions identity = reply(chipFrame(0x01, Bytes(20, 0x11)));
    ASSERT_NE(find(identity, Kind::Failed), nullptr);
    EXPECT_EQ(find(identity, Kind::Failed)->text, "串口[3] step1 identity too short: 26 bytes, 40 needed");
    EXPECT_FALSE(has(identity, Kind::ChipIdentified));
    // A rejected identity also clears the CSN left by the chip before it.
    EXPECT_EQ(session_.csn(), "") << "no serial number from an earlier chip";

    session_ = ChannelSession{};
    nextFrame(runUntilDue(0x02), 100);
    // A step-2 reply with an empty body is 6 bytes, one short of the 7 it needs.
    const SessionActions step2 = reply(chipFrame(0x02, {}));
    ASSERT_NE(find(step2, Kind::Failed), nullptr);
    EXPECT_EQ(find(step2, Kind::Failed)->text, "串口[3] step2 reply too short: 6 bytes, 7 needed");
}

TEST_F(SessionTest, Q7BinaryCarriesItsCrcAndAwaitsTheFinalReport) {
    useImage("app.bin", patternBytes(2048));
    Identity q7;
    // cInfo 0 makes the chip a Q7.
    q7.cInfo = 0;
    const std::vector<Bytes> packets = acknowledgePackets(nextFrame(handshake(q7)));
    Bytes expected = patternBytes(2048);
    // The CRC-16 of the whole image is appended high byte first: 2048 + 2 bytes, sent as 1024,
    // 1024 and 2.
    const std::uint16_t crc = crc16(expected.data(), expected.size());
    expected.push_back(static_cast<std::uint8_t>(crc >> 8));
    expected.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    EXPECT_EQ(payloadOf(packets), expected);

    const SessionActions verified = reply(statusReply(0x05, 0));
    // After verify a Q7 chip gets no step-6 frame and writes its flash on its own.
    EXPECT_TRUE(sentFrames(verified).empty()) << "no step 6 for a Q7 chip";
    EXPECT_TRUE(has(verified, Kind::StopWatchdog)) << "the chip reports when its flash is written";
    EXPECT_EQ(session_.state(), kStateFinalReport);
    // A final report with status 4 leaves the session waiting; nothing is sent again and the
    // watchdog stays stopped.
    const SessionActions again = reply(statusReply(0x10, 4));
    EXPECT_TRUE(session_.awaitingFinalReport());
    EXPECT_TRUE(sentFrames(again).empty());
    EXPECT_TRUE(has(again, Kind::StopWatchdog));
    EXPECT_TRUE(has(reply(statusReply(0x10, 0)), Kind::Succeeded));
}

TEST_F(SessionTest, Q7SignedImageSucceedsAtItsVerifyReport) {
    // A signed Q7 image is sent as its inner application, with no CRC added.
    useImage("app.SIG", signedFile(patternBytes(1500)));
    Identity q7;
    q7.cInfo = 0;
    EXPECT_EQ(payloadOf(acknowledgePackets(nextFrame(handshake(q7)))), patternBytes(1500));
    const SessionActions verified = reply(statusReply(0x05, 0));
    // For a signed image the verify report itself is the success; no final report is awaited.
    EXPECT_TRUE(has(verified, Kind::Succeeded));
    EXPECT_TRUE(sentFrames(verified).empty());
}

TEST_F(SessionTest, ExtraAreasAreWrittenOrErasedInStepSix) {
    const std::string written = dir_.path() + "param.bin";
    writeFile(written, patternBytes(1500, 9));
    const std::string ini = dir_.path() + "extra.ini";
    // Two areas: the first is written from param.bin, the second only erased.
    writeFile(ini, "[MainConfig Setting]\nExtraDownloadFile1Info=" + written +
                       "|0|0|1010000|0\nExtraDownloadFile2Info=" + dir_.path() + "erase.bin|1|0|1020000|2000\n");
    // The erased area's file exists but is empty.
    writeFile(dir_.path() + "erase.bin", Bytes{});
    extras_.loadExtraFiles(ini);
    ASSERT_EQ(extras_.size(), 2u);
    useImage("app.bin", patternBytes(100));
    acknowledgePackets(nextFrame(handshake()));

    const SessionActions verified = reply(statusReply(0x05, 0));
    const Bytes header1 = nextFrame(verified);
    // The first area's header is 49 bytes; only its first 15 are compared.
    ASSERT_EQ(header1.size(), 49u);
    EXPECT_EQ(Bytes(header1.begin(), header1.begin() + 15),
              (Bytes{0x55, 0x06, 0x2D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xDC, 0x05, 0x00, 0x00}));
    ASSERT_NE(find(verified, Kind::AreaProgressReset), nullptr);
    EXPECT_EQ(find(verified, Kind::AreaProgressReset)->value, 2);
    EXPECT_NE(linesOf(verified).find("[3]step6 正在下载额外文件1...\n"), std::string::npos);

    const Bytes data1 = nextFrame(reply(statusReply(0x06, 0)));
    // Byte 2 and 3 hold the frame's length, 1027, four less than its 1031 bytes.
    ASSERT_EQ(data1.size(), 1031u);
    EXPECT_EQ(data1[2] | (data1[3] << 8), 1027);
    const SessionActions piece1 = reply(statusReply(0x06, 0));
    EXPECT_TRUE(has(piece1, Kind::AreaPieceWritten));
    // 1500 bytes of area data leave 476 for the second piece after the first piece's 1024.
    EXPECT_NE(linesOf(piece1).find("currentPacketLen:476\n"), std::string::npos);
    const Bytes data2 = nextFrame(piece1);
    ASSERT_EQ(data2.size(), 483u);
    // Each data frame carries its area bytes from offset 5 up to its last 2 bytes: 1024 + 476 =
    // 1500.
    Bytes sent(data1.begin() + 5, data1.end() - 2);
    sent.insert(sent.end(), data2.begin() + 5, data2.end() - 2);
    EXPECT_EQ(sent, patternBytes(1500, 9));

    const SessionActions piece2 = reply(statusReply(0x06, 0));
    EXPECT_TRUE(has(piece2, Kind::AreaPieceWritten));
    // After the written area, the reply brings the erase-only area's header and no progress reset.
    EXPECT_FALSE(has(piece2, Kind::AreaProgressReset)) << "an erased area leaves the bar alone";
    const Bytes header2 = nextFrame(piece2);
    ASSERT_EQ(header2.size(), 49u);
    EXPECT_EQ(header2[5], 1) << "erase only";
    // An erase-only area goes straight from its header's reply to the finish frame.
    EXPECT_EQ(nextFrame(reply(statusReply(0x06, 0))), kFinishFrame) << "an erased area gets no data frame";
    EXPECT_TRUE(has(reply(statusReply(0x06, 0)), Kind::Succeeded));
}

TEST_F(SessionTest, KeyOnlyChipIsDownloadedOnceMoreAfterItsKeyReport) {
    useImage("app.sigx", signedFile(patternBytes(1500)));
    // The default identity is a Q8 chip, and with a .sigx image step 3 carries the key blocks
    // only.
    const SessionActions step3 = handshake();  // a Q8 chip in debug stage
    EXPECT_TRUE(sentFrames(step3).empty()) << "the key blocks only, no data packet";
    EXPECT_TRUE(has(step3, Kind::StopWatchdog)) << "writing the key may take longer than any reply";
    EXPECT_EQ(session_.state(), kStateData);
    EXPECT_TRUE(session_.awaitingChipReport());

    // Status 3 is the key report; the log names the serial path and a second download.
    const SessionActions written = reply(statusReply(0x04, 3));
    EXPECT_EQ(linesOf(written), "串口[3]  write public key succ\n|parseResult :2\n|serial:二次下载\n|");
    EXPECT_TRUE(has(written, Kind::KeyWritten));
    EXPECT_TRUE(session_.secondDownloadPending());
    session_.startSyncPhase();  // what the batch does for the second download
    // After the batch restarts sync, a repeated key report is only logged.
    const SessionActions repeated = reply(statusReply(0x04, 3));
    EXPECT_EQ(linesOf(repeated), "多次收到回复,不处理\n|");
    EXPECT_FALSE(has(repeated, Kind::KeyWritten)) << "one second download";

    ASSERT_EQ(session_.onSyncTick().size(), 1u);
    Identity product;
    product.stage = 0x7777;
    // The default 20 ms means the step-2 frame follows the product-stage identity at once.
    const Bytes step2 = nextFrame(reply(identityFrame(product)));  // no wait: the chip announced 20 ms
    ASSERT_EQ(step2.size(), 293u);
    // The product-stage identity takes the second download, so none is pending any more.
    EXPECT_FALSE(session_.secondDownloadPending());
    ASSERT_EQ(nextFrame(reply(statusReply(0x02, 0))).size(), 278u);
    // 1024 data bytes + 6 of framing: the first real packet.
    EXPECT_EQ(nextFrame(reply(statusReply(0x03, 0))).size(), 1030u) << "now the data follows";
}

TEST_F(SessionTest, KeyOnlyReportOverAChipPortIsLoggedAsSuch) {
    // Over a USB channel the same report logs "cdc" where a serial port logs "serial".
    usb_ = true;
    useImage("app.sigx", signedFile(patternBytes(1500)));
    handshake();
    EXPECT_EQ(linesOf(reply(statusReply(0x04, 3))), "串口[3]  write public key succ\n|parseResult :2\n|cdc :二次下载|");
}

class SessionKeyOnlyDataReplyTest : public SessionTest, public ::testing::WithParamInterface<std::uint8_t> {};

// A key-only chip got no data packet: any data reply but the key report (3)
// and its retransmission (4) is unexpected, and nothing is sent for it.
TEST_P(SessionKeyOnlyDataReplyTest, ReplyOtherThanTheKeyReportFailsAsUnexpected) {
    useImage("app.sigx", signedFile(patternBytes(3000)));
    handshake();
    const SessionActions actions = reply(statusReply(0x04, GetParam()));
    ASSERT_NE(find(actions, Kind::Failed), nullptr);
    EXPECT_EQ(find(actions, Kind::Failed)->text, "step04 非预期,请重新下载该设备");
    EXPECT_TRUE(sentFrames(actions).empty());
    // No packet went out and none is counted: still packet 1.
    EXPECT_EQ(session_.packetNumber(), 1);
}

// Statuses 3 and 4 are left out, since those are the key report and its repeat.
INSTANTIATE_TEST_SUITE_P(Statuses, SessionKeyOnlyDataReplyTest, ::testing::Values(0, 1, 2, 5, 7),
                         [](const auto& info) { return "status" + std::to_string(info.param); });

struct ProductStageCase {
    const char* image;
    // The identity's cInfo; 0 and 1 each match only one kind of signed image.
    std::int16_t cInfo;
    const char* failure;  // empty: accepted
};

class SessionProductStageTest : public SessionTest, public ::testing::WithParamInterface<ProductStageCase> {};

TEST_P(SessionProductStageTest, ProductStageChipTakesOnlyASignedImageOfItsSeries) {
    const std::string name = GetParam().image;
    const Bytes application = patternBytes(1500);
    // Only a .bin image is written as the plain application; every other name gets the signed
    // file.
    useImage(name, name.ends_with(".bin") ? application : signedFile(application));
    startSync();
    Identity identity;
    identity.stage = 0x7777;
    identity.cInfo = GetParam().cInfo;
    const SessionActions actions = reply(identityFrame(identity));
    const std::string failure = GetParam().failure;
    if (failure.empty()) {
        EXPECT_EQ(nextFrame(actions, 100).size(), 293u);
        return;
    }
    const SessionAction* failed = find(actions, Kind::Failed);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, failure);
    EXPECT_EQ(failed->code, FailureCode::RefusedImage);
    // The Failed action's value is 1 for a refused image.
    EXPECT_EQ(failed->value, 1) << "the channel takes no more frames until its next sync phase";
    EXPECT_FALSE(has(actions, Kind::ChipIdentified)) << "a refused chip starts no download";
    // The refused identity does not move the state past sync.
    EXPECT_EQ(session_.state(), kStateSync) << "the record names the identity";
}

// A .bin image is refused in product stage whatever the cInfo; .sigx with cInfo 0 and .sig with
// cInfo 1 are refused as a mismatch; .sig with 0, .SIGX with 1 (the extension's case does not
// matter) and .sig with 2 are accepted.
INSTANTIATE_TEST_SUITE_P(Images, SessionProductStageTest,
                         ::testing::Values(ProductStageCase{"app.bin", 0, "未签名固件"},
                                           ProductStageCase{"app.bin", 1, "未签名固件"},
                                           ProductStageCase{"app.sigx", 0, "固件芯片不匹配"},
                                           ProductStageCase{"app.sig", 1, "固件芯片不匹配"},
                                           ProductStageCase{"app.sig", 0, ""}, ProductStageCase{"app.SIGX", 1, ""},
                                           ProductStageCase{"app.sig", 2, ""}));

TEST_F(SessionTest, IdentityIsTracedWithItsTimeOuts) {
    useImage("app.bin", patternBytes(2049));
    startSync();
    Identity identity;
    // Traced as 20 ms for uart sync, 1280 ms for usb sync and 40 ms to receive.
    identity.debugTiming = 0x0214;
    // -1 is traced as its 32-bit two's complement, ffffffff.
    identity.eInfo = -1;
    const std::string lines = linesOf(reply(identityFrame(identity)));
    EXPECT_NE(lines.find("串口[3] \nchip Stage:debug stage\nCSN:001122334455\nCInfo:0001\nESN:"
                         "e0e1e2e3e4e5e6e7e8e9eaebecedeeef\nEInfo:ffffffff\nApp version:0100\n"
                         "uart sync timeout:20ms\nusb sync timeout:1280ms\nreceive timeout:40ms\n|串口[3] step1...\n|"),
              std::string::npos)
        << lines;
    // The receive time-out the trace names also becomes chipRxTimeoutMs.
    EXPECT_EQ(session_.chipRxTimeoutMs(), 40);
}

TEST_F(SessionTest, ReplyTimeOutEndsOnlyADownload) {
    useImage("app.bin", patternBytes(2049));
    session_.startSyncPhase();
    // In the sync phase a reply time-out produces no actions at all.
    EXPECT_TRUE(session_.onReplyTimeOut(kPort).empty()) << "the sync phase has no reply deadline";
    // The first data packet is out, so the session waits for its reply.
    nextFrame(runUntilDue(0x04));
    const SessionActions timedOut = session_.onReplyTimeOut(kPort);
    EXPECT_EQ(linesOf(timedOut), "com[3]timeout in data interaction!|");
    EXPECT_TRUE(has(timedOut, Kind::TimedOut));
}

TEST_F(SessionTest, SyncTickOutsideTheSyncPhaseSendsNothing) {
    useImage("app.bin", patternBytes(2049));
    nextFrame(runUntilDue(0x02), 100);
    // A tick after the handshake writes nothing and only logs a line; the state stays at step 2.
    const SessionActions tick = session_.onSyncTick();
    EXPECT_EQ(linesOf(tick), "握手成功\n|");
    EXPECT_EQ(session_.state(), kStateStep2);
}

}  // namespace
}  // namespace qv::test
