// The simulated board's faults: what a configuration asks for (Faults per
// frame, StreamFaults for the stream), the fate each data frame gets, and the
// plan that draws those fates and the bit bursts of corrupted frames. Seeded,
// so a run repeats exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/rng.h"

namespace korvat::sim {

// Fractions of data frames, each frame taking at most one of the first four.
struct Faults {
    double drop = 0;       // not sent
    double corrupt = 0;    // sent with a burst of 1-16 flipped bits after the header
    double duplicate = 0;  // sent twice
    double reorder = 0;    // sent after the frame that follows it
    double foreign = 0;    // chance per frame of a stray datagram from the foreign address
    std::uint64_t seed = 1;
};

// Misbehaviour of the stream as a whole, at rounds counted from 0 at a start.
// Each happens once per Start() of the simulator, in the first start that
// reaches its round; kNever leaves it out.
struct StreamFaults {
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
    // That round's channel-1 frame carries jumpTo as its packet count (its
    // codes and timer mark are the round's own): one outlier.
    std::uint64_t jumpAt = kNever;
    std::uint32_t jumpTo = 0;
    // From that round on the packet count and timer mark start again from 0,
    // as after a reboot; the signal goes on.
    std::uint64_t restartAt = kNever;
    // Before that round the board falls silent for stallSeconds, as if its
    // link were down: it sends nothing and ignores whatever it receives.
    // Paced in real time it keeps sampling, so the rounds due meanwhile are
    // never sent and the count resumes where the clock is; paced by
    // acknowledgements it resumes with that round.
    std::uint64_t stallAt = kNever;
    double stallSeconds = 0;
    // Before that round the board falls silent for good (until Stop).
    std::uint64_t dieAt = kNever;
};

// What became of one data frame.
enum class Fate : std::uint8_t { kSent, kDropped, kCorrupted, kDuplicated, kReordered };

// Draws each frame's fate from the fractions.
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
