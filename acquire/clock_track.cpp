#include "acquire/clock_track.h"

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

void ClockTrack::Times(std::uint64_t round, double* out, std::int64_t zeroNs) const {
    const ClockEstimate* fit = &model_.Estimate();
    for (auto s = ended_.rbegin(); round < segmentFirst_ && s != ended_.rend(); ++s) {
        fit = &s->fit;
        if (round >= s->firstRound) break;
    }
    if (!any_ || fit->pairs == 0) {
        for (std::size_t s = 0; s < kSamplesPerBlock; ++s)
            out[s] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    // A rate from a few pairs is off by their jitter over their short span,
    // far more than any board's clock: the nominal rate until the fit has
    // settled.
    const double rate = fit->rateHz > 0 && fit->pairs >= kClockRules.settlePairs
                            ? fit->rateHz
                            : model_.NominalRate();
    const std::uint64_t sample = round * kSamplesPerBlock;
    const double ds = sample >= fit->originSample
                          ? static_cast<double>(sample - fit->originSample)
                          : -static_cast<double>(fit->originSample - sample);
    // From zeroNs in integers first: a UTC time in ns has more digits than
    // a double keeps.
    const double first = static_cast<double>(fit->originNs - zeroNs) + ds * 1e9 / rate;
    for (std::size_t s = 0; s < kSamplesPerBlock; ++s)
        out[s] = (first + static_cast<double>(s) * 1e9 / rate) * 1e-9;
}

}  // namespace korvat::acquire
