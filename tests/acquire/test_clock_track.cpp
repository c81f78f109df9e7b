// The track of a board's clock over its segments: every round's time from
// the line that saw the least delay, across a step in the delay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "acquire/clock_track.h"

namespace korvat::acquire {
namespace {

constexpr double kRate = 50'000;  // 100 rounds a second
constexpr std::int64_t kStartNs = 1'000'000'000'000;

// Channel 1's block of round r, sent at its first sample's instant on a
// clock off by ppm, arriving delayNs later.
Block Ch1(std::uint64_t r, double ppm, double delayNs) {
    Block b;
    b.channel = 1;
    b.round = r;
    b.timerMark = static_cast<std::uint32_t>(r * 10'000);
    b.receiveTimeNs = kStartNs + static_cast<std::int64_t>(
                                     std::llround(static_cast<double>(r * kSamplesPerBlock) * 1e9 /
                                                      (kRate * (1 + ppm * 1e-6)) +
                                                  delayNs));
    return b;
}

double TrueNs(std::uint64_t r, double ppm) {
    return static_cast<double>(r * kSamplesPerBlock) * 1e9 / (kRate * (1 + ppm * 1e-6));
}

TEST(ClockTrack, RoundsBeforeALowerDelayTakeTheLaterLine) {
    // A loaded start: the first 80 blocks 3 ms late (and a little jitter),
    // then the least delay of 50 us the board really has.
    struct Case {
        const char* what;
        std::uint64_t slowUntil;  // 0: slow from 150 to 300 instead
    } const cases[] = {{"a slow start", 80}, {"slow in the middle", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClockTrack track(kRate);
        const double ppm = 120;
        for (std::uint64_t r = 0; r < 400; ++r) {
            const bool slow = c.slowUntil > 0 ? r < c.slowUntil : (r >= 150 && r < 300);
            const double delay = (slow ? 3e6 : 50e3) + static_cast<double>((r * 7919) % 200) * 1e3;
            const Block b = Ch1(r, ppm, delay);
            track.Offer(&b, 1);
        }
        track.Refit();
        ASSERT_GE(track.Model().Estimate().segment, 1u) << "the step began a segment";
        double last = -1;
        for (std::uint64_t r = 0; r < 400; ++r) {
            double t[kSamplesPerBlock];
            track.Times(r, t, kStartNs);
            // Within the least delay and a little of the true send time...
            EXPECT_NEAR(t[0] * 1e9, TrueNs(r, ppm), 200e3) << r;
            // ... and never back across a segment's edge.
            EXPECT_GT(t[0], last) << r;
            last = t[kSamplesPerBlock - 1];
        }
    }
}

// Times handed out round by round at 10 kS/s (steps of 1e-4 s).
TEST(OnwardTimes, AStepBackClosesUpAtHalfAStepAndRejoinsTheLine) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<double> first, second, want;
    };
    const std::vector<Case> cases = {
        {"on the line", {0.0, 1e-4}, {2e-4, 3e-4}, {2e-4, 3e-4}},
        {"a step forward is kept", {0.0, 1e-4}, {5e-4, 6e-4}, {5e-4, 6e-4}},
        {"a step back of 1.7 steps",
         {0.0, 1e-4},
         {0.3e-4, 1.3e-4, 2.3e-4, 3.3e-4},
         {1.5e-4, 2.0e-4, 2.5e-4, 3.3e-4}},
        {"NaN passes and does not reset",
         {0.0, 1e-4},
         {nan, 0.5e-4, 1.6e-4},
         {nan, 1.5e-4, 2.0e-4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnwardTimes onward(10'000);
        std::vector<double> a = c.first, b = c.second;
        onward.Apply(a.data(), a.size());
        onward.Apply(b.data(), b.size());
        ASSERT_EQ(b.size(), c.want.size());
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (std::isnan(c.want[i])) {
                EXPECT_TRUE(std::isnan(b[i])) << i;
            } else {
                EXPECT_NEAR(b[i], c.want[i], 1e-12) << i;
            }
        }
    }
}

}  // namespace
}  // namespace korvat::acquire
