// Placing blocks in rounds without trusting any single frame. Channel 1's
// packet count places the rounds; channels 2-32 carry no count the host
// reads and follow by arrival order (a round's frames come in channel order,
// neighbours at most swapped). Runs on the receive thread: no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "protocol/board.h"

namespace korvat::acquire {

inline constexpr unsigned kChannels = board::kChannels;
inline constexpr unsigned kSamplesPerBlock = board::kSamplesPerBlock;

/// The numbers of the placement rules, in one place. kPlacementRules holds
/// the defaults; docs/tool.md describes the rules.
struct PlacementRules {
    /// A forward step of channel 1's count of up to this many rounds is a
    /// gap of lost rounds, filled at once.
    std::uint32_t maxFillStep = 64;
    /// A step back of up to this many rounds is a late frame: placed if its
    /// round still lacks channel 1, otherwise dropped and counted.
    std::uint32_t lateWindow = 8;
    /// Any other step is unconfirmed until this many further channel-1
    /// frames, each one step after the previous, confirm the new count.
    unsigned confirmFrames = 3;
    /// A confirmed forward jump is filled with lost rounds only as far as
    /// the host time since the last placed channel-1 frame allows at the
    /// nominal rate, times timeFactor plus timeSlackRounds; beyond that it
    /// starts an epoch instead.
    double timeFactor = 2.0;
    std::uint32_t timeSlackRounds = 2;
    /// This many consecutive channel-1 steps alike and other than 1 mean a
    /// board that counts otherwise: rounds by arrival order from then on.
    unsigned stepProbeFrames = 8;
};
inline constexpr PlacementRules kPlacementRules{};

/// Epochs kept in Stats::epochs (all are counted in Stats::epochCount).
inline constexpr std::size_t kEpochsKept = 256;

enum class EpochCause : std::uint8_t {
    kCountJump,  ///< channel 1's count jumped or restarted, and was confirmed
    kReconnect,  ///< the session reconnected after a stall
};

/// A new run of channel 1's counts: rounds before firstRound belong to the
/// epoch before.
struct Epoch {
    std::uint64_t firstRound = 0;   ///< the epoch's first round
    std::uint32_t countBefore = 0;  ///< channel 1's last placed count before it
    std::uint32_t countAfter = 0;   ///< channel 1's count at firstRound
    std::int64_t hostTimeNs = 0;    ///< UTC receive time of the frame at firstRound
    EpochCause cause = EpochCause::kCountJump;
};

/// Where a block goes.
struct Placed {
    enum class Fate : std::uint8_t {
        kTaken,        ///< into round
        kDuplicate,    ///< a repeat within its round
        kUnplaced,     ///< before the first channel-1 frame (or a resume's)
        kLate,         ///< a late channel-1 frame whose round has channel 1
        kUnconfirmed,  ///< dropped while a possible gap awaits confirmation
    };
    Fate fate = Fate::kTaken;
    std::uint64_t round = 0;
    std::uint32_t pkgCnt = 0;
    std::uint32_t timerMark = 0;
    std::uint32_t epoch = 0;
    /// Change of the count of channel-1 packet counts missing.
    std::int64_t gapChange = 0;
    bool unconfirmed = false;      ///< a channel-1 frame with an unconfirmed count
    bool epochBegun = false;       ///< this frame confirmed a new epoch (LastEpoch)
    bool arrivalOrderNow = false;  ///< the fall-back to arrival order began here
};

class Placer {
  public:
    explicit Placer(const PlacementRules& rules = kPlacementRules);

    /// A new start: rounds count from the next channel-1 frame.
    void Reset();
    /// Nominal rounds per second (samples per second / 500); 0: unknown,
    /// then no confirmed jump is filled.
    void SetRoundsPerSecond(double rounds) { roundsPerSecond_ = rounds; }
    /// After a reconnect: the next channel-1 frame starts an epoch as many
    /// rounds after the last as the host time since it allows at the
    /// nominal rate (at least one); blocks before it are unplaced.
    void Resume();

    /// One block of channel (1-32) with channel 1's count and timer mark as
    /// the driver has them, arriving at nowNs (UTC ns, never stepping back).
    Placed Place(unsigned channel, std::uint32_t pkgCnt, std::uint32_t timerMark,
                 const float* volts, std::int64_t nowNs);

    const Epoch& LastEpoch() const { return lastEpoch_; }
    std::int64_t CountStep() const { return step_; }
    bool ArrivalOrder() const { return arrivalOrder_; }

  private:
    using Mask = std::uint32_t;  // bit c - 1: channel c
    static Mask Bit(unsigned channel) { return Mask{1} << (channel - 1); }
    Placed PlaceCh1(std::uint32_t pkg, std::uint32_t mark, const float* volts, std::int64_t nowNs);
    Placed PlaceOther(unsigned channel, const float* volts);
    Placed PlaceCh1ByArrival(std::uint32_t pkg, std::uint32_t mark, const float* volts);
    // The steps of PlaceCh1: the start's first frame, the first after a
    // resume, an unconfirmed count (BeginCandidate, FollowCandidate: false
    // once a gap is confirmed, then placed by its count) and a count placed.
    Placed PlaceFirst(std::uint32_t pkg, std::uint32_t mark, std::int64_t nowNs);
    Placed PlaceResumed(std::uint32_t pkg, std::uint32_t mark, std::int64_t nowNs);
    Placed BeginCandidate(std::uint32_t pkg, std::uint32_t mark, const float* volts,
                          std::int64_t nowNs, std::uint32_t fwd, std::int64_t ahead);
    bool FollowCandidate(std::uint32_t pkg, std::uint32_t mark, const float* volts,
                         std::int64_t nowNs, Placed* out);
    Placed PlaceByCount(std::uint64_t round, std::uint32_t pkg, std::uint32_t mark,
                        std::int64_t nowNs);
    // The arrival order moves on to round to (> round_).
    void MoveTo(std::uint64_t to);
    std::uint32_t CountOf(std::uint64_t round) const {
        return lastPkg_ + static_cast<std::uint32_t>(round - lastPkgRound_);
    }
    Placed Take(std::uint64_t round) const;
    bool Ch1Has(std::uint64_t round) const;
    void NoteStep(std::uint32_t pkg);
    void BeginEpoch(std::uint64_t firstRound, std::uint32_t countAfter, std::int64_t timeNs,
                    EpochCause cause);

    PlacementRules rules_;
    double roundsPerSecond_ = 0;
    std::vector<float> previous_;  // the last block of each channel

    bool haveCh1_ = false;
    bool resume_ = false;
    // The round the arrival order is in, and what has come of it.
    std::uint64_t round_ = 0;
    Mask seen_ = 0;
    Mask seenPrev_ = 0;                           // of round_ - 1
    unsigned lastChannel_ = 0;                    // of the latest block placed in round_
    std::uint32_t roundPkg_ = 0, roundMark_ = 0;  // of round_
    std::uint32_t prevPkg_ = 0, prevMark_ = 0;    // of round_ - 1
    std::uint64_t ch1Rounds_ = 0;                 // bit k: round_ - k has channel 1
    // The last channel-1 frame placed by its count, and its arrival.
    std::uint32_t lastPkg_ = 0;
    std::uint64_t lastPkgRound_ = 0;
    std::int64_t lastPkgNs_ = 0;
    // Unconfirmed counts.
    struct Candidate {
        bool active = false;
        bool fill = false;      // a gap the time allows: its frames dropped
        std::uint32_t pkg = 0;  // the latest of the run
        unsigned run = 0;       // frames after the first, each one step on
        std::uint64_t firstRound = 0;
        std::uint32_t firstPkg = 0;
        std::int64_t firstNs = 0;
    } cand_;
    // Counting otherwise.
    std::uint32_t prevRawPkg_ = 0;
    bool havePrevRaw_ = false;
    std::int64_t step_ = 1;
    std::int64_t lastStep_ = 1;
    unsigned sameSteps_ = 0;
    bool arrivalOrder_ = false;
    std::uint32_t epochs_ = 0;
    Epoch lastEpoch_{};
};

}  // namespace korvat::acquire
