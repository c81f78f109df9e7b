// korvat._korvat.Board: a board session over the acquisition library, and the
// streams of rounds it hands out. Everything acquisition does (connect,
// configure, start, placing blocks in rounds, counting loss, stop) is the
// library's; this layer turns its blocks into numpy arrays.
//
// Locking: the board's lock guards the session and is only ever waited for
// with the GIL released, so a holder may take the GIL for a moment (to look
// for Ctrl-C) without a deadlock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acquire/assembler.h"
#include "acquire/record.h"
#include "acquire/session.h"
#include "board_args.h"
#include "wait.h"

namespace korvat::py {

// Blocks taken from the session per slice; a ring holds at least this many.
inline constexpr std::size_t kBatchBlocks = 64;

// Metadata of one round, gathered from its blocks while it is pending.
struct RoundMeta {
    std::uint64_t round = ~std::uint64_t{0};
    double hostTime = 0;  // latest arrival among its blocks, seconds from start
    std::uint32_t pkgCnt = 0;
    std::uint32_t timerMark = 0;
    std::int64_t receiveNs = 0;  // latest arrival among its blocks, UTC ns
};

// What the package's Block is made from (python/korvat/_blocks.py): volts
// channel-major (columns x 500), missing per column; hostTime NaN when none
// of its frames came. GIL held.
pybind11::dict BlockDict(const RoundMeta& meta, const std::vector<float>& volts,
                         const std::vector<std::uint8_t>& missing);

// Beside an Assembler of the same window: rounds pending there are never
// more than a window apart, so 2 * window + 1 slots keep them all.
class RoundMetaTable {
  public:
    explicit RoundMetaTable(std::size_t window) : slots_(2 * window + 1) {}
    void Note(const acquire::Block& b);
    // The round's metadata; NaN time and zeros if none of its blocks came.
    RoundMeta Get(std::uint64_t round) const;

  private:
    std::vector<RoundMeta> slots_;
};

// Thrown without the GIL when the board has been closed.
struct BoardClosed {};
// Thrown without the GIL when Ctrl-C (a signal whose handler raised) ended a
// wait; the Python error is set.
struct Interrupted {};

class Board;

// One start of sampling, handed out round by round.
class Stream {
  public:
    Stream(Board& board, std::uint64_t generation, std::vector<unsigned> channels,
           std::uint64_t rounds, std::size_t window, double stallSeconds, double reconnectSeconds,
           std::int64_t startTimeNs);
    ~Stream();
    // The next round as a dict; None once the stream has ended, or when
    // timeoutSeconds (negative: no limit) passes first.
    pybind11::object Next(double timeoutSeconds);
    // Stops sampling if this stream is still the board's current one.
    void Close();
    bool Ended() const { return ended_.load(); }
    const std::vector<unsigned>& Channels() const { return channels_; }
    std::uint64_t Rounds() const { return rounds_; }
    std::uint64_t RoundsOut() const { return roundsOut_; }
    // Wall-clock time of the start, seconds since 1970 (UTC).
    double StartTime() const { return static_cast<double>(startTimeNs_) / 1e9; }
    // The same in nanoseconds, as the session has it.
    std::int64_t StartTimeNs() const { return startTimeNs_; }
    // Blocks the library dropped because this consumer fell behind, as last seen.
    std::uint64_t Overflow() const { return overflow_.load(); }

  private:
    // A round to hand out, or a run of rounds of which nothing came (a
    // stall, a gap): those take no memory until handed out.
    struct Round {
        RoundMeta meta;
        std::vector<float> volts;  // channel-major: columns x 500
        std::vector<std::uint8_t> missing;
        std::uint64_t emptyRun = 0;  // > 0: rounds meta.round onwards, all missing
    };
    Round TakeFront();
    // One slice of waiting for blocks; true once a round is in *out or the
    // stream has ended. Board's lock held, GIL released.
    bool Pull(acquire::Session& s, int sliceMs, std::optional<Round>* out);
    // What the session has for one slice, into the assembler; the stream
    // finishes at the session's end.
    void TakeBlocks(acquire::Session& s, int sliceMs);
    // No data for the stall time: reconnects, or throws when the stream has
    // no reconnect time or reconnecting failed.
    void OnStall(acquire::Session& s);
    void OnRows(const acquire::Rows& rows);
    pybind11::dict ToPython(Round& r) const;

    Board& board_;
    const std::uint64_t generation_;
    const std::vector<unsigned> channels_;
    const std::uint64_t rounds_;  // 0: until closed
    const double stallSeconds_;
    const double reconnectSeconds_;  // 0: a stall ends the stream
    const std::int64_t startTimeNs_;
    std::atomic<std::uint64_t> overflow_{0};
    RoundMetaTable meta_;
    acquire::Assembler assembler_;
    std::deque<Round> ready_;
    std::vector<acquire::Block> batch_;
    std::uint64_t roundsOut_ = 0;
    std::atomic<bool> ended_{false};
    bool finished_ = false;  // the session ended and the assembler is flushed
};

class Board {
  public:
    Board(std::string ip, int port, int localPort, double timeout, int range, int rate,
          double sampleRate, long long ringBlocks);
    ~Board();
    void Close();
    bool Closed() const { return closed_.load(); }

    void SetRange(int code);
    void SetRate(int code, double sampleRate);
    unsigned Range() const { return view_.rangeCode; }
    unsigned RateCode() const { return view_.rateCode; }
    double SampleRate();
    void SetDigitalOut(int value);
    std::optional<unsigned> DigitalOut() const { return digitalOut_; }
    unsigned ReadDigitalIn(double timeout);
    void SetBoardAddress(const std::string& ip, int port, double timeout);
    void SetServerAddress(const std::string& ip, int port, double timeout);
    pybind11::tuple BoardAddress() const;
    double Timeout() const { return view_.connectTimeoutMs / 1000.0; }

    // A whole recording of `rounds` rounds, volts channel-major.
    pybind11::dict Read(const std::vector<int>& channels, std::uint64_t rounds, double stallSeconds,
                        double reconnectSeconds);
    // Starts sampling; the stream hands out rounds as they come.
    Stream* StartStream(const std::vector<int>& channels, std::uint64_t rounds, long long window,
                        double stallSeconds, double reconnectSeconds);
    pybind11::dict Stats();

    // Blocks per channel a time span stands for at the current rate.
    std::uint64_t RoundsFor(double seconds);

    // Runs f(session) with the GIL released and the board's lock held;
    // failures come back as Python exceptions. GIL held on entry.
    template <class F>
    auto Run(F&& f);
    // As Run, after ending any stream; f owns the session's sampling.
    template <class F>
    void RunStopped(F&& f);
    // Takes the board's lock and returns its session; throws BoardClosed.
    // GIL released on entry.
    acquire::Session& Lock(std::unique_lock<std::mutex>& g);

  private:
    friend class Stream;
    // How a recording by Read ended, and with what.
    struct Recorded {
        acquire::End end = acquire::End::kLimit;
        acquire::Stats stats;
        acquire::Options used;
        std::int64_t startNs = 0;
        double rate = 0;
    };
    // Samples `rounds` rounds through hooks, then flushes assembler.
    Recorded Record(std::uint64_t rounds, const acquire::Hooks& hooks,
                    acquire::Assembler& assembler);
    // A new connected session with options_. Lock held, GIL released.
    void OpenLocked();
    // Stops sampling; streams of the old generation end. Lock held.
    void EndStreamsLocked(acquire::Session& s);
    // Stops sampling. Lock held.
    void StopLocked(acquire::Session& s);

    // options_ is the session's, under the lock; view_ is a copy for the
    // getters, written only with the GIL held.
    acquire::Options options_;
    acquire::Options view_;
    std::unique_ptr<acquire::Session> session_;
    mutable std::mutex lock_;
    std::atomic<bool> closed_{false};
    std::uint64_t generation_ = 0;  // bumped by every start and by close
    bool sampling_ = false;
    std::optional<unsigned> digitalOut_;
};

// The session's counters; channels null: all 32.
pybind11::dict StatsToDict(const acquire::Stats& s, const std::vector<unsigned>* channels);

// Calls f with the GIL held, turning acquisition failures, BoardClosed and
// Interrupted into the package's exceptions (or the signal handler's).
template <class F>
auto Guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const acquire::Error& e) {
        ThrowAcquire(e);
    } catch (const BoardClosed&) {
        ThrowClosed();
    } catch (const Interrupted&) {
        throw pybind11::error_already_set();
    }
}

// Runs call() (a session call that waits for the board) on a worker thread,
// interrupting the session's wait on Ctrl-C, then throws Interrupted.
template <class F>
void Interruptible(acquire::Session& s, F&& call) {
    if (RunInterruptible(call, [&] { s.Interrupt(); })) {
        s.ClearInterrupt();  // the call may have ended by itself first
        throw Interrupted{};
    }
}

template <class F>
auto Board::Run(F&& f) {
    return Guarded([&] {
        pybind11::gil_scoped_release nogil;
        std::unique_lock<std::mutex> g;
        return f(Lock(g));
    });
}

template <class F>
void Board::RunStopped(F&& f) {
    Run([&](acquire::Session& s) {
        EndStreamsLocked(s);
        f(s);
    });
}

}  // namespace korvat::py
