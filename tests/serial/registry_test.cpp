/*
 * Tests the registry of per-channel records: the defaults of a fresh record, reset replacing every
 * record and choosing the baud rate, lookup of a record by the number of its open port, and
 * copying each posted chunk from a port's ring into its record's frame buffer. The fixture opens
 * two records on pseudo-terminals. It gives the window a taker that calls copyFrameAsHex, keeps
 * the hex text and returns the record's frame, so tests see both. Each chunk carries an opening
 * id, and findChunkOwner uses it to turn away chunks from an earlier opening of the same port.
 */
#include "engine/serial_ex_registry.h"

#include "serial_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

using test::bytesOf;

TEST(SerialExRecord, StartsAsTheChannelRecordSays) {
    SerialEx record;
    EXPECT_TRUE(record.active);
    EXPECT_TRUE(record.session.awaitingHandshake());
    EXPECT_EQ(record.session.state(), kStateIdle);
    EXPECT_EQ(record.session.packetNumber(), 1);
    EXPECT_EQ(record.session.chipRxTimeoutMs(), 1000);
    EXPECT_EQ(record.channelIndex, 0);
    EXPECT_EQ(record.frameLength, 0);
    EXPECT_TRUE(record.session.tx().empty());
    EXPECT_TRUE(record.session.csn().empty() && record.lastCsn.empty() && record.session.imageType().empty());
    EXPECT_FALSE(record.isUsb || record.session.secondDownloadPending() || record.finished ||
                 record.session.awaitingFinalReport());
    EXPECT_FALSE(record.port.isOpen);
    EXPECT_EQ(record.port.portNumber, 0);
    ASSERT_NE(record.frame, nullptr);
    // Sampling every 4099th byte plus the last one checks that the frame buffer starts zeroed
    // without comparing all of it.
    for (int i = 0; i < kFrameBufferSize; i += 4099) EXPECT_EQ(record.frame[static_cast<std::size_t>(i)], 0);
    EXPECT_EQ(record.frame[kFrameBufferSize - 1], 0);
}

TEST(SerialExRegistry, ResetReplacesTheRecords) {
    SerialExRegistry registry;
    // The flag picks the rate: true gives 2,000,000 baud and false gives 921,600.
    registry.reset(8, true);
    EXPECT_EQ(registry.records.size(), 8u);
    EXPECT_EQ(registry.baudRate(), 2'000'000);
    // A handle to an old record is kept so the loop below can show that reset built new records
    // rather than reusing them.
    const auto kept = registry.records[0];
    registry.reset(4, false);
    ASSERT_EQ(registry.records.size(), 4u);
    EXPECT_EQ(registry.baudRate(), 921'600);
    for (const auto& record : registry.records) {
        EXPECT_NE(record, kept);
        EXPECT_FALSE(record->port.isOpen);
    }
}

// Two channels on pseudo-terminals COM5 and COM7, rows 0 and 1.
class RegistryOnPorts : public ::testing::Test {
protected:
    void SetUp() override {
        registry.reset(2, false);
        // Both ports use the registry's rate and the window's loop, so chunks from either port are
        // posted to the same window.
        ASSERT_TRUE(registry.records[0]->port.open(5, registry.baudRate(), &window.loop));
        ASSERT_TRUE(registry.records[1]->port.open(7, registry.baudRate(), &window.loop));
        window.taker = [this](const ReceivedChunk& chunk) {
            // copyFrameAsHex runs first, moving the chunk into the record's frame, so the
            // frameLength read just after belongs to this chunk.
            const std::string hex = registry.copyFrameAsHex(chunk.portNumber, chunk.length);
            hexTexts.push_back(hex);
            const SerialEx& record = registry.findByPort(chunk.portNumber);
            return std::vector<std::uint8_t>(record.frame.get(), record.frame.get() + record.frameLength);
        };
    }

    // Returns the message of the exception findByPort throws, and marks the test failed if a
    // record was found instead.
    std::string expectNotFound(int portNumber) {
        try {
            registry.findByPort(portNumber);
        } catch (const NotFindSerialExObjectException& error) {
            return error.what();
        }
        ADD_FAILURE() << "COM" << portNumber << " was found";
        return {};
    }

    test::TestWindow window;
    test::PtyPort com5{5};
    test::PtyPort com7{7};
    SerialExRegistry registry;
    std::vector<std::string> hexTexts;
};

TEST_F(RegistryOnPorts, FindsOpenPortsOnly) {
    EXPECT_EQ(&registry.findByPort(7), registry.records[1].get());
    EXPECT_EQ(&registry.findByPort(5), registry.records[0].get());
    EXPECT_EQ(expectNotFound(6), "Error : 未找到串口[6]的SerialEx对象\n");
    registry.records[1]->port.close();
    EXPECT_EQ(expectNotFound(7), "Error : 未找到串口[7]的SerialEx对象\n");
    // A closed port's number is reset to 0, so a lookup of 0 does not match it.
    EXPECT_EQ(expectNotFound(0), "Error : 未找到串口[0]的SerialEx对象\n");  // closed ports have number 0
}

TEST_F(RegistryOnPorts, CopiesEachChunkIntoTheFrame) {
    com7.send(bytesOf({0x0A, 0x1B, 0xFF}));
    com7.send(bytesOf({0xAA, 0x01, 0x01, 0x00, 0x00}));
    ASSERT_TRUE(window.pumpUntil([&] { return window.data.size() >= 2; }));
    EXPECT_EQ(hexTexts, (std::vector<std::string>{"0A1BFF", "AA01010000"}));
    const SerialEx& record = *registry.records[1];
    EXPECT_EQ(record.frameLength, 5);
    // Chunks of three and five bytes leave COM7's read index at 8 once both are copied out, while
    // COM5's stays at 0.
    EXPECT_EQ(record.port.readIndex(), 8);
    EXPECT_EQ(registry.records[0]->port.readIndex(), 0);
}

TEST_F(RegistryOnPorts, ChunkAcrossTheRingEnd) {
    // Fill the ring up to 655,498 with unknown data the window takes out as
    // it comes; a four-byte frame then lies at 655,498, 655,499, 0 and 1.
    const int filler = 655'498;
    // Non-blocking writes let the loop pump the window whenever the pseudo-terminal is full
    // instead of stalling the test.
    const int flags = ::fcntl(com5.masterFd(), F_GETFL);
    ::fcntl(com5.masterFd(), F_SETFL, flags | O_NONBLOCK);
    const std::vector<std::uint8_t> zeros(8192, 0x00);
    int sent = 0;
    while (sent < filler) {
        const ssize_t n = ::write(com5.masterFd(), zeros.data(), std::min<std::size_t>(zeros.size(), filler - sent));
        if (n > 0) {
            sent += static_cast<int>(n);
            // Dispatching after each write lets the window take data out as it arrives, so the
            // ring never fills up.
            window.loop.dispatchDue();
        } else {
            window.pumpFor(2);
        }
    }
    int taken = 0;
    // Waits up to ten seconds for the lengths of all received chunks to add up to exactly the
    // filler.
    ASSERT_TRUE(window.pumpUntil(
        [&] {
            taken = 0;
            for (const auto& item : window.data) taken += item.chunk.length;
            return taken == filler;
        },
        10'000))
        << taken;
    EXPECT_EQ(registry.records[0]->port.readIndex(), filler);
    const std::size_t before = window.data.size();
    // These four bytes fill the last two ring slots and then the first two, so the copy has to
    // wrap; afterwards both indices are 2.
    com5.send(bytesOf({0xAA, 0x04, 0x00, 0x00}));
    ASSERT_TRUE(window.pumpUntil([&] { return window.data.size() > before; }));
    EXPECT_TRUE(window.data.back().chunk.complete);
    EXPECT_EQ(hexTexts.back(), "AA040000");
    EXPECT_EQ(registry.records[0]->frameLength, 4);
    EXPECT_EQ(registry.records[0]->port.readIndex(), 2);
    EXPECT_EQ(registry.records[0]->port.writeIndex(), 2);
}

TEST_F(RegistryOnPorts, ChunkOfAnEarlierOpeningIsRecognisedAsLate) {
    com5.send(bytesOf({0xAA, 0x01, 0x00, 0x00}));
    // With no taker, the bytes stay in the ring and only the chunk's description is kept for the
    // checks below.
    window.taker = nullptr;
    ASSERT_TRUE(window.pumpUntil([&] { return !window.data.empty(); }));
    const ReceivedChunk late = window.data[0].chunk;
    EXPECT_EQ(registry.findChunkOwner(late), registry.records[0].get());
    registry.records[0]->port.close();
    // After a close, and again after reopening the same port, the chunk's opening id no longer
    // matches, so no owner is found.
    EXPECT_EQ(registry.findChunkOwner(late), nullptr);
    ASSERT_TRUE(registry.records[0]->port.open(5, registry.baudRate(), &window.loop));
    EXPECT_EQ(registry.findChunkOwner(late), nullptr);
}

}  // namespace
}  // namespace qv
