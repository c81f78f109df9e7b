// The simulated board's clock pieces: the shared pulse, the timer mark at a
// rate of its own, and a jitter that never reorders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "sim/board_clock.h"

namespace korvat::sim {
namespace {

TEST(SimClock, SharedPulseRisesLinearlyAtEveryWholeSecond) {
    struct Case {
        double ns;
        double volts;
    };
    const Case cases[] = {
        {5e9, 0},                      // the rise begins on the second
        {5e9 + 25'000, 1.25},          // a quarter of the 100 us rise
        {5e9 + 50'000, 2.5},           // half height
        {5e9 + 100'000, 5},            // up
        {5e9 + 100'000 + 99e6, 5},     // still up
        {5e9 + 100'000 + 100.5e6, 0},  // down again
        {5e9 + 999e6, 0},              // quiet to the next second
        {6e9 + 50'000, 2.5},
    };
    for (const Case& c : cases) EXPECT_NEAR(SharedPulseVolts(c.ns, 0, 5), c.volts, 1e-9) << c.ns;
}

TEST(SimClock, TimerMarkCountsTicksOfItsOwnRate) {
    struct Case {
        std::uint64_t sample;
        double rate, markHz;
        std::uint32_t mark;
    };
    const Case cases[] = {
        {500, 100'000, 1e6, 5000},           // microseconds at the top rate
        {500, 1'000, 1e6, 500'000},          // at the slowest
        {500, 100'000, 1048576, 5242},       // 2^20 Hz: 5242.88 ticks, whole ticks counted
        {409'600'000, 100'000, 1048576, 0},  // 2^32 ticks: the mark wraps
        {409'600'500, 100'000, 1048576, 5242},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimerMarkAt(c.sample, c.rate, c.markHz), c.mark) << c.sample << " " << c.markHz;
}

TEST(SimClock, JitterDelaysUpToItsBoundAndKeepsTheOrder) {
    using Clock = JitterQueue::Clock;
    JitterQueue q(ClockConfig{.jitterMs = 2});
    ASSERT_TRUE(q.Active());
    const Clock::time_point t0{std::chrono::seconds(100)};
    Clock::time_point last{};
    bool delayedPastTheNext = false;
    const auto step = std::chrono::microseconds(156);  // the top rate's frames
    for (int i = 0; i < 5000; ++i) {
        const Clock::time_point due = t0 + i * step;
        const Clock::time_point at = q.SendTime(due);
        EXPECT_GE(at, due);
        EXPECT_GE(at, last);
        // Later than its own bound only when held behind the one before.
        if (at > due + std::chrono::milliseconds(2)) {
            EXPECT_EQ(at, last);
        }
        delayedPastTheNext |= at > due + step;
        last = at;
    }
    EXPECT_TRUE(delayedPastTheNext);
    EXPECT_FALSE(JitterQueue(ClockConfig{}).Active());
}

TEST(SimClock, JitterQueueHoldsDatagramsOldestFirstUntilFull) {
    JitterQueue q(ClockConfig{.jitterMs = 1});
    const std::uint8_t byte[1] = {9};
    std::size_t pushed = 0;
    while (q.Push(JitterQueue::Clock::time_point{std::chrono::milliseconds(pushed)}, byte, 1,
                  static_cast<unsigned>(pushed % 32 + 1)))
        ++pushed;
    EXPECT_TRUE(q.Full());
    EXPECT_GE(pushed, 2u * 32);
    for (std::size_t i = 0; i < pushed; ++i) {
        ASSERT_EQ(q.NextTime().time_since_epoch(), std::chrono::milliseconds(i));
        std::size_t len = 0;
        unsigned ch = 0;
        EXPECT_EQ(*q.Front(&len, &ch), 9);
        EXPECT_EQ(ch, i % 32 + 1);
        q.Pop();
    }
    EXPECT_TRUE(q.Empty());
}

}  // namespace
}  // namespace korvat::sim
