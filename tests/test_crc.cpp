#include <gtest/gtest.h>

#include "protocol/crc.h"

TEST(Crc, CheckValues) {
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(korvat::crc::Calc(digits, 9), 0x374B);
    EXPECT_EQ(korvat::crc::Calc(digits, 0), 0xFFFF);
}
