// Where the acquisition hands its blocks to the live view. Offer copies them
// into a ring allocated once and returns at once: a full ring drops the
// block for the view only (counted), never for the recording. A thread of
// the feed's own moves them into the reducer while anyone watches; the server's streams read the
// reducer under a lock that the acquisition never takes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquire/session.h"
#include "view/capture.h"
#include "view/history.h"
#include "view/reducer.h"

namespace korvat::view {

// What the status line counts.
struct Counts {
    std::uint64_t framesReceived = 0;  // blocks offered, all channels
    std::uint64_t framesLost = 0;      // blocks missing from each channel's rounds
    std::uint64_t stalls = 0;          // times the board fell silent while sampling
    std::uint64_t viewDropped = 0;     // blocks the view had no room for
};

class Feed {
  public:
    static constexpr std::size_t kRingBlocks = 2048;

    // The board's rate, its range's scale, the channels it sends (32). A
    // silence of stallSeconds while sampling counts as a stall (0: as the
    // recording loop judges one, four blocks' time and at least 3 s).
    Feed(double sampleRate, Scale scale, unsigned channels = acquire::kChannels,
         std::size_t ringBlocks = kRingBlocks, double stallSeconds = 0);
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // From the one thread that consumes the session's blocks; never waits.
    void Offer(const acquire::Block* blocks, std::size_t n);
    // From the same thread: the source has ended (a published run), so the
    // silence until the next Offer is no stall.
    void Ended();

    // Reduces the window ending at the newest complete round for each of
    // channels into out (channels.size() x width columns, channel by
    // channel); returns the right edge's time, *end the samples it covers.
    double Reduce(const std::vector<unsigned>& channels, double windowSeconds, unsigned width,
                  std::vector<Column>* out, std::uint64_t* end) const;
    // The raw samples of channel in the windowSeconds ending where Reduce's
    // window ends, as far as the history holds them.
    void Samples(unsigned channel, double windowSeconds, SampleWindow* out) const;
    // Measure(Samples(channel, windowSeconds)), without the copy.
    Measures Measure(unsigned channel, double windowSeconds) const;
    // Samples before which every round is complete (Reducer::End).
    std::uint64_t End() const;
    // Whether anyone watches: while nobody does, blocks are counted and
    // the newest half ring of them kept, but nothing is reduced; whoever
    // comes sees those at once and the window fill from there. Watched
    // from the start.
    void SetWatched(bool watched);
    // Waits until blocks up to sample `end` have reached the reducer, or
    // the time-out passes (tests).
    bool WaitEnd(std::uint64_t end, int timeoutMs) const;

    // A triggered window for the streams that show it (from the server's
    // thread): the feed's thread runs its detector on every block of its
    // channel from now on, until it is removed.
    std::shared_ptr<const Capture> AddCapture(const CaptureKey& key);
    void RemoveCapture(const std::shared_ptr<const Capture>& capture);
    // The capture's newest window into *out when it is newer than seq; false
    // when there is none newer.
    bool Latest(const Capture& capture, std::uint64_t seq, Captured* out) const;
    // Where its detector stands: the first sample that can arm, and armed.
    void Arming(const Capture& capture, std::uint64_t* readyFrom, bool* armed) const;

    Counts GetCounts() const;
    double SampleRate() const { return reducer_.SampleRate(); }
    const Scale& GetScale() const { return reducer_.GetScale(); }
    unsigned Channels() const { return reducer_.Channels(); }
    // Memory held: the reducer's columns, the history and the ring.
    std::size_t Bytes() const {
        return reducer_.Bytes() + history_.Bytes() + ring_.size() * sizeof(Item);
    }

  private:
    struct Item {
        std::uint16_t channel;
        std::uint64_t round;
        float volts[acquire::kSamplesPerBlock];
    };
    void Run();

    std::vector<Item> ring_;
    // Single producer (Offer), single consumer (Run).
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};

    // Producer side only, apart from the totals.
    std::vector<std::uint64_t> nextRound_;  // per channel, 0: none yet
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::chrono::steady_clock::rep> lastOffer_{0};
    std::atomic<std::uint64_t> stalls_{0};
    std::atomic<bool> watched_{true};
    double stallSeconds_;

    mutable std::mutex lock_;  // the reducer
    mutable std::condition_variable moved_;
    Reducer reducer_;
    History history_;                                 // under lock_ too
    std::vector<std::shared_ptr<Capture>> captures_;  // under lock_ too
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace korvat::view
