// The newest raw samples of every channel, for what min/max columns cannot
// give: mean, RMS, frequency and the spectrum of a window. Kept as the
// volts offered, in a ring of whole blocks per channel allocated once; a
// block lost on the way is a gap, never stale data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "view/figures.h"
#include "view/reducer.h"

namespace korvat::view {

// Samples of one channel, oldest first, split into runs where blocks are
// missing.
struct SampleWindow {
    std::vector<float> volts;
    std::vector<std::size_t> runs;  // where each run starts in volts
    std::uint64_t first = 0;        // sample number of the window's start
    std::uint64_t end = 0;          // one past the window's last sample

    // volts[from..to) of run i.
    std::size_t RunBegin(std::size_t i) const { return runs[i]; }
    std::size_t RunEnd(std::size_t i) const {
        return i + 1 < runs.size() ? runs[i + 1] : volts.size();
    }
};

class History {
  public:
    // At most this many samples per channel (32 channels: 16.8 MB).
    static constexpr std::size_t kMaxSamples = 131072;

    // Enough whole blocks for the longest window at the rate, within
    // kMaxSamples.
    static std::size_t BlocksFor(double sampleRate);

    History(unsigned channels, std::size_t blocks);

    // A block of Reducer::kSamplesPerBlock volts of channel 1..channels.
    void Add(unsigned channel, std::uint64_t round, const float* volts);

    // The samples [end - samples, end) of channel as held; samples beyond
    // what the ring holds are left out (out->first says where it starts).
    void Latest(unsigned channel, std::uint64_t samples, std::uint64_t end,
                SampleWindow* out) const;

    // Measure(Latest(channel, samples, end)) without the copy: whole blocks
    // from the totals kept as they came, and the frequency read only in
    // the blocks where the signal crosses.
    Measures Measure(unsigned channel, std::uint64_t samples, std::uint64_t end,
                     double sampleRate) const;

    // The samples [first, first + n) of channel into out (n floats), NaN
    // where a block is missing or no longer held.
    void Copy(unsigned channel, std::uint64_t first, std::uint64_t n, float* out) const;

    std::size_t HeldSamples() const { return blocks_ * Reducer::kSamplesPerBlock; }
    std::size_t Bytes() const {
        return volts_.size() * sizeof(float) + rounds_.size() * sizeof(std::uint64_t) +
               totals_.size() * sizeof(Totals);
    }

  private:
    // The first sample of Latest's window.
    std::uint64_t First(std::uint64_t samples, std::uint64_t end) const;

    // Each held block's part of [first, end) of channel (1 to channels_),
    // in order: visit(slot, its first sample, how many, whether a gap or the
    // window's start comes before it).
    template <typename Visit>
    void HeldBlocks(unsigned channel, std::uint64_t first, std::uint64_t end, Visit&& visit) const {
        constexpr std::uint64_t kBlock = Reducer::kSamplesPerBlock;
        bool inRun = false;
        for (std::uint64_t r = first / kBlock; r * kBlock < end; ++r) {
            const std::size_t slot = (channel - 1) * slots_ + r % slots_;
            if (rounds_[slot] != r + 1) {
                inRun = false;
                continue;
            }
            const std::uint64_t a = std::max(first, r * kBlock),
                                b = std::min(end, (r + 1) * kBlock);
            visit(slot, &volts_[slot * kBlock + (a - r * kBlock)], static_cast<std::size_t>(b - a),
                  !inRun);
            inRun = true;
        }
    }

    unsigned channels_;
    std::size_t blocks_;  // whole blocks a window may use
    std::size_t slots_;   // one more, for the round still arriving
    std::vector<float> volts_;
    std::vector<std::uint64_t> rounds_;  // per channel and slot: round + 1, 0: none
    std::vector<Totals> totals_;         // per channel and slot
};

}  // namespace korvat::view
