#include "sim/board_clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvat::sim {

double SharedPulseVolts(double steadyNs, double lowV, double highV) {
    const double into = std::fmod(steadyNs, 1e9);
    const double rise = static_cast<double>(kPulseRiseNs);
    if (into < rise) return lowV + (highV - lowV) * into / rise;
    return into < rise + static_cast<double>(kPulseHighNs) ? highV : lowV;
}

std::uint32_t TimerMarkAt(std::uint64_t sample, double sampleRate, double markHz) {
    const double ticks = std::floor(static_cast<double>(sample) * (markHz / sampleRate));
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::fmod(ticks, 4294967296.0)));
}

JitterQueue::JitterQueue(const ClockConfig& c)
    : jitterNs_(std::clamp(c.jitterMs, 0.0, kMaxJitterMs) * 1e6), rng_(c.jitterSeed) {
    if (jitterNs_ <= 0) return;
    // Every frame of the top rate within the jitter, twice over.
    const double top = board::NominalFramesPerSecond(board::kRateCodes - 1);
    slots_.resize(static_cast<std::size_t>(2 * top * jitterNs_ * 1e-9) + 2 * board::kChannels);
}

JitterQueue::Clock::time_point JitterQueue::SendTime(Clock::time_point due) {
    const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(rng_.Unit() * jitterNs_));
    last_ = std::max(last_, due + delay);
    return last_;
}

bool JitterQueue::Push(Clock::time_point at, const std::uint8_t* data, std::size_t len,
                       unsigned channel) {
    if (Full() || len > sizeof(Slot::data)) return false;
    Slot& s = slots_[(head_ + count_) % slots_.size()];
    s.at = at;
    s.len = len;
    s.channel = channel;
    std::memcpy(s.data, data, len);
    ++count_;
    return true;
}

const std::uint8_t* JitterQueue::Front(std::size_t* len, unsigned* channel) const {
    const Slot& s = slots_[head_];
    *len = s.len;
    *channel = s.channel;
    return s.data;
}

void JitterQueue::Pop() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

void JitterQueue::Clear() {
    head_ = count_ = 0;
    last_ = {};
}

}  // namespace korvat::sim
