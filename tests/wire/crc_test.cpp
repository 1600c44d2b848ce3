/*
 * Checks the frame CRCs three ways: against the check values of the nine digits, against feeding
 * the data in pieces, and against two written-out forms of the CRC-16. The byte form (swap, XOR,
 * shifts) is tried from every 16-bit running value with a few bytes; the bit-at-a-time form with
 * polynomial 0x1021 is tried over runs of up to 64 bytes from several starting values.
 */
#include "wire/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace qv {
namespace {

const auto* kCheck = reinterpret_cast<const std::uint8_t*>("123456789");

TEST(Crc, CheckValuesOfTheNineDigits) {
    EXPECT_EQ(crc16(kCheck, 9), 0x29B1);
    EXPECT_EQ(crc32Mpeg2(kCheck, 9), 0x0376E6E7u);
}

// Splits of 4+5 and 2+7 show that passing the running value back in gives the same result as one
// run over all nine bytes.
TEST(Crc, UpdatingInPiecesEqualsOneRun) {
    std::uint16_t c16 = crc16Update(kCrc16Init, kCheck, 4);
    EXPECT_EQ(crc16Update(c16, kCheck + 4, 5), 0x29B1);
    std::uint32_t c32 = crc32Update(kCrc32Init, kCheck, 2);
    EXPECT_EQ(crc32Update(c32, kCheck + 2, 7), 0x0376E6E7u);
}

TEST(Crc, Crc16AgreesWithTheWrittenOutByteFormForEveryRunningValue) {
    // The frame format gives the CRC-16 as swap, XOR, shifts per byte.
    auto byteForm = [](std::uint16_t c, std::uint8_t b) {
        c = static_cast<std::uint16_t>((c >> 8) | (c << 8));
        c ^= b;
        c ^= static_cast<std::uint16_t>((c & 0xFF) >> 4);
        c ^= static_cast<std::uint16_t>(c << 12);
        c ^= static_cast<std::uint16_t>((c & 0xFF) << 5);
        return c;
    };
    // The counter is 32-bit so the loop can end after 0xFFFF; a 16-bit counter would wrap to 0 and
    // never stop.
    for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
        for (const std::uint8_t b : {0x00, 0x01, 0x55, 0x80, 0x99, 0xAA, 0xFF}) {
            const auto running = static_cast<std::uint16_t>(c);
            ASSERT_EQ(crc16Update(running, &b, 1), byteForm(running, b)) << c << " " << int(b);
        }
    }
}

// Runs of every length up to a few steps, from every running value tried,
// agree with a bit at a time.
TEST(Crc, Crc16OfRunsAgreesWithTheBitwiseForm) {
    auto bitwise = [](std::uint16_t c, const std::uint8_t* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            c ^= static_cast<std::uint16_t>(data[i] << 8);
            for (int bit = 0; bit < 8; ++bit) {
                c = static_cast<std::uint16_t>((c & 0x8000u) ? (c << 1) ^ 0x1021u : (c << 1));
            }
        }
        return c;
    };
    std::uint8_t data[64];
    for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7);
    for (const std::uint16_t start : {0x0000, 0xFFFF, 0x1234, 0x8001}) {
        for (std::size_t length = 0; length <= sizeof data; ++length) {
            ASSERT_EQ(crc16Update(start, data, length), bitwise(start, data, length)) << start << " " << length;
            // Starts three bytes in. Subtracting min(length, 3) keeps the count from going below
            // zero, so lengths 0 to 3 give an empty run; for example, length 2 gives 0.
            ASSERT_EQ(crc16Update(start, data + 3, length - std::min<std::size_t>(length, 3)),
                      bitwise(start, data + 3, length - std::min<std::size_t>(length, 3)));
        }
    }
}

// These five bytes are the step-six draft that frame_test finishes with C3 69.
TEST(Crc, FinishFrameOfStepSix) {
    const std::uint8_t frame[] = {0x55, 0x06, 0x03, 0x00, 0x03};
    EXPECT_EQ(crc16(frame, sizeof frame), 0x69C3);  // sent low byte first: C3 69
}

}  // namespace
}  // namespace qv
