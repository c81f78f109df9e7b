// Whole rounds out of a session: its blocks assembled into rounds of all 32
// channels (acquire/assembler.h), handed out in order, each once, with what
// did not come as NaN; a stall of the board stops the session and ends the
// reading after what came. The C API and the public C++ API read through it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "acquire/assembler.h"
#include "acquire/session.h"

namespace korvat::acquire {

/// What came with a round besides its volts.
struct RoundInfo {
    std::uint64_t index = 0;     ///< round number since the start
    std::uint32_t lostMask = 0;  ///< bit k: channel k + 1's block never came
    std::uint32_t epoch = 0;     ///< epochs begun before this round
    /// Arrival of the round's latest block (UTC ns); 0 when none came.
    std::int64_t receiveTimeNs = 0;
    std::uint32_t packetCount = 0;  ///< channel 1's, of the round
    std::uint32_t timerMark = 0;    ///< channel 1's, of the round
};

enum class ReadStatus : std::uint8_t {
    kRound,        ///< a round was copied out
    kTimeout,      ///< none within the time-out
    kEnd,          ///< every round asked for was read, or stopped and none left
    kStalled,      ///< the board went silent; what came has been read
    kNotStarted,   ///< no Start yet
    kInterrupted,  ///< Session::Interrupt ended the wait
};

/// Reads the rounds of session's starts. One thread at a time calls Start,
/// Stop and Read (the session's controlling and consumer thread).
class RoundReader {
  public:
    explicit RoundReader(Session& session);
    ~RoundReader();
    RoundReader(const RoundReader&) = delete;
    RoundReader& operator=(const RoundReader&) = delete;

    /// Starts the session for rounds (0: until Stop); rounds of the start
    /// before that were not read are dropped.
    void Start(std::uint64_t rounds);
    /// Waits up to timeoutMs (negative: no limit) for the next round and
    /// copies it into volts (kChannels * kSamplesPerBlock floats, channel by
    /// channel) and info (may be null).
    ReadStatus Read(float* volts, RoundInfo* info, int timeoutMs);
    /// One past the highest round a block came for, in this start.
    std::uint64_t Arrived() const { return arrived_; }

  private:
    struct Round {
        RoundInfo info;
        std::vector<float> volts;  // channel by channel
    };
    void OnRows(const Rows& rows);
    void Finish();

    Session& session_;
    std::unique_ptr<Assembler> assembler_;
    std::deque<Round> ready_;
    std::vector<Round> spare_;  // handed-out rounds' buffers, used again
    std::vector<Block> batch_;
    std::uint64_t limit_ = 0;    // rounds asked for, 0: until stopped
    std::uint64_t arrived_ = 0;  // one past the highest round a block came for
    bool started_ = false;
    bool finished_ = false;  // the assembler has handed out everything
    bool stalled_ = false;
};

}  // namespace korvat::acquire
