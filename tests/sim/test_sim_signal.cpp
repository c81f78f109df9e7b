// The simulated board's signals and fault plan, without a socket.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "driver/impl.h"
#include "protocol/frame.h"
#include "sim/faults.h"
#include "sim/signal.h"

namespace korvat::test {
namespace {

// A rate code's order is part of the contract: a higher code must mean a faster rate, so the loop
// starts at 1 and compares each code with the one before. The 6400 frames a second are spread over
// 32 channels, which gives 200 blocks of 500 samples per channel, or 100,000 samples a second.
TEST(SimSignal, TopRateIsAtLeast100kSamplesPerChannel) {
    EXPECT_GE(sim::SampleRate(sim::kRateCodes - 1), 100'000u);
    EXPECT_DOUBLE_EQ(sim::FramesPerSecond(3), 6400.0);
    for (unsigned code = 1; code < sim::kRateCodes; ++code)
        EXPECT_GT(sim::SampleRate(code), sim::SampleRate(code - 1));
}

// What the host computes from a code is the board's signal within one code,
// in every range, including the signal's extremes.
TEST(SimSignal, HostConversionRecoversTheSignal) {
    for (unsigned range = 0; range < sim::kRangeCodes; ++range) {
        SCOPED_TRACE(range);
        // A new driver object for each range, so volts left from the previous range cannot pass
        // for this one's.
        CKorvat k;
        k.SetAnalogInputRange(static_cast<unsigned short>(range));
        k.StartSample();
        const sim::Range r = sim::RangeOf(range);
        for (unsigned ch : {1u, 5u, 6u, 8u, 12u, 29u, 32u}) {
            std::int16_t codes[500];
            sim::BlockCodes(3, ch, range, 2, 7, codes);
            std::uint8_t buf[frame::kDataFrameSize];
            frame::BuildDataFrame(buf, static_cast<std::uint16_t>(ch), 7, 0, codes);
            // Hands the frame straight to the driver's receive step, which leaves the volts in the
            // row ch - 1 of m_fAIVolt.
            detail::Impl::Receive(k, buf, sizeof buf, net::SockAddrV4{});
            for (unsigned s = 0; s < 500; ++s) {
                // Block 7 begins at sample 7 * 500 = 3500, so s = 499 is sample 3999 of the
                // signal.
                const double v = sim::SignalVolts(3, ch, range, 2, 7 * 500 + s);
                ASSERT_GE(v, r.Low());
                // The top is excluded because the highest code, 32767, lies one step below full
                // scale, while -32768 is exactly the low end.
                ASSERT_LT(v, r.High());
                ASSERT_NEAR(k.m_fAIVolt[ch - 1][s], v, r.scale / 32768.0) << ch << " " << s;
            }
        }
    }
}

// The record identifies a block by its fingerprint: no two blocks of one
// channel may look alike, periodic signals included.
TEST(SimSignal, BlocksOfAChannelAreAllDifferentAndRepeatForASeed) {
    for (unsigned ch = 1; ch <= sim::kChannels; ++ch) {
        std::set<std::uint64_t> seen;
        std::int16_t codes[500];
        for (std::uint64_t b = 0; b < 400; ++b) {
            sim::BlockCodes(1, ch, 1, 3, b, codes);
            // insert reports false in second when the hash is already in the set, that is, when an
            // earlier block looked the same.
            ASSERT_TRUE(seen.insert(sim::BlockHash(codes)).second) << ch << " " << b;
        }
        std::int16_t again[500];
        std::int16_t other[500];
        sim::BlockCodes(1, ch, 1, 3, 5, codes);
        sim::BlockCodes(1, ch, 1, 3, 5, again);
        sim::BlockCodes(2, ch, 1, 3, 5, other);
        EXPECT_EQ(sim::BlockHash(codes), sim::BlockHash(again));
        EXPECT_NE(sim::BlockHash(codes), sim::BlockHash(other));
    }
}

TEST(SimSignal, WaveformsLookTheirPart) {
    const double noise = sim::DescribeSignal(1, 5, 1).noiseV;
    // Square: two levels only.
    const auto sq = sim::DescribeSignal(1, 5, 1);
    ASSERT_EQ(sq.wave, sim::Waveform::kSquare);
    std::set<int> levels;
    for (std::uint64_t n = 0; n < 20000; n += 7) {
        const double v = sim::SignalVolts(1, 5, 1, 1, n);
        // The absolute value folds both levels into one check; the set then shows that both sides
        // of the offset were really visited.
        ASSERT_NEAR(std::abs(v - sq.offsetV), sq.amplitudeV, noise);
        levels.insert(v > sq.offsetV ? 1 : -1);
    }
    EXPECT_EQ(levels.size(), 2u);
    // Ramp: rises between its falls, one fall per period.
    const auto ramp = sim::DescribeSignal(1, 6, 1);
    ASSERT_EQ(ramp.wave, sim::Waveform::kRamp);
    int falls = 0;
    const unsigned rate = sim::SampleRate(1);
    double prev = sim::SignalVolts(1, 6, 1, 1, 0);
    // prev already holds sample 0, so the walk starts at 100 and ends exactly two seconds in. A
    // drop larger than the amplitude counts as a fall; a smaller one must stay within twice the
    // noise, since both readings carry some.
    for (std::uint64_t n = 100; n <= 2 * rate; n += 100) {
        const double v = sim::SignalVolts(1, 6, 1, 1, n);
        if (v < prev - ramp.amplitudeV)
            ++falls;
        else
            EXPECT_GT(v, prev - 2 * noise) << n;
        prev = v;
    }
    EXPECT_EQ(falls, static_cast<int>(2 * ramp.frequencyHz));
    // Sines differ in frequency; range 2 sits around -10 V.
    EXPECT_NE(sim::DescribeSignal(1, 1, 1).frequencyHz, sim::DescribeSignal(1, 2, 1).frequencyHz);
    EXPECT_EQ(sim::DescribeSignal(1, 8, 1).wave, sim::Waveform::kNoise);
    EXPECT_DOUBLE_EQ(sim::DescribeSignal(1, 1, 2).offsetV, -10.0);
}

TEST(SimFaults, EveryCorruptionIsCaughtByTheCrc) {
    // The second fraction is 1, so every draw has to come out as kCorrupted.
    sim::FaultPlan plan({0, 1, 0, 0, 0, 11});
    std::int16_t codes[500];
    sim::BlockCodes(1, 3, 1, 1, 0, codes);
    std::uint8_t good[frame::kDataFrameSize];
    const std::size_t len = frame::BuildDataFrame(good, 3, 9, 99, codes);
    std::set<unsigned> lengths;
    for (int k = 0; k < 20000; ++k) {
        ASSERT_EQ(plan.Decide(), sim::Fate::kCorrupted);
        std::uint8_t bad[frame::kDataFrameSize];
        // Each pass damages a fresh copy, so bursts do not pile up or cancel out.
        std::memcpy(bad, good, len);
        std::uint16_t first = 0;
        std::uint8_t span = 0;
        plan.Corrupt(bad, len, frame::kHeaderSize, &first, &span);
        // Positions are counted in bits: 48 is the first bit after six whole bytes, and the burst
        // must end within the len * 8 bits of the frame.
        ASSERT_GE(first, 48u);
        ASSERT_LE(first + span, len * 8);
        ASSERT_NE(std::memcmp(bad, good, len), 0);
        ASSERT_FALSE(
            frame::CrcMatches(bad, frame::DataCrcPos(frame::ReadWord(bad, frame::kPosLen))));
        lengths.insert(span);
    }
    EXPECT_EQ(lengths.size(), 16u);  // every burst length from 1 to 16
}

TEST(SimFaults, FatesFollowTheirFractions) {
    // The first four fractions add up to 0.5, which leaves the other half for frames sent
    // unharmed, want[0]. The fate's numeric value is the index, so want must follow the order of
    // the enumerators.
    sim::FaultPlan plan({0.1, 0.2, 0.05, 0.15, 0, 5});
    int counts[5] = {};
    constexpr int kDraws = 100000;
    for (int k = 0; k < kDraws; ++k) ++counts[static_cast<int>(plan.Decide())];
    const double want[5] = {0.5, 0.1, 0.2, 0.05, 0.15};
    // With 100,000 draws a fraction of 0.5 strays by about 0.0016 as a standard deviation, so 0.01
    // leaves ample room.
    for (int f = 0; f < 5; ++f) EXPECT_NEAR(counts[f] / double(kDraws), want[f], 0.01) << f;
    // No faults: every frame is sent as it is.
    sim::FaultPlan none;
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(none.Decide(), sim::Fate::kSent);
}

}  // namespace
}  // namespace korvat::test
