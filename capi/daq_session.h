// What a korvat_session handle stands for: an acquisition session (with the
// simulated board it talks to, when built in) and the rounds assembled from
// its blocks, waiting to be read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "acquire/round_reader.h"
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

    void Start(std::uint64_t rounds) { reader_.Start(rounds); }
    void Stop() { session_.Stop(); }
    korvat_status ReadRound(float* volts, korvat_round_info* info, int timeoutMs);
    // Ends a ReadRound under way, from any thread.
    void Interrupt() { session_.Interrupt(); }

  private:
    std::unique_ptr<sim::Simulator> sim_;  // before the session, which talks to it
    acquire::Session session_;
    acquire::RoundReader reader_;
    std::mutex lock_;
};

}  // namespace korvat::capi
