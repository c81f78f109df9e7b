// Code-to-voltage conversion of one block, for each group of channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>

#include "driver/impl.h"
#include "protocol/frame.h"

namespace {

using korvat::detail::Impl;
using korvat::frame::kGroupSize;
using korvat::frame::kSamplesPerFrame;

// Maps a group number from 0 to 3 to its code array. The return type is a pointer to rows of 501
// shorts, so the caller picks a row with [index] and then a sample. A group above 3 falls into the
// default branch and gets the fourth array, so callers keep group below 4.
short (*CodeRows(CKorvat& k, unsigned group))[501] {
    switch (group) {
        case 0:
            return k.m_AICode1;
        case 1:
            return k.m_AICode2;
        case 2:
            return k.m_AICode3;
        default:
            return k.m_AICode4;
    }
}
// Same mapping as CodeRows for the divisors: entry [index] of the returned array divides the volts
// of the channel that CodeRows(k, group)[index] holds. The elements are atomic, so a test's plain
// assignment is an atomic store.
std::atomic<unsigned short>* Gains(CKorvat& k, unsigned group) {
    switch (group) {
        case 0:
            return k.m_AIGain1;
        case 1:
            return k.m_AIGain2;
        case 2:
            return k.m_AIGain3;
        default:
            return k.m_AIGain4;
    }
}

// The evaluation the volts must equal: double precision in the written
// order, single precision after the normalisation and after the range formula.
float Reference(short code, int format, unsigned range, unsigned divisor) {
    const double d = divisor;
    if (format == 1) {
        const float n = static_cast<float>(code / 8192.0);
        return static_cast<float>(n * 10.0 / d);
    }
    const float n = static_cast<float>(code / 32768.0);
    if (range == 0) return static_cast<float>(n * 5.0 / d);
    if (range == 2) return static_cast<float>(n * 10.0 / d - 10.0);
    return static_cast<float>(n * 10.0 / d);
}
// What an implementation in single precision throughout would store.
float FloatOnly(short code, int format, unsigned range, unsigned divisor) {
    const float d = static_cast<float>(divisor);
    if (format == 1) return code / 8192.0f * 10.0f / d;
    const float n = code / 32768.0f;
    if (range == 0) return n * 5.0f / d;
    if (range == 2) return n * 10.0f / d - 10.0f;
    return n * 10.0f / d;
}

// Runs Impl::Convert directly on a default-constructed driver, with no link or received frame. The
// driver lives on the heap because its volt rows alone hold 32 * 501 floats. The reference k must
// stay declared after owner, since members are initialised in declaration order.
class Convert : public ::testing::Test {
  protected:
    std::unique_ptr<CKorvat> owner = std::make_unique<CKorvat>();
    CKorvat& k = *owner;
};

// The divisors are not set here, so the expected volts also rely on a new driver starting with 1
// in each of them. Code 8192 shows the scales: a quarter of full scale gives 1.25, 2.5 and -7.5 V
// in format 0, while format 1 divides by 8192 and gives 10 V.
TEST_F(Convert, WorkedTableAtDivisorOne) {
    struct Row {
        short code;
        float f0r0, f0r1, f0r2, f1;
    };
    const Row table[] = {
        {-32768, -5.0f, -10.0f, -20.0f, -40.0f},
        {-8192, -1.25f, -2.5f, -12.5f, -10.0f},
        {-1, -0.000152587890625f, -0.00030517578125f, -10.00030517578125f, -0.001220703125f},
        {0, 0.0f, 0.0f, -10.0f, 0.0f},
        {1, 0.000152587890625f, 0.00030517578125f, -9.99969482421875f, 0.001220703125f},
        {8192, 1.25f, 2.5f, -7.5f, 10.0f},
        {16384, 2.5f, 5.0f, -5.0f, 20.0f},
        {32767, 4.999847412109375f, 9.99969482421875f, -0.00030517578125f, 39.998779296875f},
    };
    constexpr std::size_t kRows = std::size(table);
    struct Setting {
        int format;
        unsigned range;
        // Pointer to member that selects the column of expected volts, so one loop body serves the
        // six settings.
        float Row::*column;
    };
    const Setting settings[] = {
        {0, 0, &Row::f0r0}, {0, 1, &Row::f0r1}, {0, 2, &Row::f0r2},
        {1, 0, &Row::f1},   {1, 1, &Row::f1},   {1, 2, &Row::f1},  // format 1 ignores the range
    };
    for (const auto& set : settings) {
        k.m_nCodeFormat = set.format;
        k.m_AIRange = static_cast<unsigned char>(set.range);
        for (unsigned group = 0; group < 4; ++group) {
            for (unsigned char index = 0; index < kGroupSize; ++index) {
                SCOPED_TRACE(testing::Message() << "format " << set.format << " range " << set.range
                                                << " group " << group << " index " << int{index});
                short* codes = CodeRows(k, group)[index];
                // The eight table codes repeat through the block, so a conversion that skips or
                // shifts samples disagrees with the table at some position.
                for (std::size_t s = 0; s < kSamplesPerFrame; ++s) codes[s] = table[s % kRows].code;
                Impl::Convert(k, group, index);
                // Volt rows run through the groups in order: group 3, index 7 is row 3 * 8 + 7 =
                // 31.
                const float* volts = k.m_fAIVolt[group * kGroupSize + index];
                for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
                    ASSERT_EQ(volts[s], table[s % kRows].*set.column) << "sample " << s;
            }
        }
    }
}

// Runs the whole 16-bit code range through Convert for each divisor and compares with Reference.
// It also counts where FloatOnly gives another value, because a sweep in which the two methods
// agreed everywhere could not tell them apart.
TEST_F(Convert, OtherDivisorsEqualTheDoubleEvaluation) {
    std::size_t floatOnlyDiffers = 0;
    for (unsigned divisor : {1u, 2u, 3u, 7u, 10u, 1000u, 12345u, 65535u}) {
        for (int format : {0, 1}) {
            for (unsigned range : {0u, 1u, 2u}) {
                if (format == 1 && range != 1) continue;
                SCOPED_TRACE(testing::Message() << "divisor " << divisor << " format " << format
                                                << " range " << range);
                k.m_nCodeFormat = format;
                k.m_AIRange = static_cast<unsigned char>(range);
                // Ties the slot to the divisor so that several groups and indices get used: 1000
                // goes to group 0, index 0, and 65535 to group 3, index 7.
                const unsigned group = divisor % 4;
                const auto index = static_cast<unsigned char>(divisor % kGroupSize);
                Gains(k, group)[index] = static_cast<unsigned short>(divisor);
                short* codes = CodeRows(k, group)[index];
                const float* volts = k.m_fAIVolt[group * kGroupSize + index];
                // Every code, one block at a time.
                for (int first = -32768; first <= 32767;
                     first += static_cast<int>(kSamplesPerFrame)) {
                    for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
                        codes[s] = static_cast<short>(std::min(first + static_cast<int>(s), 32767));
                    Impl::Convert(k, group, index);
                    for (std::size_t s = 0; s < kSamplesPerFrame; ++s) {
                        const float want = Reference(codes[s], format, range, divisor);
                        // Compares bit patterns, which is stricter than float equality: 0.0 and
                        // -0.0 compare equal as floats but differ here.
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(volts[s]),
                                  std::bit_cast<std::uint32_t>(want))
                            << "code " << codes[s] << ": " << volts[s] << " want " << want;
                        if (FloatOnly(codes[s], format, range, divisor) != want) ++floatOnlyDiffers;
                    }
                }
                Gains(k, group)[index] = 1;
            }
        }
    }
    // The cases above would catch an implementation in single precision.
    EXPECT_GT(floatOnlyDiffers, 0u);
}

// The divisor is converted to double before dividing, so zero gives an IEEE result instead of an
// integer division fault. The sign follows the code, and subtracting 10 in range 2 leaves an
// infinity or a NaN as it is.
TEST_F(Convert, DivisorZeroGivesIeeeResults) {
    volatile unsigned short zero = 0;  // set at run time, as an application would
    k.m_AIGain3[2] = zero;
    const short codes[] = {-32768, -1, 0, 1, 32767};
    for (std::size_t s = 0; s < std::size(codes); ++s) k.m_AICode3[2][s] = codes[s];
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        int format;
        unsigned range;
    };
    for (const Case c : {Case{0, 0}, Case{0, 1}, Case{0, 2}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " range " << c.range);
        k.m_nCodeFormat = c.format;
        k.m_AIRange = static_cast<unsigned char>(c.range);
        Impl::Convert(k, 2, 2);
        // Group 2, index 2 is volt row 2 * 8 + 2 = 18.
        const float* v = k.m_fAIVolt[18];
        EXPECT_EQ(v[0], -inf);
        EXPECT_EQ(v[1], -inf);
        EXPECT_TRUE(std::isnan(v[2])) << v[2];  // 0 / 0
        EXPECT_EQ(v[3], inf);
        EXPECT_EQ(v[4], inf);
    }
}

// Fills the codes with noise and the volts with a marker, so that a stray write to either shows
// up. The seed is fixed, which makes a failure repeatable.
TEST_F(Convert, TouchesOnlyItsOwnRowAndSamples) {
    std::mt19937 rng(3);
    for (unsigned group = 0; group < 4; ++group)
        for (auto& row : std::span(CodeRows(k, group), kGroupSize))
            for (auto& c : row) c = static_cast<short>(rng());
    // Cannot be mistaken for a converted value: at format 0, range 1 and divisor 1 the volts stay
    // between -10 and 10.
    const float sentinel = 123.5f;
    for (auto& row : k.m_fAIVolt)
        for (auto& v : row) v = sentinel;
    // Keeps the codes as they were before any conversion, for the memcmp at the end that proves
    // Convert leaves its input alone.
    std::unique_ptr<CKorvat> before = std::make_unique<CKorvat>();
    *before = k;

    // Out-of-range indices change nothing at all.
    for (unsigned group = 0; group < 4; ++group)
        for (unsigned char index : {8, 9, 200, 255}) Impl::Convert(k, group, index);
    // Without a bounds check, group 0 with index 8 would land in row 8, which belongs to group 1.
    // The loop therefore covers the full table, including entry 500 of each row.
    for (std::size_t row = 0; row < 32; ++row)
        for (std::size_t s = 0; s < 501; ++s) ASSERT_EQ(k.m_fAIVolt[row][s], sentinel);

    // Channel 16 (group 1, index 7) and 24 (group 2, index 7): rows 15 and 23 only.
    Impl::Convert(k, 1, 7);
    Impl::Convert(k, 2, 7);
    for (std::size_t row = 0; row < 32; ++row) {
        SCOPED_TRACE(row);
        // Group 1, index 7 is row 1 * 8 + 7 = 15 and group 2, index 7 is row 2 * 8 + 7 = 23.
        const bool converted = row == 15 || row == 23;
        for (std::size_t s = 0; s < kSamplesPerFrame; ++s) {
            if (converted)
                ASSERT_EQ(k.m_fAIVolt[row][s], Reference(CodeRows(k, row / 8)[row % 8][s], 0, 1, 1))
                    << s;
            else
                ASSERT_EQ(k.m_fAIVolt[row][s], sentinel) << s;
        }
        EXPECT_EQ(k.m_fAIVolt[row][500], sentinel) << "entry 500 is never written";
    }
    for (unsigned group = 0; group < 4; ++group)
        EXPECT_EQ(std::memcmp(CodeRows(k, group), CodeRows(*before, group), sizeof k.m_AICode1), 0);
}

}  // namespace
