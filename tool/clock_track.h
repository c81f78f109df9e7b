// The clock model of a recording's board (acquire/clock_model.h), fed with
// channel 1's blocks as they come: the facts its file ends with, and every
// row's host time from the fit of its segment as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "acquire/clock_model.h"
#include "acquire/session.h"
#include "files/writer.h"

namespace korvat::tool {

class ClockTrack final : public files::HostClock {
  public:
    explicit ClockTrack(double sampleRate) : model_(sampleRate) {}
    void Offer(const acquire::Block* blocks, std::size_t n);
    /// UTC seconds of a round's 500 samples: its block's least-delayed
    /// arrival on the fit of the round's segment, then that fit's rate; NaN
    /// before any block came.
    void Times(std::uint64_t round, double* out) const override;
    /// The model as last fitted, for the file.
    files::ClockFacts Facts() const;
    void Refit() { model_.Refit(); }
    const acquire::ClockModel& Model() const { return model_; }

  private:
    struct Segment {
        std::uint64_t firstRound;
        acquire::ClockEstimate fit;  // as it was when the segment ended
    };
    // Segments ended, oldest first; the first kept and the latest ones when
    // there are very many.
    static constexpr std::size_t kSegmentsKept = 1024;
    acquire::ClockModel model_;
    std::vector<Segment> ended_;
    std::uint64_t segmentFirst_ = 0;  // first round of the model's segment
    std::uint32_t segment_ = 0;
    bool any_ = false;
};

}  // namespace korvat::tool
