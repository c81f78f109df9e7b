// The session's counts: what each block adds (on the receive thread) and
// what GetStats makes of them.
#include <algorithm>

#include "acquire/session.h"

namespace korvat::acquire {

namespace {
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Summary {
    float lo, hi;
    double sum;
};

Summary Summarise(const float* volts) {
    // Four lanes of minimum, maximum and sum, which the compiler keeps in
    // vector registers (a third of the cost of one chain of minimum and
    // maximum): one chain of dependent additions would cost more than
    // everything else done per block. Each lane's sum adds the same samples
    // in the same order as before, so the mean is the same to the bit.
    constexpr unsigned kLanes = 4;
    static_assert(kSamplesPerBlock % kLanes == 0);
    float lo[kLanes], hi[kLanes];
    double part[kLanes] = {};
    for (unsigned j = 0; j < kLanes; ++j) lo[j] = hi[j] = volts[0];
    for (unsigned k = 0; k < kSamplesPerBlock; k += kLanes) {
        for (unsigned j = 0; j < kLanes; ++j) {
            const float v = volts[k + j];
            lo[j] = v < lo[j] ? v : lo[j];
            hi[j] = v > hi[j] ? v : hi[j];
            part[j] += v;
        }
    }
    return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
            std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3])),
            (part[0] + part[1]) + (part[2] + part[3])};
}
}  // namespace

bool Session::CountBlock(const driver::TapFrame& f, const Placed& placed, Outcome taken,
                         unsigned gen) {
    std::lock_guard<std::mutex> g(statsLock_);
    if (generation_ != gen) return false;
    Stats& s = stats_;
    if (placed.gapChange >= 0 || s.ch1Gaps > 0)
        s.ch1Gaps =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(s.ch1Gaps) + placed.gapChange);
    switch (placed.fate) {
        case Placed::Fate::kDuplicate:
            ++s.duplicates;
            break;
        case Placed::Fate::kUnplaced:
            ++s.unplaced;
            break;
        case Placed::Fate::kLate:
            ++s.late;
            break;
        case Placed::Fate::kTaken:
        case Placed::Fate::kUnconfirmed:
            break;
    }
    if (placed.unconfirmed) ++s.unconfirmed;
    if (placed.epochBegun) {
        ++s.epochCount;
        if (epochs_.size() < epochs_.capacity()) epochs_.push_back(placer_.LastEpoch());
    }
    if (placed.arrivalOrderNow) {
        s.arrivalOrder = true;
        s.countStep = placer_.CountStep();
    }
    if (!taken.take) return true;
    s.rounds = std::max(s.rounds, placed.round + 1);
    const unsigned c = f.channel - 1u;
    ChannelStats& cs = s.channel[c];
    if (taken.overflow) {
        ++s.overflow;
        ++cs.overflow;
        return true;
    }
    const Summary v = Summarise(f.volts);
    if (cs.frames == 0) {
        cs.min = v.lo;
        cs.max = v.hi;
    } else {
        cs.min = std::min<double>(cs.min, v.lo);
        cs.max = std::max<double>(cs.max, v.hi);
    }
    ++cs.frames;
    ++s.frames;
    sums_[c] += v.sum;
    lastRound_[c] = std::max(lastRound_[c], placed.round + 1);
    return true;
}

std::uint64_t Session::Overflow() const {
    std::lock_guard<std::mutex> g(statsLock_);
    return stats_.overflow;
}

Stats Session::GetStats() const {
    Stats s;
    std::array<std::uint64_t, kChannels> lastRound{};
    {
        std::lock_guard<std::mutex> g(statsLock_);
        s = stats_;
        s.epochs = epochs_;
        lastRound = lastRound_;
        const auto last = lastData_.load();
        if (last != 0 && start_ != Clock::time_point{} && last > start_.time_since_epoch().count())
            s.lastDataSeconds = Seconds(Clock::duration(last) - start_.time_since_epoch());
        s.elapsed = Seconds((sampling_ ? Clock::now() : stop_) - start_);
        if (start_ == Clock::time_point{}) s.elapsed = 0;
        for (unsigned c = 0; c < kChannels; ++c)
            if (s.channel[c].frames != 0)
                s.channel[c].mean =
                    sums_[c] / (static_cast<double>(s.channel[c].frames) * kSamplesPerBlock);
    }
    const std::uint64_t limit = roundLimit_.load();
    bool ended = false;
    {
        std::lock_guard<std::mutex> g(ringLock_);
        ended = ended_;
        // Only a limit reached spans its rounds; a stall ends with what came.
        if (limit != 0 && limitReached_) s.rounds = limit;
    }
    // While the stream runs, the newest round may still be arriving: only
    // the rounds before it count towards the loss.
    const std::uint64_t due = ended || s.rounds == 0 ? s.rounds : s.rounds - 1;
    s.lost = 0;
    for (unsigned c = 0; c < kChannels; ++c) {
        ChannelStats& cs = s.channel[c];
        const std::uint64_t counted =
            !ended && lastRound[c] == s.rounds && cs.frames > 0 ? cs.frames - 1 : cs.frames;
        cs.lost = due > counted ? due - counted : 0;
        s.lost += cs.lost;
    }
    s.driverFrames = 0;
    s.driverFrames = core_.FramesCounted();
    s.expectedByRate = s.elapsed * sampleRate_.load() / kSamplesPerBlock;
    return s;
}

}  // namespace korvat::acquire
