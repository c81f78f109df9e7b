// The clock model of one board (acquire/clock_model.h), fed with channel 1's
// blocks as they come, with the fit of each segment kept as it stood when
// the segment ended: every round's times from the fit of its own segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "acquire/clock_model.h"
#include "acquire/session.h"

namespace korvat::acquire {

class ClockTrack {
  public:
    explicit ClockTrack(double sampleRate) : model_(sampleRate) {}
    /// Takes the pairs of the channel-1 blocks among them (one consumer thread).
    void Offer(const Block* blocks, std::size_t n);
    /// Seconds from zeroNs (a time on the receive times' clock) of a round's
    /// 500 samples: its block's least-delayed arrival on the fit of the
    /// round's segment, then that fit's rate (the nominal rate while the fit
    /// has fewer than ClockRules::settlePairs pairs), or of a neighbouring
    /// segment of the same epoch where that lies lower (a smaller least
    /// delay seen later or earlier); NaN before any block came.
    /// zeroNs 0: UTC seconds.
    void Times(std::uint64_t round, double* out, std::int64_t zeroNs = 0) const;
    void Refit() { model_.Refit(); }
    const ClockModel& Model() const { return model_; }

  private:
    struct Segment {
        std::uint64_t firstRound;
        ClockEstimate fit;  // as it was when the segment ended
    };
    // Segments ended, oldest first; the first kept and the latest ones when
    // there are very many.
    static constexpr std::size_t kSegmentsKept = 1024;
    ClockModel model_;
    std::vector<Segment> ended_;
    std::uint64_t segmentFirst_ = 0;  // first round of the model's segment
    std::uint32_t segment_ = 0;
    bool any_ = false;
};

/// A time column handed out round by round: where a refit has moved the
/// line back past times already given, the next samples close up at half a
/// sample's step until they are on the line again, so the column never steps
/// back and never stays off the fit. NaN (a round before any block) passes.
class OnwardTimes {
  public:
    explicit OnwardTimes(double sampleRate) : half_(0.5 / sampleRate) {}
    /// Times of the samples after the ones last given, in order.
    void Apply(double* times, std::size_t n);

  private:
    double half_;
    double last_ = 0;
    bool any_ = false;
};

}  // namespace korvat::acquire
