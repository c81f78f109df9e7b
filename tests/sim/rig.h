// A driver object talking over loopback to a simulated board, recording
// every block it delivers (channel and fingerprint of its codes) and the
// replies it reports.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "korvat/korvat.h"
#include "sim/simulator.h"

namespace korvat::test {

struct Delivered {
    std::uint16_t channel;
    std::uint32_t pkgCnt;  // channel 1 only; 0 for the others
    std::uint64_t hash;    // BlockHash of the codes as the driver stored them
};

class Rig {
  public:
    // Starts the board with cfg and a driver towards it; connects.
    explicit Rig(const sim::Config& cfg);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    sim::Simulator& Board() { return *board_; }
    CKorvat& Driver() { return *k_; }

    std::vector<Delivered> Blocks() const;
    std::vector<std::uint16_t> DiWords() const;
    unsigned IpSetted() const;
    // Volts of the last block delivered per channel (index channel - 1).
    std::vector<float> LastVolts(unsigned channel) const;
    // Blocks delivered, per channel (index channel - 1) and in all. The
    // driver's own counters are no measure here: StartSample zeroes them
    // after its frame has gone out, so a quick first frame may be zeroed.
    std::vector<std::uint64_t> PerChannel() const;
    std::uint64_t DeliveredCount() const;

  private:
    static void OnAI(void* user, unsigned short channel, float* volts, unsigned short count);
    static void OnDI(void* user, unsigned short value);
    static void OnIPSetted(void* user);

    std::unique_ptr<sim::Simulator> board_;
    std::unique_ptr<CKorvat> k_;
    mutable std::mutex lock_;
    std::vector<Delivered> blocks_;
    std::vector<std::uint16_t> di_;
    std::vector<std::vector<float>> last_ = std::vector<std::vector<float>>(32);
    unsigned ipSetted_ = 0;
};

}  // namespace korvat::test
