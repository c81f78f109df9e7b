// The trigger detector: finds the sample at which one channel crosses a
// level, on placed samples (each with its index in the run), so the tool,
// the recorder of a stream, Python and the live view all agree on where an
// event is. Every sample is looked at as it arrives; lost samples neither
// arm nor fire. No allocation: it can run on the data path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "acquire/assembler.h"

namespace korvat::acquire {

/// Which crossings of the level fire.
enum class Edge : std::uint8_t {
    kRising,   ///< from below level - hysteresis to at or above level
    kFalling,  ///< from above level + hysteresis to at or below level
    kEither,   ///< whichever of the two comes first
};

/// "rising", "falling", "either".
const char* EdgeName(Edge edge);
/// The edge a name means; false for any other text.
bool ParseEdge(const std::string& name, Edge* edge);

/// What a detector looks for. All counts are in samples of the channel.
struct TriggerSpec {
    unsigned channel = 1;  ///< 1-32, for the caller: the detector sees one channel's samples
    Edge edge = Edge::kRising;
    double level = 0;       ///< volts
    double hysteresis = 0;  ///< volts, >= 0: the band that must be left to arm
    /// The pre-trigger window: the first sample that can arm is the one with
    /// this index in the run (round(pre x rate)).
    std::uint64_t preSamples = 0;
    /// After an event at sample T, its capture: samples T to T + capture - 1
    /// fire nothing (their crossings are counted as suppressed).
    std::uint64_t captureSamples = 0;
    /// Then this many more samples fire nothing either; the next arming
    /// sample is T + capture + holdoff at the earliest (and after T).
    std::uint64_t holdoffSamples = 0;
};

/// A detector on one channel's samples. Feed them in order of their index
/// in the run; a jump forward is a gap of lost samples, samples before the
/// latest one fed are ignored.
///
/// Arming: only samples at or after the next arming index (preSamples at
/// first, after an event its capture and holdoff) can arm. Rising is armed
/// by a sample below level - hysteresis and fires at the first later sample
/// at or above level; falling mirrors it; either fires on whichever comes
/// first. A lost sample (or NaN) disarms: what the signal did meanwhile is
/// unknown, so a new arming sample is needed.
class TriggerDetector {
  public:
    explicit TriggerDetector(const TriggerSpec& spec);

    /// The result of Feed: how many samples were looked at, and whether the
    /// last of them fired (then sample is its index in the run).
    struct Step {
        std::size_t used = 0;
        bool fired = false;
        std::uint64_t sample = 0;
    };

    /// Looks at samples first .. first + n - 1, the k-th at volts[k * stride],
    /// and stops after the first that fires: call again with the rest.
    Step Feed(std::uint64_t first, const float* volts, std::size_t n, std::size_t stride = 1);
    /// Samples first .. first + n - 1 were lost.
    void Lose(std::uint64_t first, std::uint64_t n);

    /// Feeds all n samples, calling onEvent(sample) for each event.
    template <class OnEvent>
    void Scan(std::uint64_t first, const float* volts, std::size_t n, std::size_t stride,
              OnEvent&& onEvent) {
        for (std::size_t k = 0; k < n;) {
            const Step s = Feed(first + k, volts + k * stride, n - k, stride);
            k += s.used;
            if (s.fired) onEvent(s.sample);
        }
    }
    /// One placed round of rows whose column `column` is the trigger channel
    /// (a missing block is lost samples).
    template <class OnEvent>
    void ScanRows(const Rows& rows, std::size_t column, OnEvent&& onEvent) {
        const std::uint64_t first = rows.round * kSamplesPerBlock;
        if ((rows.missingMask >> column) & 1u)
            Lose(first, kSamplesPerBlock);
        else
            Scan(first, rows.values + column, kSamplesPerBlock, rows.columns, onEvent);
    }

    /// No arming before sample (e.g. a live view re-armed by its user);
    /// forgets any arming so far. Crossings before it are not counted.
    void ArmFrom(std::uint64_t sample);

    const TriggerSpec& Spec() const { return spec_; }
    /// The first sample that can arm (the detector is ready from there on).
    std::uint64_t ReadyFrom() const { return armFrom_; }
    /// One past the latest sample fed or lost.
    std::uint64_t Next() const { return next_; }
    /// Armed: an arming sample has come and the next crossing fires.
    bool Armed() const { return !blind_ && next_ > armFrom_ && (rise_ || fall_); }
    std::uint64_t Events() const { return events_; }
    /// Crossings during a capture or a holdoff, which fired nothing.
    std::uint64_t Suppressed() const { return suppressed_; }

  private:
    // Runs the edge state over samples k .. end - 1: the first that fires,
    // or end.
    std::size_t Advance(const float* v, std::size_t k, std::size_t end, std::size_t stride);

    TriggerSpec spec_;
    bool wantRise_ = false, wantFall_ = false;
    // The thresholds as floats that compare with a sample exactly as the
    // volts would.
    float armBelow_ = 0, armAbove_ = 0, riseAt_ = 0, fallAt_ = 0;
    std::uint64_t next_ = 0;     // one past the latest sample seen
    std::uint64_t armFrom_ = 0;  // no arming before this sample
    bool blind_ = false;         // before armFrom_ after an event: crossings are counted
    bool rise_ = false, fall_ = false;
    std::uint64_t events_ = 0;
    std::uint64_t suppressed_ = 0;
};

}  // namespace korvat::acquire
