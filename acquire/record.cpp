#include "acquire/record.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvat::acquire {

namespace {
using Clock = std::chrono::steady_clock;
// Room for 8 rounds of all 32 channels in one call.
constexpr std::size_t kBatch = 256;
constexpr int kPollMs = 100;  // how often cancel is looked at
}  // namespace

// A frame count takes precedence over a duration. The result is 0 when neither is given, or when a
// duration cannot be converted because the rate is not known.
std::uint64_t RoundsFor(const Limits& limits, double sampleRate) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(limits.seconds >= 0) || !std::isfinite(limits.seconds))
        throw Error(ErrorKind::kOutOfBounds,
                    "a duration must be a finite, positive number of seconds");
    const std::uint64_t most = MaxRounds(sampleRate);
    const auto tooLong = [&](const std::string& what) {
        return Error(ErrorKind::kOutOfBounds,
                     what + " exceeds the bound of " + std::to_string(most) + " rounds (" +
                         std::to_string(static_cast<int>(kMaxRecordingDays)) +
                         " days at the rate)");
    };
    if (limits.frames != 0) {
        if (limits.frames > most) throw tooLong(std::to_string(limits.frames) + " frames");
        return limits.frames;
    }
    if (limits.seconds == 0 || sampleRate <= 0) return 0;
    // Compared as a double before any cast: the cast is then always defined.
    const double rounds = std::ceil(limits.seconds * sampleRate / kSamplesPerBlock - 1e-9);
    if (!(rounds <= static_cast<double>(most)))
        throw tooLong(std::to_string(limits.seconds) + " s");
    // At 1000 samples per second, 2.51 s is 5.02 blocks and gives 6 rounds. The 1e-9 taken off
    // keeps rounding error from adding a round to an exact duration, and the minimum of 1 keeps a
    // tiny duration from turning into 0.
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(rounds), 1);
}

End Record(Session& session, const Limits& limits, const Hooks& hooks) {
    session.Start(RoundsFor(limits, session.SampleRate()));
    return RecordStarted(session, hooks);
}

End RecordStarted(Session& session, const Hooks& hooks) {
    const double blockSeconds =
        session.SampleRate() > 0 ? kSamplesPerBlock / session.SampleRate() : 0.5;
    const double stall = hooks.stallSeconds > 0 ? hooks.stallSeconds : session.StallSeconds();
    auto say = [&hooks](const std::string& text) {
        if (hooks.notice) hooks.notice(text);
    };
    std::vector<Block> batch(kBatch);
    // Said once, as soon as the consumer is back from the batch it was slow
    // with: the ring was full and blocks were dropped.
    bool saidOverflow = false;
    auto hand = [&](std::size_t n) {
        if (hooks.sink) hooks.sink(batch.data(), n);
        if (!saidOverflow && hooks.notice && session.Overflow() > 0) {
            saidOverflow = true;
            say("warning: the host cannot keep up: blocks the board sent are being dropped "
                "here (counted, and lost in the file)");
        }
    };
    auto nextProgress = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(hooks.progressSeconds));
    End end = End::kLimit;
    bool cancelling = false;
    bool saidArrival = false;
    Clock::time_point giveUp{};
    for (;;) {
        Wait why = Wait::kTimeout;
        const std::size_t n = session.Next(batch.data(), batch.size(), kPollMs, &why);
        const auto now = Clock::now();
        if (n > 0) hand(n);
        if ((hooks.progress || hooks.notice) && now >= nextProgress) {
            const Stats st = session.GetStats();
            if (hooks.progress) hooks.progress(st);
            if (st.arrivalOrder && !saidArrival) {
                saidArrival = true;
                say("channel 1's packet count steps by " + std::to_string(st.countStep) +
                    ", not 1: rounds are placed by arrival order");
            }
            nextProgress = now + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(hooks.progressSeconds));
        }
        if (why == Wait::kEnd) break;
        const bool interrupted = why == Wait::kInterrupted;
        if (!cancelling && (interrupted || (hooks.cancel && hooks.cancel->load()))) {
            // Finish the round under way, but do not wait long for it.
            cancelling = true;
            end = End::kCancelled;
            session.EndAfterCurrentRound();
            giveUp = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(0.5 + 2 * blockSeconds));
        }
        if (cancelling && now >= giveUp) break;
        if (!cancelling && session.Stalled(stall)) {
            const Stats st = session.GetStats();
            char text[160];
            std::snprintf(text, sizeof text, "the board stopped sending after %llu rounds (%.1f s)",
                          static_cast<unsigned long long>(st.rounds), st.lastDataSeconds);
            if (hooks.reconnectSeconds <= 0) {
                end = End::kStalled;
                break;
            }
            say(std::string(text) + "; reconnecting");
            try {
                session.Reconnect(hooks.reconnectSeconds);
                say("reconnected to the board");
            } catch (const Error& e) {
                say(e.what());
                end = e.Kind() == ErrorKind::kInterrupted ? End::kCancelled : End::kStalled;
                break;
            }
        }
    }
    session.Stop();
    // What arrived before the stop still belongs to the recording.
    for (;;) {
        const std::size_t n = session.Next(batch.data(), batch.size(), 0);
        if (n == 0) break;
        hand(n);
    }
    return end;
}

std::vector<Block> RecordAll(Session& session, const Limits& limits) {
    std::vector<Block> all;
    Hooks hooks;
    // Captures all by reference, which holds because Record returns before all goes out of scope.
    // Memory grows with the length of the recording.
    hooks.sink = [&all](const Block* b, std::size_t n) { all.insert(all.end(), b, b + n); };
    Record(session, limits, hooks);
    return all;
}

}  // namespace korvat::acquire
