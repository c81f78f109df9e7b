// Running a session until a duration or a number of frames: the loop behind
// `korvat acquire`, with progress reports and cancelling.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acquire/session.h"

namespace korvat::acquire {

/// How long to record; 0 in both: until cancelled or stalled.
struct Limits {
    double seconds = 0;        ///< of samples, at the session's rate
    std::uint64_t frames = 0;  ///< per channel; taken over seconds when both are set
};

/// Rounds (blocks per channel) a limit stands for at a rate; 0: no limit.
/// Throws Error kOutOfBounds for seconds that are negative or not finite,
/// and for a limit beyond MaxRounds(sampleRate) (kMaxRecordingDays).
std::uint64_t RoundsFor(const Limits& limits, double sampleRate);

enum class End : std::uint8_t {
    kLimit,      ///< the rounds asked for have been taken
    kCancelled,  ///< *cancel became true, or the session was interrupted
    kStalled,    ///< the board stopped sending (and reconnecting, if asked, failed)
};

struct Hooks {
    /// Blocks in arrival order, a batch at a time.
    std::function<void(const Block* blocks, std::size_t n)> sink;
    /// About every progressSeconds.
    std::function<void(const Stats&)> progress;
    double progressSeconds = 1.0;
    const std::atomic<bool>* cancel = nullptr;
    /// No data frame for this long is a stall (0: the session's
    /// StallSeconds()).
    double stallSeconds = 0;
    /// On a stall, Session::Reconnect for up to this long and go on to the
    /// limit; 0: a stall ends the recording.
    double reconnectSeconds = 0;
    /// One-line notes for the user, each said once: a stall and the
    /// reconnect that follows, the fall-back to arrival order, the first
    /// blocks dropped because the sink fell behind (Stats::overflow).
    std::function<void(const std::string&)> notice;
};

/// Starts a connected session, hands its blocks to hooks.sink until the
/// limit is reached, cancel is set or the board goes silent (and cannot be
/// reconnected), then stops it (blocks already received are still handed
/// over). Stats::rounds of a stalled recording is what arrived, never the
/// limit.
End Record(Session& session, const Limits& limits, const Hooks& hooks);

/// Record's loop for a session its caller has started (Session::Start with
/// RoundsFor(limits, ...)): several sessions started together are each
/// followed on a thread of their own.
End RecordStarted(Session& session, const Hooks& hooks);

// Everything of a short recording, in arrival order.
std::vector<Block> RecordAll(Session& session, const Limits& limits);

}  // namespace korvat::acquire
