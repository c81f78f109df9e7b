// Acquisition from a Pellix board: connect with a time-out, configure, start,
// collect blocks placed in their rounds (acquire/placement.h) with their host
// receive time, channel 1's packet count and timer mark, count what was
// lost, notice a board that stopped sending and reconnect to it, stop and
// disconnect. The `korvat` tool and the Python package are front ends over
// this.
//
// Blocks pass from the driver's receive thread to the consumer through a ring
// allocated once at construction; the receive thread never allocates and
// never waits for the consumer (a full ring drops the block and counts it),
// and wakes it once per round, not per block.
//
// Frames carry nothing that tells one start from the next, so a stop waits
// until the board has gone quiet (briefly, and bounded) and drops what is
// still on its way: a start right after it gets only its own frames.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquire/placement.h"
#include "driver/core.h"

namespace korvat::acquire {

enum class ErrorKind : std::uint8_t {
    kAddress,      // address text that is not dotted-decimal IPv4
    kPortInUse,    // the local UDP port is bound by another socket
    kTimeout,      // no answer within the time allowed
    kOutOfBounds,  // a code or value the board does not take
    kRefused,      // the board answered no
    kInterrupted,  // Interrupt() ended the wait
    kOther,
};

/// A failure with its kind and reason; sysError is the system's code where
/// one exists.
class Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, const std::string& what, int sysError = 0)
        : std::runtime_error(what), kind_(kind), sysError_(sysError) {}
    ErrorKind Kind() const { return kind_; }
    int SysError() const { return sysError_; }

  private:
    ErrorKind kind_;
    int sysError_;
};

/// What a session connects to and how it samples.
struct Options {
    std::string boardIp = "127.0.0.1";
    std::uint16_t boardPort = 8000;
    std::uint16_t localPort = 0;  ///< 0: any free port
    int connectTimeoutMs = 2000;
    unsigned rangeCode = 1;  ///< 0-2
    unsigned rateCode = 1;   ///< 0-3
    /// Samples per second per channel at rateCode; 0: the simulated board's table.
    double sampleRateHz = 0;
    /// Blocks buffered for a consumer that falls behind (SpoolBlocks turns
    /// seconds of data into blocks); allocated once, at construction.
    std::size_t ringBlocks = 8192;
    /// No data frame for this long is a stall (see Session::Stalled); 0: the
    /// larger of 3 s and 4 rounds at the rate (DefaultStallSeconds).
    double stallSeconds = 0;
    /// The placement rules' numbers; kPlacementRules unless a test varies them.
    PlacementRules placement = kPlacementRules;
    /// The session's clock (NowNs, the receive times) is the system clock
    /// read when the session is made, then the steady clock; with anchorNs
    /// set (not 0) it is anchorNs at anchorSteady instead, so that the
    /// sessions of one instrument tell one time.
    std::chrono::steady_clock::time_point anchorSteady{};
    std::int64_t anchorNs = 0;
};

/// One channel's 500 samples, placed in its round.
struct Block {
    std::uint16_t channel = 0;  ///< 1-32
    /// Block number since the start (0 = the first channel-1 frame); the same
    /// for all 32 channels sampled at the same time. Rounds go on across
    /// epochs and reconnects.
    std::uint64_t round = 0;
    /// Channel 1's packet count of this round: the frame's own for channel 1,
    /// for the other channels the count channel 1 had or would have had in
    /// this round (derived from the epoch's counts when its frame is missing).
    std::uint32_t pkgCnt = 0;
    /// Channel 1's timer mark of this round; that of the latest channel-1
    /// frame before it when the round's own has not come.
    std::uint32_t timerMark = 0;
    /// Epochs begun before this block was placed (0: none). Blocks placed
    /// while a new count awaited confirmation carry the old number; the
    /// epoch's firstRound (Stats::epochs) is the reference.
    std::uint32_t epoch = 0;
    double hostTime = 0;  ///< seconds from Start to its arrival
    /// Arrival on the host, UTC nanoseconds since 1970: a monotonic clock
    /// anchored to the system clock once per session, so it never steps back.
    std::int64_t receiveTimeNs = 0;
    float volts[kSamplesPerBlock] = {};
};

struct ChannelStats {
    std::uint64_t frames = 0;  ///< blocks taken
    std::uint64_t lost = 0;    ///< blocks missing from the rounds spanned
    /// Of them, dropped because the consumer fell behind (the ring was full).
    std::uint64_t overflow = 0;
    double min = 0, max = 0, mean = 0;
};

/// Counts of one start (kept across reconnects).
struct Stats {
    double elapsed = 0;            ///< seconds since Start (to Stop, once stopped)
    std::uint64_t frames = 0;      ///< blocks taken, all channels
    std::uint64_t lost = 0;        ///< sum of the channels' lost blocks
    std::uint64_t rounds = 0;      ///< rounds spanned
    std::uint64_t ch1Gaps = 0;     ///< packet counts missing from channel 1's sequence
    std::uint64_t duplicates = 0;  ///< blocks received twice within a round, dropped
    std::uint64_t unplaced = 0;    ///< blocks before the first channel-1 frame, dropped
    std::uint64_t overflow = 0;    ///< blocks dropped because the consumer fell behind
    std::uint64_t afterStop = 0;   ///< blocks that came after the stop, dropped
    std::uint64_t late = 0;        ///< late channel-1 frames whose block was taken, dropped
    /// Channel-1 frames whose count was not (yet) confirmed: placed by arrival,
    /// or dropped (then their round counts as lost) where the count may be a
    /// gap the elapsed time allows.
    std::uint64_t unconfirmed = 0;
    std::uint64_t driverFrames = 0;  ///< the driver's own per-channel counters, summed
    double expectedByRate = 0;       ///< blocks per channel the rate predicts for elapsed
    /// Seconds from Start to the latest data frame (taken or not); 0: none yet.
    double lastDataSeconds = 0;
    std::uint64_t stalls = 0;      ///< stalls seen (Session::NoteStall)
    std::uint64_t reconnects = 0;  ///< successful Session::Reconnect calls
    /// True once channel 1's count was found to step by other than 1: rounds
    /// are placed by arrival order from then on (countStep: the step seen).
    bool arrivalOrder = false;
    std::int64_t countStep = 1;
    /// Epochs begun (breaks in channel 1's count, reconnects); the first
    /// kEpochsKept of them in epochs.
    std::uint64_t epochCount = 0;
    std::vector<Epoch> epochs;
    std::array<ChannelStats, kChannels> channel{};
};

enum class Wait : std::uint8_t {
    kBlocks,       ///< blocks were returned
    kTimeout,      ///< none within the time-out
    kInterrupted,  ///< Interrupt() was called
    kEnd,          ///< stopped (or the round limit reached) and nothing is left
};

/// The longest recording a session takes, in days at the nominal rate: a
/// duration or frame count beyond it is refused (RoundsFor, Start).
inline constexpr double kMaxRecordingDays = 30;

/// Rounds in kMaxRecordingDays at sampleRate samples per second per channel
/// (at least one day's worth at the slowest rate the table knows).
std::uint64_t MaxRounds(double sampleRate);

/// Ring blocks that hold seconds of all 32 channels' data at sampleRate
/// samples per second per channel, in whole rounds, at least two.
std::size_t SpoolBlocks(double seconds, double sampleRate);

/// The default stall time: the larger of 3 s and 4 rounds at sampleRate.
double DefaultStallSeconds(double sampleRate);

/// One acquisition from one board.
///
/// Threads: the driver's receive thread places blocks; any one consumer
/// thread calls Next; Interrupt may come from any thread. Start, Stop,
/// Reconnect and the commands are the controlling thread's (which may be
/// the consumer's). Start waits for a Next copying blocks out to finish
/// before it resets the ring, so a Next running meanwhile returns blocks of
/// the old start or none, never a mix.
class Session {
  public:
    explicit Session(Options options);
    ~Session();  ///< stops and disconnects
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Opens the endpoint and waits for the board's connect reply.
    void Connect();
    /// Range code 0-2 and rate code 0-3 (sampleRateHz: what the code means
    /// in samples per second per channel; 0: the simulated board's table),
    /// sent to a connected board at once and again by every Start. They
    /// change nothing when out of bounds (Error).
    void SetRange(unsigned code);
    void SetRate(unsigned code, double sampleRateHz = 0);
    /// Sets range and rate, starts sampling. With rounds > 0 the session
    /// takes that many rounds (blocks per channel) and then stops by itself;
    /// more than MaxRounds(SampleRate()) is refused (Error kOutOfBounds). A
    /// start not yet followed by Stop is stopped first.
    void Start(std::uint64_t rounds = 0);
    /// Stops sampling; blocks still in the ring remain to be read. After a
    /// start, waits until no frame has come for a short while (at most about
    /// half a second) and drops what comes meanwhile.
    void Stop();
    /// Takes the rest of the round under way, then ends as if it were the
    /// last one asked for (an interrupted recording stays whole).
    void EndAfterCurrentRound();
    void Disconnect();

    /// Up to max blocks, waiting up to timeoutMs (negative: no limit) for
    /// them. The wait ends as soon as a round is whole (its channel 32, or a
    /// block of a later round, has come), so a consumer wakes once a round,
    /// or once for several when it is behind; at the time-out it gets the
    /// blocks of a round still under way. Safe to call from any one thread
    /// at a time.
    std::size_t Next(Block* out, std::size_t max, int timeoutMs, Wait* why = nullptr);
    /// Ends the wait under way, from any thread: Next returns kInterrupted;
    /// Connect (which closes the endpoint again), Reconnect, the one-shot
    /// commands and ReadDigitalInput throw Error kInterrupted; Stop stops
    /// listening for latecomers. With no wait under way the next one ends at
    /// once: each interrupt ends one wait.
    void Interrupt();
    /// Forgets an interrupt that no wait has taken yet.
    void ClearInterrupt();
    /// True once stopped or the round limit is reached.
    bool Ended() const;
    /// True once the round limit given to Start has been reached (not merely
    /// stopped).
    bool LimitReached() const;

    /// @name Stalls and reconnecting
    /// A front end polls Stalled() while it waits for blocks. On a stall it
    /// either ends the recording with what arrived ("the board stopped
    /// sending after Stats::rounds rounds (Stats::lastDataSeconds s)") or
    /// calls Reconnect and goes on reading.
    /// @{
    /// Options::stallSeconds, or DefaultStallSeconds at the session's rate.
    double StallSeconds() const;
    /// Seconds since the latest data frame of this start (taken or not), or
    /// since Start when none has come.
    double SecondsSinceData() const;
    /// True while sampling and no data frame has come for seconds (0:
    /// StallSeconds()). Each silence counts once in Stats::stalls.
    bool Stalled(double seconds = 0);
    /// Connects, configures and starts the board again after a stall,
    /// trying with growing pauses (0.25 s doubling to 4 s) for up to seconds
    /// in all. The start's counts, round limit and rounds go on: the rounds
    /// the silence spans at the nominal rate are lost rounds, and the next
    /// channel-1 frame begins a new epoch (EpochCause::kReconnect). Throws
    /// Error kTimeout when the board did not answer in time, kInterrupted on
    /// Interrupt(); the session is then stopped, its blocks still readable.
    void Reconnect(double seconds);
    /// @}

    Stats GetStats() const;
    /// Stats::overflow so far, cheaper than GetStats.
    std::uint64_t Overflow() const;
    const Options& GetOptions() const { return options_; }
    double SampleRate() const { return sampleRate_.load(); }
    /// Wall-clock time of Start.
    std::chrono::system_clock::time_point StartTime() const { return startWall_; }
    /// The session's clock: UTC nanoseconds since 1970, from a monotonic
    /// clock anchored to the system clock when the session was made (the
    /// clock of Block::receiveTimeNs and Epoch::hostTimeNs).
    std::int64_t NowNs() const;
    /// Start's time on the session's clock.
    std::int64_t StartTimeNs() const;

    /// @name One-shot board commands on a connected session
    /// @{
    /// Moves the board to ip:port and waits for its confirmation there.
    void SetBoardAddress(const std::string& ip, std::uint16_t port, int timeoutMs);
    void SetServerAddress(const std::string& ip, std::uint16_t port, int timeoutMs);
    void SetDigitalOutput(std::uint8_t value);
    /// Waits for the board's next digital input reply.
    std::uint16_t ReadDigitalInput(int timeoutMs);
    /// @}

    /// The driver's core, for benches that feed its frame tap directly.
    driver::Core& DriverCore() { return core_; }

  private:
    // The driver's taps, registered through Slot::Bind; Take runs for each
    // data frame.
    void Take(const driver::TapFrame& f);
    // The frame's arrival on the session's clock (receive thread only).
    std::chrono::steady_clock::time_point Arrival(const driver::TapFrame& f);
    void OnReply(const driver::TapReply& r);
    // The steps of Take. What became of a placed block: taken into the ring
    // (unless the ring was full) or not.
    struct Outcome {
        bool take = false;
        bool overflow = false;
    };
    Placed PlaceBlock(const driver::TapFrame& f, unsigned gen, std::int64_t nowNs);
    // Each returns false once a new start has come meanwhile (the block is
    // then dropped).
    bool StoreBlock(const driver::TapFrame& f, const Placed& placed, std::int64_t nowNs,
                    unsigned gen, bool* overflow);
    bool CountBlock(const driver::TapFrame& f, const Placed& placed, Outcome taken, unsigned gen);
    // Counts a block stored in the ring (ringLock_ held); true when the
    // consumer is to be woken.
    bool Stored(unsigned channel, std::uint64_t round);
    // The round limit reached: stops the board from the receive thread.
    void StopAtLimit(unsigned gen, std::chrono::steady_clock::time_point now);
    std::int64_t NsAt(std::chrono::steady_clock::time_point t) const;
    // Sends connect frames and waits up to timeoutMs for the reply: 1 yes,
    // -1 refused, 0 none. Throws Error kInterrupted.
    int AwaitConnect(int timeoutMs);
    // Reconnect's tries, with growing pauses until end; gives up (stopped,
    // Error thrown) at end or on an interrupt.
    void AwaitBoardAgain(std::chrono::steady_clock::time_point end, double seconds);
    // Listens until the board has been quiet for a while; see Stop.
    void WaitQuiet();
    void RequireConnected() const;
    const std::string& BoardText() const { return board_; }
    void WaitIpSetted(unsigned before, int timeoutMs, const std::string& what);
    bool InterruptPending() const { return interrupted_.load(); }
    // Takes a pending interrupt: throws Error kInterrupted, saying what the
    // wait was for.
    void ThrowIfInterrupted(const std::string& waitingFor);

    Options options_;  // range and rate as last set
    std::atomic<double> sampleRate_{0};
    driver::Core core_;

    // Ring: slots [head, tail) hold blocks for the consumer.
    std::vector<Block> ring_;
    mutable std::mutex ringLock_;
    std::condition_variable ringReady_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    // The consumer has been woken for the blocks before wokenTail_; the
    // round of the latest block stored (both under ringLock_).
    std::size_t wokenTail_ = 0;
    std::uint64_t lastStoredRound_ = 0;
    // Bumped by Start; written with ringLock_ and statsLock_ both held, so
    // either is enough to read it. A block whose start has passed is dropped.
    unsigned generation_ = 0;
    bool ended_ = false;
    bool accepting_ = false;  // between Start and Stop
    bool limitReached_ = false;
    // Next copies blocks out of the ring without the lock; Start waits
    // until it is done.
    bool copying_ = false;
    // Set by Interrupt, taken by the wait it ends. Waits on either lock see
    // it: Interrupt notifies both.
    std::atomic<bool> interrupted_{false};
    bool quietNeeded_ = false;  // started since the last wait for quiet; consumer side

    // Replies from the board.
    std::mutex replyLock_;
    std::condition_variable replyReady_;
    unsigned connectReplies_ = 0;
    unsigned short connectValue_ = 0;
    unsigned short diValue_ = 0;
    unsigned ipSetted_ = 0;
    bool ipSettedYes_ = false;  // the latest address-set reply's answer
    unsigned diReplies_ = 0;

    // Placing blocks in rounds: receive thread only.
    Placer placer_;
    // Set by Start, read by the receive thread.
    std::atomic<std::uint64_t> roundLimit_{0};
    std::atomic<std::chrono::steady_clock::rep> startTicks_{0};
    // Arrival of the latest data frame, taken or not.
    std::atomic<std::chrono::steady_clock::rep> lastData_{0};
    std::chrono::steady_clock::time_point lastArrival_{};  // receive thread only
    // Bumped by Reconnect: the receive thread resumes placement once it sees it.
    std::atomic<unsigned> resumes_{0};
    unsigned resumesSeen_ = 0;       // receive thread only
    unsigned placedGeneration_ = 0;  // receive thread only
    bool open_ = false;
    bool connected_ = false;
    bool sampling_ = false;  // under statsLock_
    // Start and stop commands of the consumer and of the receive thread (the
    // round limit), so that a stop meant for one start never ends the next.
    std::mutex commandLock_;
    std::string board_;  // "ip:port", follows address moves
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point stop_{};
    std::chrono::system_clock::time_point startWall_{};
    // The session's clock: system time at construction plus steady time since.
    std::chrono::steady_clock::time_point anchorSteady_{};
    std::int64_t anchorNs_ = 0;
    bool stallCounted_ = false;  // the current silence is in stats_.stalls; consumer side

    mutable std::mutex statsLock_;
    Stats stats_;
    std::array<double, kChannels> sums_{};
    std::array<std::uint64_t, kChannels> lastRound_{};  // 1 + the round of the last block, 0: none
    std::vector<Epoch> epochs_;  // capacity kEpochsKept, never grown by the receive thread
};

// Per-channel samples per second of a rate code by the board's nominal table
// (0 for a code outside it), assumed unless the board's real rate is given.
double TableRate(unsigned rateCode);

}  // namespace korvat::acquire
