// A USB batch in virtual time: rows choose "USB", a channel closes its chip's
// port after each chip, watches it go and opens the chip port that comes
// back, whatever its COM number.
#include "engine_test_support.h"

#include <memory>

namespace qv::test {
namespace {

class UsbBatchTest : public EngineTest {
protected:
    void startUsbBatch(int rowCount) {
        window_->buildChannelRows(rowCount);
        for (int row = 0; row < rowCount; ++row) {
            window_->rows.fillPortBox(row, {});
            window_->onPortSelected(row, 0);  // "USB"
        }
        window_->setImage(makeImage("app.bin", 100));
        window_->onStartStop();
        ASSERT_TRUE(window_->batch.downloading()) << logText();
        ASSERT_TRUE(window_->batch.usbMode());
    }
};

TEST_F(UsbBatchTest, ChannelWaitsForItsChipPortToGoAndOpensTheOneThatComes) {
    auto chip = std::make_unique<ScriptedChip>(3, /*chipUsbPort=*/true);
    startUsbBatch(1);
    EXPECT_NE(logText().find("USB port found: COM3"), std::string::npos);
    EXPECT_FALSE(record(0).port.isOpen) << "closed at once: the chip is to reset first";
    EXPECT_TRUE(loop_.isTimerRunning(4003));

    loop_.advanceBy(100);
    EXPECT_NE(logText().find("COM port [3] still exists, continue detecting"), std::string::npos);
    EXPECT_TRUE(loop_.isTimerRunning(4003));

    chip.reset();  // the chip drops off the bus
    loop_.advanceBy(100);
    EXPECT_NE(logText().find("串口[3]已经消失"), std::string::npos);
    EXPECT_FALSE(loop_.isTimerRunning(4003));
    loop_.advanceBy(500);
    EXPECT_NE(logText().find("未重新枚举到串口,继续查找"), std::string::npos);

    ScriptedChip back(5, /*chipUsbPort=*/true);  // it comes back under another number
    loop_.advanceBy(500);
    EXPECT_NE(logText().find("重新枚举到串口:COM5"), std::string::npos);
    EXPECT_NE(logText().find("Open COM port [5], start handshake"), std::string::npos);
    EXPECT_FALSE(loop_.isTimerRunning(7003));
    ASSERT_TRUE(record(0).port.isOpen);
    EXPECT_EQ(record(0).port.portNumber, 5);
    EXPECT_EQ(record(0).channelIndex, 0);
    EXPECT_TRUE(record(0).isUsb);
    loop_.advanceBy(50);
    EXPECT_EQ(back.receiveAvailable(), Bytes(10, 0x99)) << "a chip port gets the sync pattern once";

    // A failure closes the port again and looks for the chip at once.
    deliver(back, 0, identityFrame({}));
    loop_.advanceBy(100);
    ASSERT_EQ(back.receiveFrame().size(), 293u);
    deliver(back, 0, statusReply(0x02, 2));
    EXPECT_FALSE(record(0).port.isOpen);
    EXPECT_TRUE(loop_.isTimerRunning(7005));
}

TEST_F(UsbBatchTest, StoppedBatchOpensNoPortThatComesLater) {
    auto chip = std::make_unique<ScriptedChip>(3, /*chipUsbPort=*/true);
    startUsbBatch(1);
    chip.reset();
    loop_.advanceBy(100);
    ASSERT_TRUE(loop_.isTimerRunning(7003));
    window_->onStartStop();  // Stop: the port is closed, so its number is gone
    ScriptedChip back(5, /*chipUsbPort=*/true);
    loop_.advanceBy(2000);
    EXPECT_FALSE(record(0).port.isOpen);
    EXPECT_FALSE(loop_.isTimerRunning(7003));
    EXPECT_TRUE(back.receiveAvailable().empty());
}

TEST_F(UsbBatchTest, UsbRowWithoutAChipPortIsSkipped) {
    ScriptedChip uart(3);  // a port, but not a chip's own
    window_->buildChannelRows(1);
    window_->rows.fillPortBox(0, {"COM3"});
    window_->onPortSelected(0, 0);
    window_->setImage(makeImage("app.bin", 100));
    window_->onStartStop();
    EXPECT_TRUE(window_->batch.downloading());
    EXPECT_EQ(view_.rows[0].status, "COM port not found");
    EXPECT_FALSE(record(0).port.isOpen);
}

}  // namespace
}  // namespace qv::test
