// The simulated board's fault plan: which fate each data frame gets, and the
// bit bursts of corrupted frames. Seeded, so a run repeats exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/rng.h"
#include "sim/simulator.h"

namespace korvat::sim {

class FaultPlan {
  public:
    explicit FaultPlan(const Faults& faults = {}) { Set(faults); }
    // New fractions; the draws restart from the seed.
    void Set(const Faults& faults);
    const Faults& Get() const { return faults_; }

    // One draw per frame: at most one of drop, corrupt, duplicate, reorder.
    Fate Decide();
    // One draw per frame: send a stray datagram from the foreign address?
    bool Foreign();
    // Which stray datagram (0 to n - 1).
    unsigned Pick(unsigned n) { return static_cast<unsigned>(rng_.Below(n)); }

    // Flips a burst of 1 to 16 bits of frame[0, len) at or after byte
    // fromByte: the burst's first and last bits always, those between at
    // random. A 16-bit CRC catches every such burst as long as it lies
    // within the bytes the CRC guards (and the CRC itself).
    void Corrupt(std::uint8_t* frame, std::size_t len, std::size_t fromByte,
                 std::uint16_t* firstBit, std::uint8_t* burstLen);

  private:
    Faults faults_;
    Rng rng_;
};

}  // namespace korvat::sim
