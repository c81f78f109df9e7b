// Acquisition from a Pellix board: connect with a time-out, configure, start,
// collect blocks with their host receive time, channel 1's packet count and
// timer mark, count what was lost, stop and disconnect. The `korvat` tool and
// the Python package are front ends over this.
//
// Blocks pass from the driver's receive thread to the consumer through a ring
// allocated once at construction; the receive thread never allocates and
// never waits for the consumer (a full ring drops the block and counts it).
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

#include "driver/korvat.h"
#include "protocol/board.h"

namespace korvat::acquire {

inline constexpr unsigned kChannels = board::kChannels;
inline constexpr unsigned kSamplesPerBlock = board::kSamplesPerBlock;

enum class ErrorKind : std::uint8_t {
    kAddress,      // address text that is not dotted-decimal IPv4
    kPortInUse,    // the local UDP port is bound by another socket
    kTimeout,      // no answer within the time allowed
    kOutOfBounds,  // a code or value the board does not take
    kRefused,      // the board answered no
    kInterrupted,  // Interrupt() ended the wait
    kOther,
};

// A failure with its kind and reason; sysError is the system's code where
// one exists.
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

struct Options {
    std::string boardIp = "127.0.0.1";
    std::uint16_t boardPort = 8000;
    std::uint16_t localPort = 0;  // 0: any free port
    int connectTimeoutMs = 2000;
    unsigned rangeCode = 1;  // 0-2
    unsigned rateCode = 1;   // 0-3
    // Samples per second per channel at rateCode; 0: the simulated board's table.
    double sampleRateHz = 0;
    std::size_t ringBlocks = 8192;  // blocks buffered for the consumer
};

// One channel's 500 samples.
struct Block {
    std::uint16_t channel = 0;  // 1-32
    // Block number since the start (0 = the first channel-1 frame); the same
    // for all 32 channels sampled at the same time.
    std::uint64_t round = 0;
    std::uint32_t pkgCnt = 0;     // channel 1's packet count as of this block
    std::uint32_t timerMark = 0;  // channel 1's timer mark as of this block
    double hostTime = 0;          // seconds from Start to its arrival
    float volts[kSamplesPerBlock] = {};
};

struct ChannelStats {
    std::uint64_t frames = 0;  // blocks taken
    std::uint64_t lost = 0;    // blocks missing from the rounds spanned
    double min = 0, max = 0, mean = 0;
};

struct Stats {
    double elapsed = 0;              // seconds since Start (to Stop, once stopped)
    std::uint64_t frames = 0;        // blocks taken, all channels
    std::uint64_t lost = 0;          // sum of the channels' lost blocks
    std::uint64_t rounds = 0;        // rounds spanned
    std::uint64_t ch1Gaps = 0;       // packet counts missing from channel 1's sequence
    std::uint64_t duplicates = 0;    // blocks received twice, dropped
    std::uint64_t unplaced = 0;      // blocks before the first channel-1 frame, dropped
    std::uint64_t overflow = 0;      // blocks dropped because the consumer fell behind
    std::uint64_t afterStop = 0;     // blocks that came after the stop, dropped
    std::uint64_t driverFrames = 0;  // the driver's own per-channel counters, summed
    double expectedByRate = 0;       // blocks per channel the rate predicts for elapsed
    std::array<ChannelStats, kChannels> channel{};
};

enum class Wait : std::uint8_t {
    kBlocks,       // blocks were returned
    kTimeout,      // none within the time-out
    kInterrupted,  // Interrupt() was called
    kEnd,          // stopped (or the round limit reached) and nothing is left
};

class Session {
  public:
    explicit Session(Options options);
    ~Session();  // stops and disconnects
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the endpoint and waits for the board's connect reply.
    void Connect();
    // Range code 0-2 and rate code 0-3 (sampleRateHz: what the code means in
    // samples per second per channel; 0: the simulated board's table), sent
    // to a connected board at once and again by every Start. They change
    // nothing when out of bounds (Error).
    void SetRange(unsigned code);
    void SetRate(unsigned code, double sampleRateHz = 0);
    // Sets range and rate, starts sampling. With rounds > 0 the session takes
    // that many rounds (blocks per channel) and then stops by itself. A
    // start not yet followed by Stop is stopped first.
    void Start(std::uint64_t rounds = 0);
    // Stops sampling; blocks still in the ring remain to be read. After a
    // start, waits until no frame has come for a short while (at most about
    // half a second) and drops what comes meanwhile.
    void Stop();
    // Takes the rest of the round under way, then ends as if it were the
    // last one asked for (an interrupted recording stays whole).
    void EndAfterCurrentRound();
    void Disconnect();

    // Up to max blocks, waiting up to timeoutMs (negative: no limit) for the
    // first. Safe to call from any one thread at a time.
    std::size_t Next(Block* out, std::size_t max, int timeoutMs, Wait* why = nullptr);
    // Ends the wait under way, from any thread: Next returns kInterrupted;
    // Connect (which closes the endpoint again), the one-shot commands and
    // ReadDigitalInput throw Error kInterrupted; Stop stops listening for
    // latecomers. With no wait under way the next one ends at once: each
    // interrupt ends one wait.
    void Interrupt();
    // Forgets an interrupt that no wait has taken yet.
    void ClearInterrupt();
    // True once stopped or the round limit is reached.
    bool Ended() const;

    Stats GetStats() const;
    const Options& GetOptions() const { return options_; }
    double SampleRate() const { return sampleRate_.load(); }
    // Wall-clock time of Start.
    std::chrono::system_clock::time_point StartTime() const { return startWall_; }

    // One-shot board commands on a connected session.
    // Moves the board to ip:port and waits for its confirmation there.
    void SetBoardAddress(const std::string& ip, std::uint16_t port, int timeoutMs);
    void SetServerAddress(const std::string& ip, std::uint16_t port, int timeoutMs);
    void SetDigitalOutput(std::uint8_t value);
    // Waits for the board's next digital input reply.
    std::uint16_t ReadDigitalInput(int timeoutMs);

    CKorvat& Driver() { return *k_; }

  private:
    static void OnAI(void* user, unsigned short channel, float* volts, unsigned short count);
    static void OnConnected(void* user, unsigned short value);
    static void OnIPSetted(void* user);
    static void OnDI(void* user, unsigned short value);
    void Take(unsigned channel, const float* volts);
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
    std::unique_ptr<CKorvat> k_;

    // Ring: slots [head, tail) hold blocks for the consumer.
    std::vector<Block> ring_;
    mutable std::mutex ringLock_;
    std::condition_variable ringReady_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    // Bumped by Start; written with ringLock_ and statsLock_ both held, so
    // either is enough to read it. A block whose start has passed is dropped.
    unsigned generation_ = 0;
    bool ended_ = false;
    bool accepting_ = false;  // between Start and Stop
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
    unsigned diReplies_ = 0;

    // Placing blocks in rounds: receive thread only, apart from the stats.
    struct Placement {
        std::vector<float> previous;  // the last block of each channel
        std::uint64_t ch1Round = 0;
        std::uint32_t lastPkgCnt = 0;
        std::uint32_t timerMark = 0;
        std::array<std::uint8_t, kChannels> seenSinceCh1{};
        bool haveCh1 = false;
    } place_;
    // Set by Start, read by the receive thread.
    std::atomic<std::uint64_t> roundLimit_{0};
    std::atomic<std::chrono::steady_clock::rep> startTicks_{0};
    // Arrival of the latest data frame, taken or not.
    std::atomic<std::chrono::steady_clock::rep> lastData_{0};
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

    mutable std::mutex statsLock_;
    Stats stats_;
    std::array<double, kChannels> sums_{};
    std::array<std::uint64_t, kChannels> lastRound_{};  // 1 + the round of the last block, 0: none
};

// Per-channel samples per second of a rate code by the board's nominal table
// (0 for a code outside it), assumed unless the board's real rate is given.
double TableRate(unsigned rateCode);

}  // namespace korvat::acquire
