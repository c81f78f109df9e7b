// The clock model of a recording's board (acquire/clock_track.h) as a file
// sees it: the facts its file ends with, and every row's host time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "acquire/clock_track.h"
#include "files/writer.h"

namespace korvat::tool {

// The model's estimate as a file's clock facts.
files::ClockFacts FactsOf(const acquire::ClockEstimate& e);

class ClockTrack final : public files::HostClock {
  public:
    explicit ClockTrack(double sampleRate) : track_(sampleRate) {}
    void Offer(const acquire::Block* blocks, std::size_t n) { track_.Offer(blocks, n); }
    /// UTC seconds of a round's 500 samples (acquire::ClockTrack::Times).
    void Times(std::uint64_t round, double* out) const override { track_.Times(round, out); }
    /// The model as last fitted, for the file.
    files::ClockFacts Facts() const { return FactsOf(track_.Model().Estimate()); }
    void Refit() { track_.Refit(); }
    const acquire::ClockModel& Model() const { return track_.Model(); }

  private:
    acquire::ClockTrack track_;
};

}  // namespace korvat::tool
