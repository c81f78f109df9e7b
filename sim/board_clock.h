// The simulated board's own clock and the network in front of it: a sample
// clock off its nominal rate by some ppm, a timer mark ticking at a rate of
// its own, datagrams delayed by a random jitter that keeps their order, and
// a pulse every board samples alike (a shared signal for checking that
// several boards line up).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/board.h"
#include "protocol/frame.h"
#include "sim/rng.h"

namespace korvat::sim {

/// The clock options of Config.
struct ClockConfig {
    /// The sample clock runs fast (positive) or slow by this many ppm of its
    /// nominal rate: rounds come at that rate against the host's clock.
    double ppm = 0;
    /// Each datagram leaves up to this many milliseconds after its time
    /// (uniformly drawn), never before the datagram before it; 0 to 1000.
    double jitterMs = 0;
    std::uint64_t jitterSeed = 1;
    /// Ticks per second of the board's own clock that the timer mark counts
    /// (the mark of a round is the ticks up to its first sample).
    double timerMarkHz = 1e6;
    /// Channel 32 carries the shared pulse (SharedPulseVolts) instead of its
    /// signal, sampled at the board's own clock instants.
    bool sharedSignal = false;
};

inline constexpr double kMaxJitterMs = 1000;
inline constexpr double kMaxClockPpm = 10'000;

/// The shared pulse: at every whole second of the host's steady clock
/// (CLOCK_MONOTONIC) a linear rise over kPulseRiseNs from low to high, high
/// for kPulseHighNs, then low again. Volts at steady-clock nanoseconds t.
inline constexpr std::int64_t kPulseRiseNs = 100'000;
inline constexpr std::int64_t kPulseHighNs = 100'000'000;
double SharedPulseVolts(double steadyNs, double lowV, double highV);

/// The timer mark of the round whose first sample has index sample.
std::uint32_t TimerMarkAt(std::uint64_t sample, double sampleRate, double markHz);

/// Datagrams waiting for their jittered send time, oldest first; made once
/// for the jitter and the top rate, so the board thread allocates nothing.
class JitterQueue {
  public:
    using Clock = std::chrono::steady_clock;
    explicit JitterQueue(const ClockConfig& c);
    bool Active() const { return jitterNs_ > 0; }
    /// The time a datagram due at due leaves (after the one queued before).
    Clock::time_point SendTime(Clock::time_point due);
    /// Queues a datagram; false when full (the caller sends the oldest
    /// first, with Pop, to make room).
    bool Push(Clock::time_point at, const std::uint8_t* data, std::size_t len, unsigned channel);
    bool Empty() const { return count_ == 0; }
    bool Full() const { return count_ == slots_.size(); }
    Clock::time_point NextTime() const { return slots_[head_].at; }
    /// The oldest datagram: its bytes, length and channel, until Pop.
    const std::uint8_t* Front(std::size_t* len, unsigned* channel) const;
    void Pop();
    void Clear();

  private:
    struct Slot {
        Clock::time_point at;
        std::size_t len = 0;
        unsigned channel = 0;
        std::uint8_t data[frame::kDataFrameSize] = {};
    };
    std::vector<Slot> slots_;
    std::size_t head_ = 0, count_ = 0;
    double jitterNs_ = 0;
    Rng rng_;
    Clock::time_point last_{};
};

}  // namespace korvat::sim
