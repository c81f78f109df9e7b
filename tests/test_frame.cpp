// The frame layouts as the shared builders and readers write and read them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "support/capture.h"

namespace {

using namespace korvat::frame;
using korvat::test::Hex;
using Bytes = std::vector<unsigned char>;

// Runs a builder on a zeroed buffer large enough for a full data frame and keeps as many bytes as
// the builder says it wrote. A wrong return value therefore fails the comparison just as a wrong
// byte does.
Bytes Built(const std::function<std::size_t(std::uint8_t*)>& build) {
    std::uint8_t buf[kDataFrameSize] = {};
    const std::size_t n = build(buf);
    return Bytes(buf, buf + n);
}

// Len counts the command word and its parameters in bytes, not the header or CRC: no parameter
// gives 2, one word gives 4, two words give 6. The parameter arrays are captured by reference, so
// they must outlive the loop that runs the builders.
TEST(Frame, WorkedFramesByteForByte) {
    struct Case {
        const char* name;
        std::function<std::size_t(std::uint8_t*)> build;
        const char* wire;
    };
    const std::uint16_t rate2[] = {2};
    const std::uint16_t range1[] = {1};
    // The output pattern travels as two words, so the second one is written as 00 00.
    const std::uint16_t do1[] = {0x01, 0};
    const Case cases[] = {
        {"connect", [](std::uint8_t* b) { return BuildCommand(b, 0, CMD_BRD_CONNECT, nullptr, 0); },
         "5A A5 00 00 02 00 CC AA E4 85"},
        {"start", [](std::uint8_t* b) { return BuildCommand(b, 1, CMD_START_SAMPLE, nullptr, 0); },
         "5A A5 01 00 02 00 A0 00 48 2B"},
        {"stop", [](std::uint8_t* b) { return BuildCommand(b, 1, CMD_STOP_SAMPLE, nullptr, 0); },
         "5A A5 01 00 02 00 B0 00 45 EB"},
        {"rate 2",
         [&](std::uint8_t* b) { return BuildCommand(b, ADDR_RATE, CMD_SET_PARAM, rate2, 1); },
         "5A A5 00 00 04 00 A4 00 02 00 B7 E5"},
        {"range 1",
         [&](std::uint8_t* b) { return BuildCommand(b, ADDR_RANGE, CMD_SET_PARAM, range1, 1); },
         "5A A5 08 00 04 00 A4 00 01 00 B6 B3"},
        {"DO 0x01", [&](std::uint8_t* b) { return BuildCommand(b, 1, CMD_DO_OUTPUT, do1, 2); },
         "5A A5 01 00 06 00 01 A0 01 00 00 00 FE CF"},
        {"ack 1", [](std::uint8_t* b) { return BuildAck(b, 1); },
         "5A A5 01 00 06 00 02 A0 01 00 00 00 FE FC"},
        {"ack 32", [](std::uint8_t* b) { return BuildAck(b, 32); },
         "5A A5 20 00 06 00 02 A0 01 00 00 00 AE 53"},
        {"set local 192.168.0.10:8000",
         [](std::uint8_t* b) {
             return BuildAddressCommand(b, CMD_SET_LOCAL_IP, "192.168.0.10", 8000);
         },
         "5A A5 00 00 08 00 F4 00 40 1F 31 39 32 2E 31 36 38 2E 30 2E 31 30 00 00 00 00 69 98"},
        {"connect reply 1", [](std::uint8_t* b) { return BuildReply(b, RPL_BRD_CONNECTED, 1); },
         "AB A5 00 00 04 00 CC AA 01 00 DF 53"},
        {"connect reply 0", [](std::uint8_t* b) { return BuildReply(b, RPL_BRD_CONNECTED, 0); },
         "AB A5 00 00 04 00 CC AA 00 00 DE C3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Built(c.build), Hex(c.wire));
    }
}

// The text field has a fixed width of 16 bytes: shorter text is zero-filled, longer text is cut,
// and the builder accepts text that is no address at all. The port keeps its low 16 bits, low byte
// first: 70000 is 0x11170, so 0x1170 goes out as 70 11.
TEST(Frame, AddressTextField) {
    struct Case {
        const char* ip;
        int port;
        const char* portBytes;
        std::size_t textBytes;  // characters carried before the zero fill
    };
    const Case cases[] = {
        {"1.2.3.4", 8000, "40 1F", 7},
        {"255.255.255.255", 1, "01 00", 15},   // 15 characters: one zero byte left
        {"0123456789abcdef", 0, "00 00", 16},  // 16: no terminator
        {"0123456789abcdefXYZ", 65535, "FF FF", 16},
        {"", 70000, "70 11", 0},  // low 16 bits: 4464
        {"1.2.3.4", -1, "FF FF", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        std::uint8_t buf[64];
        // A nonzero fill shows any padding byte the builder forgets to clear, and any byte it
        // writes beyond the frame.
        std::memset(buf, 0xCC, sizeof buf);
        ASSERT_EQ(BuildAddressCommand(buf, CMD_SET_SERVER_IP, c.ip, c.port), kAddrCmdFrameSize);
        EXPECT_EQ(Bytes(buf, buf + 8), Hex("5A A5 00 00 08 00 F5 00"));
        EXPECT_EQ(Bytes(buf + 8, buf + 10), Hex(c.portBytes));
        for (std::size_t i = 0; i < kAddrTextSize; ++i) {
            // textBytes also keeps the test from reading past the end of a short string.
            const unsigned char expected =
                i < c.textBytes ? static_cast<unsigned char>(c.ip[i]) : 0;
            EXPECT_EQ(buf[10 + i], expected) << "text byte " << i;
        }
        // Len says 8, yet the CRC covers bytes 0-25 and sits at 26-27.
        EXPECT_EQ(ReadWord(buf, kPosLen), 8);
        EXPECT_TRUE(CrcMatches(buf, 26));
        // Placing the CRC by Len, as in the other commands, would give 6 + 8 = 14, which lies
        // inside the address text.
        EXPECT_FALSE(CrcMatches(buf, CommandCrcPos(8)));
        EXPECT_EQ(buf[28], 0xCC) << "nothing written past the CRC";
    }
}

// Checks the builder against literal header bytes first and then reads the same buffer back
// through the readers, so an error made alike on both sides would still show in the literal part.
TEST(Frame, DataFrameLayout) {
    std::int16_t samples[kSamplesPerFrame];
    for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
        samples[s] = static_cast<std::int16_t>(s * 131 - 30000);
    samples[0] = 32767;
    samples[1] = -32768;
    std::uint8_t buf[kDataFrameSize];
    ASSERT_EQ(BuildDataFrame(buf, 5, 0x00010002, 0x00000064, samples), 1016u);
    // E8 03 is Len 1000 with the low byte first. The extreme samples set above appear as FF 7F and
    // 00 80 right after the 14-byte header.
    EXPECT_EQ(Bytes(buf, buf + 18), Hex("5A A5 05 00 E8 03 01 00 02 00 00 00 64 00 FF 7F 00 80"));
    // The counters travel high half first: 65538, not 131073.
    EXPECT_EQ(ReadSplit32(buf, kPosPkgCntHi), 65538u);
    EXPECT_EQ(ReadSplit32(buf, kPosTimerMarkHi), 100u);
    for (std::size_t s = 0; s < kSamplesPerFrame; ++s) ASSERT_EQ(ReadSample(buf, s), samples[s]);
    EXPECT_EQ(DataCrcPos(ReadWord(buf, kPosLen)), 1014u);
    EXPECT_TRUE(CrcMatches(buf, 1014));
}

// The values sit on both sides of the 16-bit boundary, where swapped halves would show. 0x10002 is
// stored as 01 00 02 00, so the first word read back is the high half, 1.
TEST(Frame, SplitCounterRoundTrip) {
    for (std::uint32_t v : {0u, 1u, 0xFFFFu, 0x10000u, 0x10002u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        std::uint8_t buf[4];
        WriteSplit32(buf, 0, v);
        EXPECT_EQ(ReadSplit32(buf, 0), v);
        EXPECT_EQ(ReadWord(buf, 0), v >> 16);
    }
}

// A data frame has 14 bytes before its samples and a reply has 6 before the part Len counts, so
// the largest values give 14 + 1000 = 1014 and 6 + 31 = 37.
TEST(Frame, CrcPositionsFollowLen) {
    EXPECT_EQ(DataCrcPos(0), 14u);
    EXPECT_EQ(DataCrcPos(kMaxDataLen), 1014u);
    EXPECT_EQ(ReplyCrcPos(4), 10u);
    EXPECT_EQ(ReplyCrcPos(kMaxReplyLen), 37u);
    EXPECT_EQ(kMaxReplyLen, 31);
    EXPECT_EQ(kMaxDataLen, 1000);
}

// The CRC is the exception to the low-byte-first order of the other words. Flipping one bit at a
// time across the 12 bytes, the CRC's own two included, makes 96 variants that must all fail the
// check.
TEST(Frame, CrcFieldIsHighByteFirstAndGuardsEveryByte) {
    std::uint8_t buf[kReplyFrameSize];
    BuildReply(buf, RPL_DI_DATA, 5);
    const std::uint16_t c = korvat::crc::Calc(buf, 10);
    EXPECT_EQ(buf[10], c >> 8);
    EXPECT_EQ(buf[11], c & 0xFF);
    for (std::size_t i = 0; i < sizeof buf; ++i) {
        // The cast back to 8 bits ends the loop: 0x80 shifted left becomes 0x100, which is stored
        // as 0.
        for (std::uint8_t bit = 1; bit != 0; bit = static_cast<std::uint8_t>(bit << 1)) {
            buf[i] ^= bit;
            EXPECT_FALSE(CrcMatches(buf, 10)) << "byte " << i << " bit " << int{bit};
            // A second XOR with the same bit restores the byte, so the next variant again differs
            // from the good frame in one bit.
            buf[i] ^= bit;
        }
    }
    // Confirms that the frame was fully restored, so the failures above came from the flipped bits
    // and not from a frame that was bad to begin with.
    EXPECT_TRUE(CrcMatches(buf, 10));
}

}  // namespace
