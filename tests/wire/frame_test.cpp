/*
 * Tests the frame helpers a channel uses on the wire. finishFrame takes a draft whose
 * little-endian length L sits at bytes 2–3 and counts the payload plus the two CRC bytes, so a
 * frame is 4 + L bytes; it writes the CRC-16 low byte first and leaves the frame in the channel's
 * TxFrame. checkFrameCrc accepts only a whole frame whose L and check value agree. isReplyTo
 * matches the chip's lead byte and the command. parseStatus turns a status byte into success, a
 * retransmission, or a runtime_error with the operator's text in the chosen language.
 */
#include "engine/channel_frame.h"

#include "log/download_log.h"
#include "support/chip_frames.h"
#include "support/temp_dir.h"
#include "text/ui_text.h"
#include "wire/le_bytes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::chipFrame;

// Copies what the channel's view exposes into a vector, so whole frames can be compared with
// EXPECT_EQ.
Bytes txOf(const TxFrame& tx) {
    const auto bytes = tx.view();
    return Bytes(bytes.begin(), bytes.end());
}

TEST(FinishFrame, StepSixFinishFrameIsExact) {
    TxFrame channel;
    // L is 3: one payload byte plus two CRC bytes, giving 4 + 3 = 7 bytes. The two zeros are
    // overwritten with C3 69, the CRC 0x69C3 low byte first.
    Bytes draft{0x55, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00};
    finishFrame(draft, channel);
    EXPECT_EQ(txOf(channel), (Bytes{0x55, 0x06, 0x03, 0x00, 0x03, 0xC3, 0x69}));
}

TEST(FinishFrame, LastDataPacketOfTwoHundredBytes) {
    TxFrame channel;
    Bytes draft(1100, 0xEE);  // builders draft into a buffer larger than the frame
    draft[0] = kToolLead;
    draft[1] = 0x04;
    // L = 202 is the 200 data bytes plus 2 CRC bytes. It reads back as CA 00 at bytes 2–3, and the
    // frame is 4 + 202 = 206 bytes; the 0xEE filler beyond it is not sent.
    putLe16(draft.data() + 2, 200 + 2);
    for (int i = 0; i < 200; ++i) {
        draft[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
    }
    finishFrame(draft, channel);

    ASSERT_EQ(channel.length, 206);
    const Bytes tx = txOf(channel);
    EXPECT_EQ(tx[2], 0xCA);
    EXPECT_EQ(tx[3], 0x00);
    // Only the first 204 bytes come from the draft; the last two are the CRC, which replaces the
    // filler there.
    EXPECT_EQ(Bytes(tx.begin(), tx.begin() + 204), Bytes(draft.begin(), draft.begin() + 204));
    EXPECT_TRUE(checkFrameCrc(tx));
}

// The channel's own buffer is both the draft and the destination, and the result still matches
// finishing a separate draft.
TEST(FinishFrame, DraftMayBeTheChannelsOwnBuffer) {
    TxFrame channel;
    Bytes expected{0x55, 0x06, 0x03, 0x00, 0x03, 0xC3, 0x69};
    std::copy(expected.begin(), expected.begin() + 5, channel.bytes.begin());
    finishFrame(channel.bytes, channel);
    EXPECT_EQ(txOf(channel), expected);
}

TEST(FinishFrame, RefusesFramesThatDoNotFitAndLeavesTheChannelAlone) {
    TxFrame channel;
    Bytes finish{0x55, 0x06, 0x03, 0x00, 0x03, 0, 0};
    finishFrame(finish, channel);
    const Bytes before = txOf(channel);

    // `fits` is exactly kTxSize bytes with L = kTxSize − 4. `tooLong` is one byte more with a
    // matching L, so it is refused for its size alone.
    Bytes fits(kTxSize, 0);
    putLe16(fits.data() + 2, kTxSize - 4);
    Bytes tooLong(kTxSize + 1, 0);
    putLe16(tooLong.data() + 2, kTxSize - 3);
    // L = 0x10 asks for 4 + 16 = 20 bytes, but the draft holds only 7.
    Bytes draftShorterThanL{0x55, 0x04, 0x10, 0x00, 1, 2, 3};

    EXPECT_THROW(finishFrame(tooLong, channel), std::runtime_error);
    EXPECT_THROW(finishFrame(draftShorterThanL, channel), std::runtime_error);
    // Neither refused call touched the channel: it still holds the finish frame from before.
    EXPECT_EQ(txOf(channel), before);

    finishFrame(fits, channel);
    EXPECT_EQ(channel.length, kTxSize);
}

TEST(CheckFrameCrc, AcceptsOnlyWholeFramesWithTheirOwnCheckValue) {
    // Flipping the last byte changes the CRC's high byte; each command is tried so that no single
    // command byte passes by chance.
    const Bytes good = chipFrame(0x02, {0x00});
    EXPECT_TRUE(checkFrameCrc(good));

    for (std::uint8_t command : {0x01, 0x02, 0x04, 0x10}) {
        Bytes bad = chipFrame(command, {0x00});
        bad.back() ^= 0x01;
        EXPECT_FALSE(checkFrameCrc(bad)) << int(command);
    }
    Bytes corruptedPayload = good;
    corruptedPayload[4] = 0x01;
    EXPECT_FALSE(checkFrameCrc(corruptedPayload));

    // A frame cut short, or one whose L claims more than arrived, never passes.
    EXPECT_FALSE(checkFrameCrc(Bytes(good.begin(), good.end() - 1)));
    // Three bytes do not even hold the whole length field.
    EXPECT_FALSE(checkFrameCrc(Bytes(good.begin(), good.begin() + 3)));
    Bytes lyingLength = good;
    // An L of 0xFF claims far more bytes than the frame holds.
    lyingLength[2] = 0xFF;
    EXPECT_FALSE(checkFrameCrc(lyingLength));
}

TEST(IsReplyTo, TellsCommandsAndSendersApart) {
    const Bytes reply = chipFrame(0x03, {0x00});
    EXPECT_TRUE(isReplyTo(reply, Command::Parameters));
    EXPECT_FALSE(isReplyTo(reply, Command::KeyBlock));
    Bytes fromTool = reply;
    fromTool[0] = kToolLead;
    EXPECT_FALSE(isReplyTo(fromTool, Command::Parameters));
    // A lone lead byte has no command byte to compare.
    EXPECT_FALSE(isReplyTo(Bytes{kChipLead}, Command::Parameters));
}

// Every failing status, with its message in both languages.
struct StatusCase {
    std::uint8_t status;
    const char* prefix;
    const char* step;
    const char* stepText;
    const char* chinese;
    const char* english;
};

// The expected text is prefix + step + the table text for the status: 1, 2, 3 and 6 map to entries
// 35–38, and any other status maps to 39; each of these starts with its own colon. Only status 5
// uses stepText. It is placed after a bare ":" as given, untranslated, and may be empty; status
// 0xFF ignores its stepText. Status 4 is absent because it means retransmission.
const StatusCase kFailures[] = {
    {1, "串口[3] ", "step2", "", "串口[3] step2:下位机CRC校验失败", "串口[3] step2: Device CRC verification failed"},
    {2, "串口[3] ", "step2", "", "串口[3] step2:长度错误", "串口[3] step2: Length error"},
    {3, "", "step5", "", "step5:校验错误", "step5: Verification error"},
    {5, "串口[12] ", "step3", "公钥写入失败", "串口[12] step3:公钥写入失败", "串口[12] step3:公钥写入失败"},
    {5, "", "step6", "擦除或写入错误\n", "step6:擦除或写入错误\n", "step6:擦除或写入错误\n"},
    {5, "", "step10", "", "step10:", "step10:"},
    {6, "", "step6", "", "step6:起始地址错误", "step6: Start address error"},
    {7, "", "step10", "", "step10:未知错误", "step10: Unknown error"},
    {0xFF, "串口[3] ", "step3", "公钥写入失败", "串口[3] step3:未知错误", "串口[3] step3: Unknown error"},
};

class ParseStatus : public ::testing::Test {
protected:
    // useChinese is a global, so it is reset here to keep later tests in English.
    void TearDown() override { useChinese = false; }

    std::string failureOf(const StatusCase& c) {
        try {
            // The byte after the status does not appear in any expected message.
            parseStatus(chipFrame(0x02, {c.status, 0x55}), c.prefix, c.step, c.stepText);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        // If no error is raised, this text shows in the failed comparison.
        return "(nothing raised)";
    }
};

TEST_F(ParseStatus, FailuresCarryPrefixStepAndStatusText) {
    for (const StatusCase& c : kFailures) {
        useChinese = true;
        EXPECT_EQ(failureOf(c), c.chinese) << "status " << int(c.status);
        useChinese = false;
        EXPECT_EQ(failureOf(c), c.english) << "status " << int(c.status);
    }
}

TEST_F(ParseStatus, SuccessAndRetransmission) {
    test::TempDir dir;
    DownloadLog log;
    ASSERT_TRUE(log.openDownloadLog(dir.path()));

    // Status 0 returns true. Status 4 returns false in both languages without raising, which is
    // the retransmission case.
    EXPECT_TRUE(parseStatus(chipFrame(0x02, {0x00}), "串口[3] ", "step2", ""));
    for (bool chinese : {true, false}) {
        useChinese = chinese;
        EXPECT_FALSE(parseStatus(chipFrame(0x02, {0x04}), "串口[3] ", "step2", ""));
    }
    // Reading a status writes nothing: the channel's session traces the
    // retransmission.
    EXPECT_EQ(test::readFile(log.path()), "file log\n");
}

TEST_F(ParseStatus, ReplyWithoutStatusByteIsAnUnknownError) {
    // Two cases throw: a well-formed reply with no payload, and a bare header whose L of 3
    // promises bytes that never came.
    const Bytes empty = chipFrame(0x05, {});
    EXPECT_THROW(parseStatus(empty, "", "step5", ""), std::runtime_error);
    EXPECT_THROW(parseStatus(Bytes{kChipLead, 0x05, 0x03, 0x00}, "", "step5", ""), std::runtime_error);
}

}  // namespace
}  // namespace qv
