// Small seeded generators: the board's signals and faults repeat exactly for
// a seed.
#pragma once

#include <cstdint>

namespace korvat::sim {

// SplitMix64's finaliser: a good 64-bit mix of any counter.
constexpr std::uint64_t Mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// [0, 1) from the top 53 bits.
constexpr double UnitInterval(std::uint64_t x) {
    return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0);
}

// A sequence of draws from one seed.
class Rng {
  public:
    explicit Rng(std::uint64_t seed = 1) : state_(seed) {}
    std::uint64_t Next() { return Mix64(state_++); }
    double Unit() { return UnitInterval(Next()); }
    // Uniform in [0, n), n > 0.
    std::uint64_t Below(std::uint64_t n) { return Next() % n; }

  private:
    std::uint64_t state_;
};

}  // namespace korvat::sim
