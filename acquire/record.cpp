#include "acquire/record.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvat::acquire {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBatch = 256;
constexpr int kPollMs = 100;  // how often cancel is looked at
}  // namespace

std::uint64_t RoundsFor(const Limits& limits, double sampleRate) {
    if (limits.frames != 0) return limits.frames;
    if (limits.seconds <= 0 || sampleRate <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::ceil(limits.seconds * sampleRate / kSamplesPerBlock - 1e-9));
}

End Record(Session& session, const Limits& limits, const Hooks& hooks) {
    const double blockSeconds =
        session.SampleRate() > 0 ? kSamplesPerBlock / session.SampleRate() : 0.5;
    const double stall =
        hooks.stallSeconds > 0 ? hooks.stallSeconds : std::max(3.0, 4 * blockSeconds);
    std::vector<Block> batch(kBatch);
    session.Start(RoundsFor(limits, session.SampleRate()));
    auto lastBlock = Clock::now();
    auto nextProgress = lastBlock + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(hooks.progressSeconds));
    End end = End::kLimit;
    bool cancelling = false;
    Clock::time_point giveUp{};
    for (;;) {
        Wait why = Wait::kTimeout;
        const std::size_t n = session.Next(batch.data(), batch.size(), kPollMs, &why);
        const auto now = Clock::now();
        if (n > 0) {
            lastBlock = now;
            if (hooks.sink) hooks.sink(batch.data(), n);
        }
        if (hooks.progress && now >= nextProgress) {
            hooks.progress(session.GetStats());
            nextProgress = now + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(hooks.progressSeconds));
        }
        if (why == Wait::kEnd) break;
        if (!cancelling && hooks.cancel && hooks.cancel->load()) {
            // Finish the round under way, but do not wait long for it.
            cancelling = true;
            end = End::kCancelled;
            session.EndAfterCurrentRound();
            giveUp = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(0.5 + 2 * blockSeconds));
        }
        if (cancelling && now >= giveUp) break;
        if (!cancelling && std::chrono::duration<double>(now - lastBlock).count() > stall) {
            end = End::kStalled;
            break;
        }
    }
    session.Stop();
    // What arrived before the stop still belongs to the recording.
    for (;;) {
        const std::size_t n = session.Next(batch.data(), batch.size(), 0);
        if (n == 0) break;
        if (hooks.sink) hooks.sink(batch.data(), n);
    }
    return end;
}

std::vector<Block> RecordAll(Session& session, const Limits& limits) {
    std::vector<Block> all;
    Hooks hooks;
    hooks.sink = [&all](const Block* b, std::size_t n) { all.insert(all.end(), b, b + n); };
    Record(session, limits, hooks);
    return all;
}

}  // namespace korvat::acquire
