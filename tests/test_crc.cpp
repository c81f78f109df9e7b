// The frame checksum: its tables, its check values and every faster path
// against a plain bitwise CRC-16/MODBUS.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/impl.h"
#include "protocol/crc.h"

namespace {

using korvat::crc::Calc;
using korvat::crc::CalcBitwise;
using korvat::detail::Impl;

// Rebuilds each entry with eight shift steps of the reflected polynomial 0xA001. The low byte of
// the result belongs in Hi and the high byte in Lo: index 1 ends at 0xC0C1, so Hi[1] is 0xC1 and
// Lo[1] is 0xC0. The driver's own accessors must return the same entries.
TEST(CrcTables, FollowTheirGeneratingRule) {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned t = i;
        for (int step = 0; step < 8; ++step) t = (t & 1) ? (t >> 1) ^ 0xA001 : t >> 1;
        EXPECT_EQ(korvat::crc::kTableHi[i], t & 0xFF) << "Hi[" << i << "]";
        EXPECT_EQ(korvat::crc::kTableLo[i], t >> 8) << "Lo[" << i << "]";
        EXPECT_EQ(Impl::CrcTableHi()[i], t & 0xFF) << "auchCRCHi[" << i << "]";
        EXPECT_EQ(Impl::CrcTableLo()[i], t >> 8) << "auchCRCLo[" << i << "]";
    }
}

// Compares with literal bytes, so a mistake shared by the tables and the rule in the test above
// would still be noticed.
TEST(CrcTables, MatchThePublishedEntries) {
    // First and last entries of the tables published with the Modbus routine.
    const std::uint8_t hiHead[] = {0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41};
    const std::uint8_t loHead[] = {0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2};
    const std::uint8_t hiTail[] = {0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40};
    const std::uint8_t loTail[] = {0x82, 0x42, 0x43, 0x83, 0x41, 0x81, 0x80, 0x40};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(korvat::crc::kTableHi[i], hiHead[i]);
        EXPECT_EQ(korvat::crc::kTableLo[i], loHead[i]);
        // The tail arrays hold entries 248 to 255.
        EXPECT_EQ(korvat::crc::kTableHi[248 + i], hiTail[i]);
        EXPECT_EQ(korvat::crc::kTableLo[248 + i], loTail[i]);
    }
}

// Runs the same input through three implementations. The empty text must give the start value
// 0xFFFF without a byte being read, as data() of an empty vector may be null.
TEST(Crc, CheckValues) {
    struct Case {
        const char* text;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {"", 0xFFFF},
        {"123456789", 0x374B},  // the CRC-16/MODBUS check value 0x4B37, bytes exchanged
    };
    CKorvat k;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto len = std::strlen(c.text);
        std::vector<unsigned char> bytes(c.text, c.text + len);
        EXPECT_EQ(Calc(bytes.data(), len), c.expected);
        EXPECT_EQ(korvat::crc::CalcBytewise(bytes.data(), len), c.expected);
        EXPECT_EQ(k.CalcCrcFast(bytes.data(), static_cast<unsigned short>(len)), c.expected);
    }
}

// A faster computation must give the same value for every length and
// alignment a frame can have, and beyond.
TEST(Crc, EqualsBitwiseForEveryLengthAndAlignment) {
    // A fixed seed keeps the buffer the same on each run. The largest read in the loops ends at
    // byte 7 + 1100 = 1107, well inside the 3016 bytes.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> buf(3000 + 16);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t len = 0; len <= 1100; ++len) {
            const std::uint8_t* p = buf.data() + offset;
            ASSERT_EQ(Calc(p, len), CalcBitwise(p, len)) << "len " << len << " offset " << offset;
        }
    }
    // One length far beyond the 1014 bytes that a full data frame puts under its CRC.
    EXPECT_EQ(Calc(buf.data(), 3000), CalcBitwise(buf.data(), 3000));
}

// Uniform bytes at the full data-frame length of 1014, which random data would not produce.
TEST(Crc, ExtremeBytePatterns) {
    for (std::uint8_t fill : {0x00, 0xFF, 0x5A, 0xA5}) {
        std::vector<std::uint8_t> buf(1014, fill);
        EXPECT_EQ(Calc(buf.data(), buf.size()), CalcBitwise(buf.data(), buf.size()))
            << "fill " << int{fill};
    }
}

}  // namespace
