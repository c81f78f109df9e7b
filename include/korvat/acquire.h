/**
 * @file acquire.h
 * @brief The acquisition API for C++: a session with a Pellix board that
 * hands out whole rounds, 500 samples of each of the 32 channels placed at
 * one round number, in volts, with what was lost marked and counted.
 *
 * Library: libkorvat_acquire (Linux: libkorvat_acquire.so.1, its SOVERSION
 * its own; Windows: korvat_acquire.dll with its import library), CMake target
 * `korvat::acquire` of the `korvat` package, pkg-config module
 * `korvat_acquire`. It exports the classes of this header and nothing else.
 *
 * Threads: Start(), Stop(), Read() and the setters may be called from any
 * thread, one call at a time (they are serialised). Interrupt(), GetStats()
 * and SampleRate() answer at once from any thread, also while a Read()
 * waits.
 *
 * @code
 * korvat::Options options;
 * options.boardIp = "127.0.0.1";
 * options.boardPort = 8000;
 * korvat::Session session(options);  // connects, or throws korvat::Error
 * session.Start(100);                 // 100 rounds, then the reading ends
 * auto round = std::make_unique<korvat::Round>();
 * while (session.Read(*round, 2000) == korvat::ReadResult::kRound)
 *     std::printf("round %llu: ch1[0] = %f V\n",
 *                 static_cast<unsigned long long>(round->info.index), round->Channel(1)[0]);
 * @endcode
 */
#ifndef KORVAT_ACQUIRE_H
#define KORVAT_ACQUIRE_H

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "korvat/acquire_export.h"

namespace korvat {

/** Analog input channels of the board, numbered 1 to 32. */
inline constexpr unsigned kChannels = 32;
/** Samples of one channel in one round. */
inline constexpr unsigned kSamples = 500;

/** Why a call failed. */
enum class ErrorKind : std::uint8_t {
    kAddress,      ///< an address that is not dotted-decimal IPv4 text
    kPortInUse,    ///< the local UDP port is bound by another socket
    kTimeout,      ///< no answer within the time allowed
    kOutOfBounds,  ///< a code, rate or count the board does not take
    kRefused,      ///< the board answered no
    kInterrupted,  ///< Session::Interrupt() ended the wait
    kState,        ///< not possible now (for example starting after a failed connect)
    kOther,        ///< anything else; what() says what
};

/** A failure: its kind, a one-line reason in what(), and the system's error
 * code where one exists (0 otherwise). */
class KORVAT_ACQUIRE_EXPORT Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, const std::string& what, int sysError = 0);
    ~Error() override;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    ErrorKind Kind() const noexcept { return kind_; }
    int SysError() const noexcept { return sysError_; }

  private:
    ErrorKind kind_;
    int sysError_;
};

/** What a session connects to and how it samples. */
struct Options {
    std::string boardIp = "127.0.0.1";  ///< the board's address, dotted-decimal IPv4
    std::uint16_t boardPort = 8000;     ///< the board's UDP port (1-65535)
    std::uint16_t localPort = 0;        ///< the local UDP port; 0: any free one
    int connectTimeoutMs = 2000;        ///< wait for the connect answer (1-600000)
    unsigned rangeCode = 1;             ///< 0 (+-5 V), 1 (+-10 V), 2 (-20..0 V)
    unsigned rateCode = 1;              ///< 0-3
    /** Samples per second per channel at rateCode; 0: the board's nominal
     * table (1000, 10000, 50000 and 100000). */
    double sampleRateHz = 0;
    /** No data for this long in the middle of sampling ends the reading
     * (ReadResult::kStalled); 0: the larger of 3 s and 4 rounds at the rate. */
    double stallSeconds = 0;
};

/** What came with a round besides its volts. */
struct RoundInfo {
    /** Round number since the start (0: the first); samples index * 500 on. */
    std::uint64_t index = 0;
    /** Bit k set: channel k + 1's block never came (its 500 volts are NaN). */
    std::uint32_t lostMask = 0;
    /** Epochs begun before this round (breaks in the board's count); 0: none. */
    std::uint32_t epoch = 0;
    /** Arrival of the round's latest block on the host, UTC nanoseconds since
     * 1970 (a monotonic clock anchored once to the system clock); 0 when no
     * block came. */
    std::int64_t receiveTimeNs = 0;
    std::uint32_t packetCount = 0;  ///< channel 1's packet count of the round
    std::uint32_t timerMark = 0;    ///< channel 1's timer mark of the round (microseconds)
};

/** One round: kSamples volts of each channel, channel by channel. 64 KB:
 * keep one and read into it again. */
struct Round {
    RoundInfo info;
    /** volts[(channel - 1) * kSamples + sample]. */
    std::array<float, std::size_t{kChannels} * kSamples> volts{};
    /** The kSamples volts of channel (1-32). */
    const float* Channel(unsigned channel) const {
        return &volts[std::size_t{channel - 1} * kSamples];
    }
};

/** How a Read() ended. */
enum class ReadResult : std::uint8_t {
    kRound,        ///< the next round was copied out
    kTimeout,      ///< none came within the time-out (call again)
    kEnd,          ///< every round asked for was read, or stopped and none is left
    kStalled,      ///< the board went silent; every round that came was read
    kInterrupted,  ///< Interrupt() ended the wait
};

/** Counts of the current (or last) start. */
struct Stats {
    double elapsedSeconds = 0;     ///< since the start (to the stop, once stopped)
    std::uint64_t frames = 0;      ///< blocks taken, all channels
    std::uint64_t lost = 0;        ///< blocks missing from the rounds spanned
    std::uint64_t rounds = 0;      ///< rounds spanned
    std::uint64_t duplicates = 0;  ///< blocks that came twice, dropped
    std::uint64_t overflow = 0;    ///< blocks dropped because the reader fell behind
    std::uint64_t unplaced = 0;    ///< blocks before the first channel-1 block, dropped
    std::uint64_t afterStop = 0;   ///< blocks that came after the stop, dropped
    std::uint64_t epochs = 0;      ///< epochs begun
    std::uint64_t stalls = 0;      ///< silences of the board seen
    double expectedByRate = 0;     ///< blocks per channel the rate predicts for elapsedSeconds
    std::array<std::uint64_t, kChannels> channelFrames{};  ///< blocks taken, [channel - 1]
    std::array<std::uint64_t, kChannels> channelLost{};    ///< blocks lost, [channel - 1]
};

/**
 * One acquisition from one board. Blocks arrive on the library's own receive
 * thread, which never waits for the reader: up to 8192 blocks wait for a
 * slow reader, and what a reader too slow to keep up leaves behind is
 * dropped and counted (Stats::overflow). A round is handed out complete, or,
 * once 8 later rounds have come, with the blocks that did not come as NaN
 * and in RoundInfo::lostMask.
 */
class KORVAT_ACQUIRE_EXPORT Session {
  public:
    /** Opens the local endpoint and waits for the board's connect answer.
     * Throws Error (kAddress, kPortInUse, kTimeout, kRefused, kOutOfBounds
     * for options out of bounds). */
    explicit Session(const Options& options);
    /** Stops sampling and disconnects. */
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** Input range code 0-2 (see Options::rangeCode); sent at once and by
     * every start. Throws Error kOutOfBounds, changing nothing. */
    void SetRange(unsigned code);
    /** Sample-rate code 0-3 and what it means in samples per second per
     * channel (0: the nominal table); sent at once and by every start.
     * Throws Error kOutOfBounds, changing nothing. */
    void SetRate(unsigned code, double sampleRateHz = 0);
    /** Samples per second per channel in force. */
    double SampleRate() const;

    /** Starts sampling: rounds > 0 takes that many rounds and then the
     * reading ends, 0 samples until Stop(). A start under way is stopped
     * first, and its rounds not yet read are dropped. */
    void Start(std::uint64_t rounds = 0);
    /** Stops sampling; the rounds that came before stay readable. */
    void Stop();
    /** Waits up to timeoutMs (negative: no limit) for the next round and
     * copies it into out. Rounds come in order, each once. Throws Error
     * kState before a start. */
    ReadResult Read(Round& out, int timeoutMs);
    /** Ends the Read() under way in another thread (it returns
     * ReadResult::kInterrupted); with none under way, the session's next
     * wait ends at once. */
    void Interrupt();
    /** Counts of the current or last start. */
    Stats GetStats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvat

#endif  // KORVAT_ACQUIRE_H
