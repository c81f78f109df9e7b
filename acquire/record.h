// Running a session until a duration or a number of frames: the loop behind
// `korvat acquire`, with progress reports and cancelling.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "acquire/session.h"

namespace korvat::acquire {

struct Limits {
    double seconds = 0;        // of samples, at the session's rate
    std::uint64_t frames = 0;  // per channel; taken over seconds when both are set
};

// Rounds (blocks per channel) a limit stands for at a rate; 0: no limit.
std::uint64_t RoundsFor(const Limits& limits, double sampleRate);

enum class End : std::uint8_t {
    kLimit,      // the rounds asked for have been taken
    kCancelled,  // *cancel became true
    kStalled,    // the board stopped sending
};

struct Hooks {
    // Blocks in arrival order, a batch at a time.
    std::function<void(const Block* blocks, std::size_t n)> sink;
    // About every progressSeconds.
    std::function<void(const Stats&)> progress;
    double progressSeconds = 1.0;
    const std::atomic<bool>* cancel = nullptr;
    // No block for this long ends the recording (0: four blocks' time, at
    // least 3 s).
    double stallSeconds = 0;
};

// Starts a connected session, hands its blocks to hooks.sink until the limit
// is reached, cancel is set or the board goes silent, then stops it (blocks
// already received are still handed over).
End Record(Session& session, const Limits& limits, const Hooks& hooks);

// Everything of a short recording, in arrival order.
std::vector<Block> RecordAll(Session& session, const Limits& limits);

}  // namespace korvat::acquire
