// Several boards recorded as one instrument: one session per board (each on
// a local port of its own), configured alike, started one right after the
// other, and a clock model per board that puts its rounds on the
// instrument's common timeline: seconds from the instrument's start on the
// host's clock, which every session of the instrument shares.
//
// Each board is followed on a thread of its own, so one board's stall,
// reconnect or slow consumer never holds up another's; loss, stalls,
// reconnects and epochs are per board. The data path is each session's
// (acquire/session.h): nothing allocated per round, and no wait for a
// consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acquire/clock_track.h"
#include "acquire/record.h"
#include "acquire/session.h"

namespace korvat::acquire {

/// The most boards one instrument takes.
inline constexpr std::size_t kMaxBoards = 16;

/// Where one board of an instrument is.
struct BoardAddress {
    std::string ip;
    std::uint16_t port = 8000;
    std::uint16_t localPort = 0;  ///< 0: any free port
};

/// How one board's share of a run went.
struct BoardResult {
    End end = End::kLimit;
    Stats stats;
    ClockEstimate clock;       ///< the board's clock model as last fitted
    std::int64_t firstNs = 0;  ///< arrival of its first block (UTC ns); 0: none came
};

/// Several boards as one instrument.
///
/// Threads: Connect, Record and Disconnect are the controlling thread's;
/// Interrupt may come from any thread. During Record, board k's sink runs on
/// board k's own thread, and Times(k, ...) and Clock(k) belong to that
/// thread until Record returns.
class Instrument {
  public:
    /// boards: 1 to kMaxBoards, none twice (by address and port), and no
    /// local port but 0 twice. common: how every board is configured (its
    /// address and local port are not used). Throws Error kOutOfBounds
    /// otherwise. Makes the sessions (their rings allocated now).
    Instrument(const std::vector<BoardAddress>& boards, const Options& common);
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    std::size_t Size() const { return sessions_.size(); }
    /// Board k's session (0-based), for its commands and counts.
    Session& Board(std::size_t k) { return *sessions_[k]; }
    const Session& Board(std::size_t k) const { return *sessions_[k]; }
    /// "ip:port" of board k as given.
    const std::string& Address(std::size_t k) const { return addresses_[k]; }

    /// Connects every board at the same time, so that boards which do not
    /// answer cost one time-out, not one each. Throws the first failing
    /// board's Error (in board order), its text begun "board K (ip:port): "
    /// with K 1-based; the boards that did connect stay connected.
    void Connect();
    /// Ends every board's wait under way (Session::Interrupt).
    void Interrupt();
    void Disconnect();

    /// Records from every connected board: starts them one right after the
    /// other (the rounds limits stands for at the first board's rate), then
    /// follows each on a thread of its own with hooks[k] (Record's loop:
    /// its stall, reconnect, notice and cancel rules, per board) until every
    /// board has ended, and stops them. A sink that throws ends every
    /// board's loop, and Record then throws what it threw. Board k's blocks go into its clock
    /// model, then to hooks[k].sink. A board's first blocks wait (at most
    /// firstWaitSeconds) for every other board's first, so that
    /// StartSkewNs() is known before any sink is called. hooks.size() must
    /// be Size(). ended(k), where given, runs on board k's thread once its
    /// loop has ended and its clock model is refitted (no sink of k runs
    /// after it), while the others may go on; what it throws ends the run
    /// as a sink's does.
    std::vector<BoardResult> Record(const Limits& limits, const std::vector<Hooks>& hooks,
                                    double firstWaitSeconds = 2.0,
                                    const std::function<void(std::size_t)>& ended = {});

    /// The host time (UTC ns on the boards' shared clock) of the common
    /// timeline's zero: the instrument's start, just before its first
    /// board was started.
    std::int64_t OriginNs() const { return origin_.load(); }
    /// The largest difference between the boards' first arrivals (ns), over
    /// the boards whose first block came within the first wait; 0 before.
    std::int64_t StartSkewNs() const { return skew_.load(); }

    /// Seconds on the common timeline of the 500 samples of board k's round,
    /// from its clock model (ClockTrack::Times from OriginNs()).
    void Times(std::size_t k, std::uint64_t round, double* out) const {
        clocks_[k]->Times(round, out, origin_.load());
    }
    /// Board k's clock model and the fits of its ended segments.
    const ClockTrack& Clock(std::size_t k) const { return *clocks_[k]; }

  private:
    // The first blocks of board k came (or it ended without any): noted,
    // then waits for the others up to the first wait's end.
    void FirstCame(std::size_t k, std::int64_t ns);
    void NoFirst(std::size_t k);
    void ComputeSkew();

    std::vector<std::string> addresses_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<std::unique_ptr<ClockTrack>> clocks_;
    std::atomic<std::int64_t> origin_{0};
    std::atomic<std::int64_t> skew_{0};

    // The first arrivals, under firstLock_.
    std::mutex firstLock_;
    std::condition_variable firstReady_;
    std::vector<std::int64_t> firsts_;   // 0: none yet
    std::vector<std::uint8_t> settled_;  // first block noted, or the board ended
    std::size_t settledCount_ = 0;
    std::chrono::steady_clock::time_point firstDeadline_{};
};

}  // namespace korvat::acquire
