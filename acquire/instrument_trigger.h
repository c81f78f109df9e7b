// A trigger across an instrument: one board's trigger fires as a single
// board's does; the instant of each of its events on the common timeline is
// handed to every other board, which takes the window around the same
// instant of its own samples. Each board is followed on a thread of its own
// and its clock model belongs to that thread, so an instant travels between
// them as seconds of the timeline, and each board turns it into its own
// sample index on its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace korvat::acquire {

/// The index of the sample of a board nearest to `seconds` on the common
/// timeline, from the board's round times (times(round, out) gives the 500
/// samples' seconds of a round, as Instrument::Times), searched over rounds
/// 0 to latest. An instant after the latest round is taken on at that
/// round's sample spacing; one before the first sample gives 0.
std::uint64_t SampleAt(const std::function<void(std::uint64_t round, double* out)>& times,
                       std::uint64_t latest, double seconds);

/// The instants of a trigger board's events, for the other boards.
class InstrumentTrigger {
  public:
    InstrumentTrigger(std::size_t boards, std::size_t triggerBoard);

    std::size_t TriggerBoard() const { return trigger_; }
    /// The trigger board: an event at this instant of the common timeline.
    void Post(double seconds);
    /// The trigger board has fired its last (its captures are done, timed
    /// out, or it stopped).
    void Close() { closed_.store(true); }
    bool Closed() const { return closed_.load(); }
    /// Board k: the instants posted since it last took them, oldest first.
    std::vector<double> Take(std::size_t k);
    /// Board k has taken every instant posted before Close.
    bool Drained(std::size_t k);

  private:
    std::size_t trigger_;
    std::mutex lock_;
    std::vector<std::vector<double>> waiting_;
    std::atomic<bool> closed_{false};
};

}  // namespace korvat::acquire
