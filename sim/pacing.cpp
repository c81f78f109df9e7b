// The simulated board's pacing: rounds in real time or as acknowledgements
// allow, the stream faults that begin at a round (restart, stall, death),
// and when a stream of a given length is done.
#include <algorithm>

#include "sim/simulator_impl.h"

namespace korvat::sim {

using namespace korvat::frame;

void Simulator::Impl::FlushHeld() {
    if (!holding) return;
    holding = false;
    Send(held, kDataFrameSize, heldChannel);
    ++acksOwed;
}

void Simulator::Impl::PumpRealTime(Clock::time_point now) {
    if (now - nextDue > kMaxLag) {
        // Stalled (a debugger, a loaded machine): carry on from now.
        std::lock_guard<std::mutex> g(lock);
        ++counters.overruns;
        nextDue = anchor = now;
        anchorRound = round;
    }
    while (now >= nextDue && !LimitReached() && !stop.load(std::memory_order_relaxed)) {
        RoundBegins(nextDue);
        if (dead) break;
        roundTime = nextDue;
        if (Quiet(nextDue)) {
            // Sampled all the same, never sent.
            ++round;
            nextDue = DueOf(round);
            std::lock_guard<std::mutex> g(lock);
            ++counters.silencedRounds;
            state.roundsThisStart = round;
            continue;
        }
        const bool late = now - nextDue > kLate;
        for (unsigned ch = 1; ch <= kChannels; ++ch) SendFrame(round, ch);
        FlushHeld();
        ++round;
        nextDue = DueOf(round);
        std::lock_guard<std::mutex> g(lock);
        ++counters.rounds;
        if (late) ++counters.lateRounds;
        state.roundsThisStart = round;
    }
}

void Simulator::Impl::PumpAcknowledged(Clock::time_point now) {
    if (Quiet(now)) return;
    const auto window = static_cast<std::int64_t>(std::max(1u, cfg.window));
    if (InFlight() >= window) {
        FlushHeld();
        if (now - lastProgress < std::chrono::milliseconds(cfg.ackTimeoutMs)) return;
        // The missing acks are not coming (lost on the way, or the host
        // stopped): forget them.
        acksIn = acksOwed;
        std::lock_guard<std::mutex> g(lock);
        ++counters.ackTimeouts;
    }
    // Frames dropped or corrupted on purpose owe no acknowledgement and so
    // never fill the window: a pass makes at most a window's worth of frames,
    // whatever their fate, then looks at its commands and stop flag again.
    bool sent = false;
    for (std::int64_t made = 0; made < window && InFlight() < window && !LimitReached(); ++made) {
        if (channel == 1) {
            roundTime = now;
            RoundBegins(now);
            if (Quiet(now)) break;
        }
        sent = true;
        SendFrame(round, channel);
        if (++channel > kChannels) {
            channel = 1;
            ++round;
            std::lock_guard<std::mutex> g(lock);
            ++counters.rounds;
            state.roundsThisStart = round;
        }
    }
    if (sent) lastProgress = now;
    if (LimitReached()) FlushHeld();
}

void Simulator::Impl::RoundBegins(Clock::time_point t) {
    const StreamFaults& f = cfg.stream;
    if (!restartFired && round == f.restartAt) {
        restartFired = true;
        countBase = round;
    }
    if (!stallFired && round == f.stallAt && f.stallSeconds > 0) {
        stallFired = true;
        FlushHeld();  // the previous round's last frame still goes out
        stalled = true;
        stallEnd = t + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(f.stallSeconds));
        std::lock_guard<std::mutex> g(lock);
        state.stalled = true;
    }
    if (!dieFired && round == f.dieAt) {
        dieFired = true;
        FlushHeld();
        dead = true;
        std::lock_guard<std::mutex> g(lock);
        state.dead = true;
    }
}

bool Simulator::Impl::Quiet(Clock::time_point now) {
    if (dead) return true;
    if (!stalled) return false;
    if (now < stallEnd) return true;
    stalled = false;
    // Nothing sent before the stall will be acknowledged now.
    acksIn = acksOwed;
    lastProgress = now;
    std::lock_guard<std::mutex> g(lock);
    state.stalled = false;
    return false;
}

void Simulator::Impl::UpdateDone() {
    if (dead) {
        std::lock_guard<std::mutex> g(lock);
        streamDone = true;
        return;
    }
    if (cfg.rounds == 0 || !LimitReached() || holding) return;
    bool done = cfg.pacing == Pacing::kRealTime || InFlight() == 0;
    if (!done && Clock::now() - lastProgress >= std::chrono::milliseconds(cfg.ackTimeoutMs)) {
        // The last acks are not coming.
        acksIn = acksOwed;
        done = true;
        std::lock_guard<std::mutex> g(lock);
        ++counters.ackTimeouts;
    }
    if (!done) return;
    std::lock_guard<std::mutex> g(lock);
    streamDone = true;
}

}  // namespace korvat::sim
