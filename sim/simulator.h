/// @file
/// The simulated Pellix board: a UDP peer on a loopback address that answers
/// the driver's commands, streams data frames of deterministic signals, counts
/// what it sent and what was acknowledged, keeps a record of every data frame
/// and injects faults on demand. It runs on its own thread.
///
/// Behaviour, as a board may choose it:
/// - connect: connect reply with Value 1 (or silence, answerConnect = false);
/// - board address: moves (rebinds) to the new 127.x.y.z address and port,
///   then sends the address-set reply (Value 1) from there; an address
///   outside 127.0.0.0/8, port 0 or an address that cannot be bound is
///   refused: no move, reply Value 0 from the old address;
/// - server address: stored, answered with the address-set reply; nothing is
///   ever sent there (the board talks to whoever last sent it a command);
/// - digital output: stored and mirrored into the digital input word, with a
///   DI reply on every change and every diPeriodMs;
/// - rate codes 0-3 (kSampleRates), range codes 0-2; others are ignored;
/// - start: rounds of 32 full data frames (channels 1 to 32, packet count =
///   round number from 0 at every start, timer mark = the ticks of the
///   board's clock (ClockConfig::timerMarkHz, 1 MHz unless set) up to the
///   round's first sample), paced in real time (at the board's own clock,
///   ClockConfig::ppm) or by acknowledgements; a round leaves at the instant
///   of its first sample (plus the network's jitter, ClockConfig::jitterMs);
/// - stop: stops streaming.
///
/// Besides the per-frame faults, a stream can misbehave as a whole
/// (StreamFaults): an outlier packet count, a count that restarts, silence for
/// a while or for good; and the signal can be flat.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/socket.h"
#include "sim/board_clock.h"
#include "sim/faults.h"
#include "sim/replay.h"
#include "sim/signal.h"
#include "sim/tap.h"

namespace korvat::sim {

enum class Pacing : std::uint8_t {
    kRealTime,      ///< one round every 500 samples' time at the rate
    kAcknowledged,  ///< as fast as the host acknowledges, window frames in flight
};

struct Config {
    std::string address = "127.0.0.1";  // in 127.0.0.0/8
    std::uint16_t port = 0;             ///< 0: any free port
    Pacing pacing = Pacing::kRealTime;
    unsigned window = 64;      ///< kAcknowledged: unacknowledged frames at most
    int ackTimeoutMs = 200;    ///< kAcknowledged: give up waiting for missing acks
    std::uint64_t rounds = 0;  ///< rounds per start, then silence; 0: until stop
    std::uint64_t signalSeed = 1;
    unsigned rateCode = 1;   ///< until the host sets one
    unsigned rangeCode = 1;  ///< until the host sets one
    Faults faults;
    std::string foreignAddress;  ///< "": the board's address with its last byte + 1
    int diPeriodMs = 1000;       ///< 0: DI replies on change only
    bool answerConnect = true;
    bool record = false;  ///< keep a SentFrame for every data frame
    /// No wave, no noise: every sample of channel k is FlatCode(k), so every
    /// block of a channel is alike (grounded or saturated inputs).
    bool flat = false;
    StreamFaults stream;
    /// Sees every datagram received and sent (for captures); not owned, and
    /// must outlive Stop().
    Tap* tap = nullptr;
    /// Plays a recording instead of the signals: its channels' codes (other
    /// channels send code 0), at its rate, the blocks it lost not sent and a
    /// round it lost whole not sent at all (the count steps past it). The
    /// host's rate and range commands are answered but change nothing played.
    /// Each start plays it from its beginning; the stream ends with it unless
    /// loop, which plays it again and again, the count going on.
    std::shared_ptr<const Replay> replay;
    bool loop = false;
    /// The board's clock (off by ppm, its timer mark's rate), the network's
    /// jitter and the shared pulse on channel 32.
    ClockConfig clock;
};

/// One data frame the board generated.
struct SentFrame {
    std::uint16_t channel = 0;
    std::uint64_t round = 0;   ///< from 0 at the start; its codes are BlockCodes of this block
    std::uint32_t pkgCnt = 0;  ///< the packet count it carries: its round, but for StreamFaults
    std::uint64_t hash = 0;    ///< BlockHash of its codes as generated
    Fate fate = Fate::kSent;
    std::uint16_t burstBit = 0;  ///< kCorrupted: first flipped bit, counted from byte 0
    std::uint8_t burstLen = 0;   ///< kCorrupted: bits from the first to the last flipped
    std::uint8_t rangeCode = 0;
    std::uint8_t rateCode = 0;
};

struct ChannelCounters {
    std::uint64_t generated = 0;  ///< data frames made
    std::uint64_t sent = 0;       ///< datagrams sent (duplicates twice, corrupted ones too)
    std::uint64_t dropped = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t acks = 0;  ///< data acknowledgements received
    /// Valid frames that should reach the host: a duplicate arrives twice.
    std::uint64_t Deliverable() const { return generated - dropped - corrupted + duplicated; }
};

struct Counters {
    std::array<ChannelCounters, kChannels> channel{};
    std::uint64_t rounds = 0;        ///< rounds generated
    std::uint64_t commands = 0;      ///< valid command frames, acknowledgements included
    std::uint64_t badDatagrams = 0;  ///< anything else received
    std::uint64_t replies = 0;       ///< reply frames sent
    std::uint64_t foreign = 0;       ///< stray datagrams sent from the foreign address
    std::uint64_t moves = 0;         ///< address changes made
    std::uint64_t refusedMoves = 0;
    std::uint64_t starts = 0;
    std::uint64_t ackTimeouts = 0;     ///< kAcknowledged: waits given up
    std::uint64_t overruns = 0;        ///< kRealTime: rounds skipped after a stall
    std::uint64_t lateRounds = 0;      ///< kRealTime: rounds sent over 1 ms after they were due
    std::uint64_t silencedRounds = 0;  ///< rounds due while stalled, never sent
    std::uint64_t unheard = 0;         ///< datagrams ignored while stalled or dead
};

struct State {
    bool running = false;
    bool sampling = false;
    bool hostKnown = false;  ///< a command has been received: the board has someone to talk to
    unsigned rateCode = 0;
    unsigned rangeCode = 0;
    std::uint8_t digitalOutput = 0;
    std::uint16_t digitalInput = 0;
    std::string address;  ///< current, after moves
    std::uint16_t port = 0;
    std::string serverAddress;  ///< last set, "" if never
    std::uint16_t serverPort = 0;
    std::string host;  ///< "a.b.c.d:port" of the last command's sender
    std::uint64_t roundsThisStart = 0;
    bool stalled = false;  ///< silent for a while (StreamFaults::stallAt)
    bool dead = false;     ///< silent for good (StreamFaults::dieAt)
};

class Simulator {
  public:
    explicit Simulator(Config config = {});
    ~Simulator();  ///< stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Binds the configured address and port and starts the board's thread.
    /// False, with the reason in *error, if the address is not a loopback
    /// address or cannot be bound (or the board is already running); *failure
    /// is then the socket layer's kind of failure (kPortInUse: the port is
    /// taken), kNone where no socket call failed.
    bool Start(std::string* error = nullptr, net::FailureKind* failure = nullptr);
    /// Ends the thread (within a few milliseconds) and closes the sockets.
    void Stop();
    bool Running() const;

    /// Where the board is now (it follows its own address moves).
    std::string Address() const;
    std::uint16_t Port() const;
    std::string ForeignAddress() const;

    State GetState() const;
    Counters GetCounters() const;
    /// Every data frame generated since Start or ClearRecord (config.record).
    std::vector<SentFrame> Record() const;
    void ClearRecord();
    /// Changes the faults while running.
    void SetFaults(const Faults& faults);

    /// With a round limit: waits until every round of the current start has
    /// been generated and, when paced by acknowledgements, every frame in
    /// flight acknowledged or given up; or until the board has died. False on
    /// time-out.
    bool WaitStreamDone(int timeoutMs) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvat::sim
