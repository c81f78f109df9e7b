// What a korvat_session handle stands for: an acquisition session (with the
// simulated board it talks to, when built in) and the rounds assembled from
// its blocks, waiting to be read.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "acquire/assembler.h"
#include "acquire/session.h"
#include "korvat/korvat_c.h"
#include "sim/simulator.h"

namespace korvat::capi {

class DaqSession {
  public:
    // Connects to a board (or to simulator, which the session then owns).
    DaqSession(acquire::Options options, std::unique_ptr<sim::Simulator> simulator);
    ~DaqSession();

    // Serialises the calls of one handle.
    std::mutex& Lock() { return lock_; }
    acquire::Session& Session() { return session_; }
    const sim::Simulator* Simulator() const { return sim_.get(); }

    void Start(std::uint64_t rounds);
    void Stop();
    korvat_status ReadRound(float* volts, korvat_round_info* info, int timeoutMs);
    // Ends a ReadRound under way, from any thread.
    void Interrupt() { session_.Interrupt(); }

  private:
    struct Round {
        korvat_round_info info{};
        std::vector<float> volts;  // channel by channel
    };
    void OnRows(const acquire::Rows& rows);
    void Finish();

    std::unique_ptr<sim::Simulator> sim_;  // before the session, which talks to it
    acquire::Session session_;
    std::mutex lock_;
    std::unique_ptr<acquire::Assembler> assembler_;
    std::deque<Round> ready_;
    std::vector<Round> spare_;  // handed-out rounds' buffers, used again
    std::vector<acquire::Block> batch_;
    std::uint64_t limit_ = 0;    // rounds asked for, 0: until stopped
    std::uint64_t arrived_ = 0;  // one past the highest round a block came for
    bool started_ = false;
    bool finished_ = false;  // the assembler has handed out everything
    bool stalled_ = false;
};

}  // namespace korvat::capi
