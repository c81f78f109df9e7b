// Triggered windows of the live view: on the feed's thread, every block of
// the trigger channel goes through the acquisition's detector (the one the
// tool records with), and once an event's window has all its rounds it is
// reduced to the stream's columns and kept until the next one replaces it.
// A capture's buffers are made when a stream asks for it; the blocks reach
// it through the feed's ring, so the acquisition never waits on it (a long
// window reduced from the levels takes the reducer's scratch per window).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "acquire/trigger.h"
#include "view/history.h"
#include "view/reducer.h"

namespace korvat::view {

// What a triggered window is: the stream's columns and channels, and the
// detector's trigger. The same for every stream that shows it.
struct CaptureKey {
    unsigned width = 0;
    double window = 0;  // seconds
    std::vector<unsigned> channels;
    unsigned channel = 1;  // the trigger's
    acquire::Edge edge = acquire::Edge::kRising;
    double level = 0, hysteresis = 0;
    double pre = 0.5;  // share of the window before the trigger sample
    // 0: shared by every stream that shows it; else one stream's own
    // single capture, which takes its first event only.
    std::uint64_t single = 0;
    bool operator<(const CaptureKey& o) const {
        return std::tie(width, window, channels, channel, edge, level, hysteresis, pre, single) <
               std::tie(o.width, o.window, o.channels, o.channel, o.edge, o.level, o.hysteresis,
                        o.pre, o.single);
    }
};

// An event's window, reduced.
struct Captured {
    std::uint64_t seq = 0;     // events captured so far; 0: none yet
    std::uint64_t sample = 0;  // the trigger sample, its index in the run
    std::uint64_t first = 0;   // the window's first sample
    std::uint64_t samples = 0;
    std::uint64_t preSamples = 0;  // of them before the trigger sample
    std::vector<Column> columns;   // channels x width, channel by channel
};

class Capture {
  public:
    // historySamples: what the feed's history holds per channel.
    Capture(const CaptureKey& key, double sampleRate, std::size_t historySamples);

    // A block of the trigger channel, in the feed's order; reducer holds
    // it already. Late blocks (older than the newest seen) are ignored.
    void Block(std::uint64_t round, const float* volts);
    // After each block: a window whose rounds are all in is reduced.
    void Complete(const Reducer& reducer, const History& history);

    const CaptureKey& Key() const { return key_; }
    const Captured& Latest() const { return latest_; }
    // Where the detector stands: the first sample that can arm, the next
    // sample it looks at, armed.
    std::uint64_t ReadyFrom() const { return detector_.ReadyFrom(); }
    bool Armed() const { return detector_.Armed(); }

  private:
    void Exact(const History& history, const Scale& scale, std::uint64_t first);

    CaptureKey key_;
    std::uint64_t samples_;  // the window
    std::uint64_t pre_;      // of it before the trigger sample
    acquire::TriggerDetector detector_;
    // Events whose windows wait for their rounds, oldest first.
    std::array<std::uint64_t, 4> pending_{};
    std::size_t pendingFirst_ = 0, pendingCount_ = 0;
    Captured latest_;
    std::vector<float> raw_;  // one channel's window, where the history holds it
};

}  // namespace korvat::view
