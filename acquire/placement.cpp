#include "acquire/placement.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvat::acquire {

namespace {
// An exact comparison, sample by sample; a block holding a NaN never equals its repeat.
bool Same(const float* a, const float* b) {
    return std::equal(a, a + kSamplesPerBlock, b);
}
}  // namespace

Placer::Placer(const PlacementRules& rules)
    : rules_(rules), previous_(static_cast<std::size_t>(kChannels) * kSamplesPerBlock, 0.0f) {}

// previous_ keeps its old samples. It is compared only for a channel already seen in the current
// round, and by then that channel's block has overwritten it.
void Placer::Reset() {
    haveCh1_ = false;
    resume_ = false;
    round_ = 0;
    seen_ = seenPrev_ = 0;
    lastChannel_ = 0;
    roundPkg_ = roundMark_ = prevPkg_ = prevMark_ = 0;
    ch1Rounds_ = 0;
    lastPkg_ = 0;
    lastPkgRound_ = 0;
    lastPkgNs_ = 0;
    cand_ = Candidate{};
    prevRawPkg_ = 0;
    havePrevRaw_ = false;
    step_ = 1;
    lastStep_ = 1;
    sameSteps_ = 0;
    arrivalOrder_ = false;
    epochs_ = 0;
    lastEpoch_ = Epoch{};
}

// The count may restart with the connection, so neither an open candidate nor the last raw count
// may be held against the next frame. The trusted count and its time stay, as the silence is
// measured from them.
void Placer::Resume() {
    if (!haveCh1_) return;  // nothing placed yet: the first frame starts as usual
    resume_ = true;
    cand_ = Candidate{};
    havePrevRaw_ = false;
}

// With round_ at 100, round 97 is bit 3. Rounds ahead, or 64 and more behind, read as not having
// channel 1.
bool Placer::Ch1Has(std::uint64_t round) const {
    if (round > round_) return false;
    const std::uint64_t back = round_ - round;
    return back < 64 && ((ch1Rounds_ >> back) & 1u) != 0;
}

void Placer::MoveTo(std::uint64_t to) {
    const std::uint64_t shift = to - round_;
    // Only a move by one makes the current round the previous one; after a longer move, nothing of
    // round to - 1 has come.
    seenPrev_ = shift == 1 ? seen_ : 0;
    prevPkg_ = shift == 1 ? roundPkg_ : CountOf(to - 1);
    prevMark_ = roundMark_;
    // Shifting a 64-bit value by 64 or more is undefined, hence the separate case.
    ch1Rounds_ = shift >= 64 ? 0 : ch1Rounds_ << shift;
    round_ = to;
    seen_ = 0;
    lastChannel_ = 0;
    // An expected count, extrapolated from the last trusted one, until channel 1's own frame
    // replaces it. The timer mark is not predicted and stays at the last one known.
    roundPkg_ = CountOf(to);
}

// Only the current round and the one before have stored counts; for older rounds the count is
// extrapolated.
Placed Placer::Take(std::uint64_t round) const {
    Placed p;
    p.round = round;
    p.epoch = epochs_;
    if (round == round_) {
        p.pkgCnt = roundPkg_;
        p.timerMark = roundMark_;
    } else if (round + 1 == round_) {
        p.pkgCnt = prevPkg_;
        p.timerMark = prevMark_;
    } else {
        p.pkgCnt = CountOf(round);
        p.timerMark = roundMark_;
    }
    return p;
}

void Placer::NoteStep(std::uint32_t pkg) {
    if (havePrevRaw_) {
        // The signed cast carries steps across the 32-bit wrap: from 0xFFFFFFFF to 1 is a step of
        // 2.
        const auto step = static_cast<std::int64_t>(static_cast<std::int32_t>(pkg - prevRawPkg_));
        // The first odd step leaves this at 0, so with the default of 8 the eighth equal step
        // gives 7 + 1 and triggers the fall-back.
        sameSteps_ = step == lastStep_ && step != 1 ? sameSteps_ + 1 : 0;
        lastStep_ = step;
        if (!arrivalOrder_ && sameSteps_ + 1 >= rules_.stepProbeFrames) {
            arrivalOrder_ = true;
            step_ = step;
        }
    }
    prevRawPkg_ = pkg;
    havePrevRaw_ = true;
}

// Reads lastPkg_ as the count before the epoch, so callers must call it before they store the new
// count.
void Placer::BeginEpoch(std::uint64_t firstRound, std::uint32_t countAfter, std::int64_t timeNs,
                        EpochCause cause) {
    ++epochs_;
    lastEpoch_ = Epoch{firstRound, lastPkg_, countAfter, timeNs, cause};
}

Placed Placer::Place(unsigned channel, std::uint32_t pkgCnt, std::uint32_t timerMark,
                     const float* volts, std::int64_t nowNs) {
    Placed p =
        channel == 1 ? PlaceCh1(pkgCnt, timerMark, volts, nowNs) : PlaceOther(channel, volts);
    // Dropped blocks are not remembered, so repeats are judged against the last block that was
    // placed.
    if (p.fate == Placed::Fate::kTaken)
        std::memcpy(previous_.data() + static_cast<std::size_t>(channel - 1) * kSamplesPerBlock,
                    volts, sizeof(float) * kSamplesPerBlock);
    return p;
}

Placed Placer::PlaceOther(unsigned channel, const float* volts) {
    Placed p;
    if (!haveCh1_ || resume_) {
        p.fate = Placed::Fate::kUnplaced;
        return p;
    }
    if (cand_.active && cand_.fill) {
        // Its round is not known until the count is confirmed or refuted.
        p.fate = Placed::Fate::kUnconfirmed;
        return p;
    }
    const Mask bit = Bit(channel);
    const unsigned last = lastChannel_;
    // Channel 32 swapped with the next round's channel 1.
    if (channel == kChannels && last == 1 && round_ > 0 && (seenPrev_ & bit) == 0 &&
        (seen_ & bit) == 0) {
        // For the order 31, 1, 32 the last block goes back one round, and round_ and lastChannel_
        // stay as they are for channel 2 to follow.
        seenPrev_ |= bit;
        return Take(round_ - 1);
    }
    if ((seen_ & bit) == 0) {
        // Later in channel order, or swapped with its neighbour: this round.
        if (channel > last || channel + 1 == last) {
            // For 1, 3, 2, channel 2 passes because 2 + 1 equals the last channel. The maximum
            // keeps lastChannel_ at 3, so channel 4 still follows on.
            seen_ |= bit;
            lastChannel_ = std::max(last, channel);
            return Take(round_);
        }
    } else if (channel >= last &&
               Same(volts,
                    previous_.data() + static_cast<std::size_t>(channel - 1) * kSamplesPerBlock)) {
        // The same block again with nothing between: a repeat.
        p.fate = Placed::Fate::kDuplicate;
        return p;
    }
    // Earlier in channel order than what came, or a second block of this
    // channel: the round has moved on (channel 1's frame is lost or late).
    MoveTo(round_ + 1);
    // Set after MoveTo, which clears both fields for the new round.
    seen_ = bit;
    lastChannel_ = channel;
    return Take(round_);
}

// Starts a new round unless the current one lacks channel 1 and has got no further than channel 2.
// The trusted count is left alone, so a frame placed here on an unconfirmed count does not shift
// later calculations.
Placed Placer::PlaceCh1ByArrival(std::uint32_t pkg, std::uint32_t mark, const float* volts) {
    const Mask bit = Bit(1);
    if (lastChannel_ == 1 && (seen_ & bit) != 0 && Same(volts, previous_.data())) {
        Placed p;
        p.fate = Placed::Fate::kDuplicate;
        return p;
    }
    // Only channel 2 ahead of it in this round: swapped neighbours.
    if ((seen_ & bit) != 0 || lastChannel_ > 2) {
        MoveTo(round_ + 1);
        lastChannel_ = 1;
    } else if (lastChannel_ == 0) {
        lastChannel_ = 1;
    }
    seen_ |= bit;
    ch1Rounds_ |= 1u;
    roundPkg_ = pkg;
    roundMark_ = mark;
    return Take(round_);
}

Placed Placer::PlaceCh1(std::uint32_t pkg, std::uint32_t mark, const float* volts,
                        std::int64_t nowNs) {
    if (!haveCh1_) return PlaceFirst(pkg, mark, nowNs);
    if (resume_) return PlaceResumed(pkg, mark, nowNs);
    const bool wasArrival = arrivalOrder_;
    const bool followsPrevious = havePrevRaw_ && pkg == prevRawPkg_ + 1;
    NoteStep(pkg);
    if (arrivalOrder_) {
        Placed p = PlaceCh1ByArrival(pkg, mark, volts);
        p.arrivalOrderNow = !wasArrival;
        return p;
    }

    // The round the count puts it in, relative to the arrival order's.
    const std::uint32_t fwd = pkg - lastPkg_;
    const std::int64_t at = fwd < 0x80000000u ? static_cast<std::int64_t>(lastPkgRound_ + fwd)
                                              : static_cast<std::int64_t>(lastPkgRound_) -
                                                    static_cast<std::int64_t>(lastPkg_ - pkg);
    const std::int64_t ahead = at - static_cast<std::int64_t>(round_);
    bool usual = ahead >= -static_cast<std::int64_t>(rules_.lateWindow) &&
                 ahead <= static_cast<std::int64_t>(rules_.maxFillStep) && at >= 0;
    // Behind, into a round that has channel 1, yet one step after the frame
    // before: not a late frame but a count that runs behind (restarted).
    if (usual && ahead <= 0 && followsPrevious && pkg != lastPkg_ &&
        Ch1Has(static_cast<std::uint64_t>(at)))
        usual = false;

    bool confirmedFill = false;
    if (cand_.active) {
        if (pkg == cand_.pkg + 1) {
            Placed p;
            if (FollowCandidate(pkg, mark, volts, nowNs, &p)) return p;
            confirmedFill = true;  // placed by its count below, the gap filled
        } else if (usual) {
            cand_ = Candidate{};  // those were outliers; the count goes on
        }
    }
    if (!usual && !confirmedFill) return BeginCandidate(pkg, mark, volts, nowNs, fwd, ahead);
    return PlaceByCount(static_cast<std::uint64_t>(at), pkg, mark, nowNs);
}

Placed Placer::PlaceFirst(std::uint32_t pkg, std::uint32_t mark, std::int64_t nowNs) {
    haveCh1_ = true;
    round_ = 0;
    seen_ = Bit(1);
    seenPrev_ = 0;
    lastChannel_ = 1;
    roundPkg_ = pkg;
    roundMark_ = mark;
    ch1Rounds_ = 1;
    lastPkg_ = pkg;
    lastPkgRound_ = 0;
    lastPkgNs_ = nowNs;
    NoteStep(pkg);
    return Take(0);
}

Placed Placer::PlaceResumed(std::uint32_t pkg, std::uint32_t mark, std::int64_t nowNs) {
    // After a reconnect the count starts afresh: the silence is placed by
    // host time at the nominal rate.
    resume_ = false;
    std::uint64_t missed = 0;
    if (roundsPerSecond_ > 0 && nowNs > lastPkgNs_)
        missed = static_cast<std::uint64_t>(
            std::min(static_cast<double>(nowNs - lastPkgNs_) * 1e-9 * roundsPerSecond_, 1e15));
    const std::uint64_t to =
        std::max(round_ + 1, lastPkgRound_ + std::max<std::uint64_t>(missed, 1));
    BeginEpoch(to, pkg, nowNs, EpochCause::kReconnect);
    MoveTo(to);
    seen_ = Bit(1);
    lastChannel_ = 1;
    ch1Rounds_ |= 1u;
    roundPkg_ = lastPkg_ = pkg;
    roundMark_ = mark;
    lastPkgRound_ = to;
    lastPkgNs_ = nowNs;
    NoteStep(pkg);
    Placed p = Take(to);
    p.epochBegun = true;
    return p;
}

Placed Placer::BeginCandidate(std::uint32_t pkg, std::uint32_t mark, const float* volts,
                              std::int64_t nowNs, std::uint32_t fwd, std::int64_t ahead) {
    // A step the rules do not take from one frame. A forward one the host
    // time since the last placed count allows is a gap: its frames wait.
    const std::uint64_t allowed =
        roundsPerSecond_ > 0 && nowNs > lastPkgNs_
            ? static_cast<std::uint64_t>(std::min(static_cast<double>(nowNs - lastPkgNs_) * 1e-9 *
                                                      roundsPerSecond_ * rules_.timeFactor,
                                                  1e15)) +
                  rules_.timeSlackRounds
            : 0;
    cand_.active = true;
    cand_.pkg = pkg;
    cand_.run = 0;
    cand_.fill = fwd < 0x80000000u && ahead > 0 && static_cast<std::uint64_t>(ahead - 1) <= allowed;
    cand_.firstPkg = pkg;
    cand_.firstNs = nowNs;
    Placed p;
    if (cand_.fill) {
        p.fate = Placed::Fate::kUnconfirmed;
    } else {
        p = PlaceCh1ByArrival(pkg, mark, volts);
        cand_.firstRound = p.round;
    }
    p.unconfirmed = true;
    return p;
}

bool Placer::FollowCandidate(std::uint32_t pkg, std::uint32_t mark, const float* volts,
                             std::int64_t nowNs, Placed* out) {
    cand_.pkg = pkg;
    if (++cand_.run < rules_.confirmFrames) {
        Placed p = cand_.fill ? Placed{} : PlaceCh1ByArrival(pkg, mark, volts);
        if (cand_.fill) p.fate = Placed::Fate::kUnconfirmed;
        p.unconfirmed = true;
        *out = p;
        return true;
    }
    // Confirmed. A gap is filled by the caller, placing this frame by its count.
    if (cand_.fill) {
        cand_ = Candidate{};
        return false;
    }
    Placed p = PlaceCh1ByArrival(pkg, mark, volts);
    const Candidate c = cand_;
    cand_ = Candidate{};
    BeginEpoch(c.firstRound, c.firstPkg, c.firstNs, EpochCause::kCountJump);
    lastPkg_ = pkg;
    lastPkgRound_ = p.round;
    lastPkgNs_ = nowNs;
    p.epoch = epochs_;
    p.epochBegun = true;
    *out = p;
    return true;
}

Placed Placer::PlaceByCount(std::uint64_t round, std::uint32_t pkg, std::uint32_t mark,
                            std::int64_t nowNs) {
    Placed p;
    if (round > round_ || (round == round_ && !Ch1Has(round))) {
        // The next round, a gap, or the round the arrival order has begun.
        if (round > lastPkgRound_)
            p.gapChange = static_cast<std::int64_t>(round - lastPkgRound_ - 1);
        if (round > round_) {
            MoveTo(round);
            lastChannel_ = 1;
        }
        lastChannel_ = std::max(lastChannel_, 1u);
        seen_ |= Bit(1);
        ch1Rounds_ |= 1u;
        roundPkg_ = pkg;
        roundMark_ = mark;
        lastPkg_ = pkg;
        lastPkgRound_ = round;
        lastPkgNs_ = nowNs;
        const std::int64_t gaps = p.gapChange;
        p = Take(round);
        p.gapChange = gaps;
        return p;
    }
    if (round == round_ || Ch1Has(round)) {
        // Its round has channel 1 already.
        p.fate = round == lastPkgRound_ && pkg == lastPkg_ ? Placed::Fate::kDuplicate
                                                           : Placed::Fate::kLate;
        return p;
    }
    // Late, into a round still without channel 1.
    if (round > lastPkgRound_) {
        p.gapChange = static_cast<std::int64_t>(round - lastPkgRound_ - 1);
        lastPkg_ = pkg;
        lastPkgRound_ = round;
    } else {
        p.gapChange = -1;
    }
    ch1Rounds_ |= std::uint64_t{1} << (round_ - round);
    const std::int64_t gaps = p.gapChange;
    p = Take(round);
    p.pkgCnt = pkg;
    p.timerMark = mark;
    p.gapChange = gaps;
    if (round + 1 == round_) {
        prevPkg_ = pkg;
        prevMark_ = mark;
    }
    return p;
}

}  // namespace korvat::acquire
