// A board's sample clock against the host's clock, fitted from the pairs
// (sample index of a block, host receive time of that block). Network delay
// only ever adds to a receive time, so the fit is the lower envelope of the
// pairs (the line under all of them that lies closest to them: the edge of
// their lower convex hull above the mean sample index), not a least-squares
// line through the delays. The history is bounded, so a slow drift is
// followed; an epoch, or a step in the least delay, begins a new segment.
//
// The timer mark is fitted too: where it proves linear in the sample index
// its tick rate is estimated (never assumed) and a pair whose mark leaves its
// line (a block placed in the wrong round) is kept out of the fit.
//
// The pairs are kept in stretches of consecutive pairs: once a stretch is
// whole only the vertices of its hulls and its moments are kept, and the
// history leaves a stretch at a time. So a fit reads a few vertices a stretch
// (in order, from one place) instead of every pair, and a pair costs little
// more than its copy.
//
// Fed by one consumer thread; allocates only at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvat::acquire {

/// The model's numbers, in one place.
struct ClockRules {
    /// Pairs kept for the fit (the oldest leave first, a stretch of up to 64
    /// at a time): at 200 blocks a second, about 20 s.
    std::size_t history = 4096;
    /// The fit is made again after this many new pairs.
    std::size_t refitEvery = 32;
    /// Pairs a segment needs before its fit is trusted for steps.
    std::size_t settlePairs = 32;
    /// A pair this far below the envelope, or stepRun pairs in a row all this
    /// far above it, is a step in the least delay: a new segment. (A smaller
    /// rise tilts the fit until it has left the history.)
    double stepNs = 1e6;
    std::size_t stepRun = 128;
    /// Pairs needed, and ticks a mark may stray from its line, before the
    /// timer mark counts as linear.
    std::size_t markPairs = 16;
    double markToleranceTicks = 2;
    /// Pairs in a row off a linear mark's line that end its linearity (fewer
    /// are kept out of the fit as misplaced).
    std::size_t markRejectRun = 4;
};
inline constexpr ClockRules kClockRules{};

/// The model as last fitted.
struct ClockEstimate {
    bool valid = false;         ///< at least two pairs in the segment
    std::uint32_t segment = 0;  ///< segments begun before this one (0: the first)
    std::uint32_t epoch = 0;    ///< the epoch the segment belongs to
    std::size_t pairs = 0;      ///< pairs in the fit
    /// The envelope: host time (ns) of a block whose first sample has index
    /// s is at least originNs + (s - originSample) * 1e9 / rateHz.
    std::uint64_t originSample = 0;
    std::int64_t originNs = 0;
    double rateHz = 0;    ///< effective samples per second on the host's clock
    double driftPpm = 0;  ///< of rateHz against the nominal rate
    /// Standard deviation of the pairs' delays above the envelope.
    double jitterNs = 0;
    /// The timer mark: linear in the sample index over the segment (at least
    /// ClockRules::markPairs pairs, none off its line), and if so its ticks
    /// per sample and per second of the host's clock.
    bool markLinear = false;
    double markTicksPerSample = 0;
    double markRateHz = 0;
    std::uint64_t markRejected = 0;  ///< pairs kept out as off the mark's line
};

class ClockModel {
  public:
    explicit ClockModel(double nominalRateHz, const ClockRules& rules = kClockRules);

    /// One block's pair: the index of its first sample, its host receive
    /// time (ns, any monotonic clock), channel 1's timer mark and the epoch
    /// (Block::epoch). Pairs are taken in increasing sample order; one at or
    /// before the latest is ignored.
    void Add(std::uint64_t sample, std::int64_t hostNs, std::uint32_t timerMark,
             std::uint32_t epoch);
    /// Fits at once what came since the last fit.
    void Refit();
    const ClockEstimate& Estimate() const { return est_; }
    /// Host time (ns) on the envelope of a block starting at sample: the
    /// least-delayed arrival a block there would have.
    double EnvelopeNs(std::uint64_t sample) const;
    double NominalRate() const { return nominal_; }

  private:
    struct Pair {
        std::uint64_t sample;
        std::int64_t hostNs;
        std::int64_t mark;  // unwrapped
    };
    // A point of a hull: a pair's sample index and its host time or mark.
    struct Vertex {
        std::uint64_t sample;
        std::int64_t value;
    };
    enum Hull : std::size_t { kLower, kMarkLower, kMarkUpper, kHulls };
    // The moments of a run of pairs, x in samples and y in nanoseconds less
    // x at the nominal rate, both from the run's first pair.
    struct Moments {
        double n = 0, meanX = 0, meanY = 0, m2x = 0, m2y = 0, cxy = 0;
    };
    // A closed stretch of consecutive pairs: its first pair, its moments and
    // the vertices its hulls hold (in the vertex rings, stretch after stretch).
    struct Stretch {
        std::uint64_t sample0;
        std::int64_t host0, mark0;
        std::size_t pairs;
        std::size_t vertices[kHulls];
        Moments moments;
    };
    // Vertices of the closed stretches' hulls, oldest first.
    struct VertexRing {
        std::vector<Vertex> v;
        std::size_t first = 0, count = 0;
        const Vertex& At(std::size_t i) const { return v[(first + i) % v.size()]; }
    };
    void NewSegment(std::uint32_t epoch);
    bool IsStep(std::uint64_t sample, std::int64_t hostNs);
    bool OffMarkLine(std::uint64_t sample, std::int64_t mark) const;
    void Push(std::uint64_t sample, std::int64_t hostNs, std::int64_t mark);
    // The hulls and moments of the open stretch's pairs, into open*_.
    void SummarizeOpen();
    void CloseStretch();
    // The closed stretches' hulls merged and their moments combined, into
    // closed*_, if a stretch closed or left since.
    void MergeClosed();
    static void Combine(Moments& all, const Moments& m, double shiftX, double shiftY);
    const Stretch& ClosedAt(std::size_t i) const {
        return closed_[(closedFirst_ + i) % closed_.size()];
    }
    void FitEnvelope();
    void FitMark();

    std::vector<Vertex> openHull_[kHulls];  // SummarizeOpen's hulls
    std::size_t openVertices_[kHulls] = {};
    Moments openMoments_;
    std::vector<Stretch> closed_;  // a ring
    std::size_t closedFirst_ = 0, closedCount_ = 0;
    VertexRing rings_[kHulls];
    std::vector<Vertex> closedHull_[kHulls];  // MergeClosed's hulls
    std::size_t closedVertices_[kHulls] = {};
    Moments closedMoments_;  // from the first closed stretch's first pair
    bool closedDirty_ = true;
    std::vector<Vertex> merged_;  // the window's lower hull, for a fit
    // What every pair reads, together.
    double nominal_;
    double nominalNs_;  // nanoseconds per sample at the nominal rate
    ClockRules rules_;
    std::size_t stretchPairs_ = 1;
    std::vector<Pair> open_;  // the open stretch's pairs
    std::size_t openCount_ = 0;
    std::size_t count_ = 0;
    std::size_t sinceFit_ = 0;
    std::size_t aboveRun_ = 0;  // pairs in a row far above the envelope
    std::size_t segmentPairs_ = 0;
    std::size_t offMarkRun_ = 0;
    bool any_ = false;
    std::uint64_t lastSample_ = 0;
    std::uint32_t lastMark_ = 0;
    std::int64_t markUnwrapped_ = 0;
    ClockEstimate est_;
};

}  // namespace korvat::acquire
