#include "acquire/clock_track.h"

#include <cmath>
#include <limits>

namespace korvat::acquire {

void ClockTrack::Offer(const Block* blocks, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const Block& b = blocks[i];
        if (b.channel != 1) continue;
        const ClockEstimate before = model_.Estimate();
        model_.Add(b.round * kSamplesPerBlock, b.receiveTimeNs, b.timerMark, b.epoch);
        const std::uint32_t now = model_.Estimate().segment;
        if (any_ && now != segment_) {
            if (ended_.size() == kSegmentsKept) ended_.erase(ended_.begin() + 1);
            ended_.push_back({segmentFirst_, before});
        }
        if (!any_ || now != segment_) segmentFirst_ = b.round;
        segment_ = now;
        any_ = true;
    }
}

namespace {

bool Settled(const ClockEstimate& fit) {
    return fit.rateHz > 0 && fit.pairs >= kClockRules.settlePairs;
}

// Host time (ns from zeroNs) on fit's envelope of a block starting at
// sample, at rate. From zeroNs in integers first: a UTC time in ns has more
// digits than a double keeps.
double EnvelopeFrom(const ClockEstimate& fit, double rate, std::uint64_t sample,
                    std::int64_t zeroNs) {
    const double ds = sample >= fit.originSample ? static_cast<double>(sample - fit.originSample)
                                                 : -static_cast<double>(fit.originSample - sample);
    return static_cast<double>(fit.originNs - zeroNs) + ds * 1e9 / rate;
}

}  // namespace

void ClockTrack::Times(std::uint64_t round, double* out, std::int64_t zeroNs) const {
    // Segments ended_[0..n-1], then the model's own (n).
    const std::size_t n = ended_.size();
    const auto fitOf = [&](std::size_t i) -> const ClockEstimate& {
        return i < n ? ended_[i].fit : model_.Estimate();
    };
    const auto firstOf = [&](std::size_t i) {
        return i < n ? ended_[i].firstRound : segmentFirst_;
    };
    std::size_t at = n;
    while (at > 0 && round < firstOf(at)) --at;
    const ClockEstimate& own = fitOf(at);
    if (!any_ || own.pairs == 0) {
        for (std::size_t s = 0; s < kSamplesPerBlock; ++s)
            out[s] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    // A rate from a few pairs is off by their jitter over their short span,
    // far more than any board's clock: the nominal rate until the fit has
    // settled.
    const std::uint64_t sample = round * kSamplesPerBlock;
    double rate = Settled(own) ? own.rateHz : model_.NominalRate();
    double first = EnvelopeFrom(own, rate, sample, zeroNs);
    // Delay only adds: where a neighbouring segment of the same epoch (the
    // board's clock went on) lies lower here, it saw a smaller least delay
    // than this segment's blocks had (a loaded start, a step in the delay),
    // and is the closer line.
    for (const std::size_t j : {at - 1, at + 1}) {
        if (j > n) continue;  // at - 1 of the first wraps round
        const ClockEstimate& o = fitOf(j);
        if (o.epoch != own.epoch || !Settled(o)) continue;
        const double t = EnvelopeFrom(o, o.rateHz, sample, zeroNs);
        if (t < first) {
            first = t;
            rate = o.rateHz;
        }
    }
    for (std::size_t s = 0; s < kSamplesPerBlock; ++s)
        out[s] = (first + static_cast<double>(s) * 1e9 / rate) * 1e-9;
}

void OnwardTimes::Apply(double* times, std::size_t n) {
    for (std::size_t s = 0; s < n; ++s) {
        double& t = times[s];
        if (std::isnan(t)) continue;
        if (any_ && t < last_ + half_) t = last_ + half_;
        last_ = t;
        any_ = true;
    }
}

}  // namespace korvat::acquire
