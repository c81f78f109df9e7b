/*
 * Turns the configured fractions into per-frame outcomes and bit bursts, all drawn from one
 * generator that Set reseeds. Since the decisions share that sequence, the order of calls shapes
 * later results, and a fraction of zero in Foreign, or four zeros in Decide, takes no draw.
 */
#include "sim/faults.h"

namespace korvat::sim {

void FaultPlan::Set(const Faults& faults) {
    faults_ = faults;
    rng_ = Rng(faults.seed);
}

Fate FaultPlan::Decide() {
    const Faults& f = faults_;
    if (f.drop + f.corrupt + f.duplicate + f.reorder <= 0) return Fate::kSent;
    const double u = rng_.Unit();
    // Running sums split [0, 1) into bands: with drop 0.1 and corrupt 0.2, a draw of 0.25 passes
    // edge 0.1, falls below 0.3 and gives kCorrupted. A draw beyond the last edge is sent
    // normally.
    const double edges[] = {f.drop, f.drop + f.corrupt, f.drop + f.corrupt + f.duplicate,
                            f.drop + f.corrupt + f.duplicate + f.reorder};
    const Fate fates[] = {Fate::kDropped, Fate::kCorrupted, Fate::kDuplicated, Fate::kReordered};
    for (int k = 0; k < 4; ++k)
        if (u < edges[k]) return fates[k];
    return Fate::kSent;
}

bool FaultPlan::Foreign() {
    return faults_.foreign > 0 && rng_.Unit() < faults_.foreign;
}

void FaultPlan::Corrupt(std::uint8_t* frame, std::size_t len, std::size_t fromByte,
                        std::uint16_t* firstBit, std::uint8_t* burstLen) {
    const auto span = static_cast<unsigned>(1 + rng_.Below(16));
    // At least two bytes must follow fromByte, since a span of 16 needs 16 bits and the unsigned
    // bits - span + 1 would otherwise wrap.
    const std::size_t bits = (len - fromByte) * 8;
    const std::size_t first = fromByte * 8 + rng_.Below(bits - span + 1);
    auto flip = [frame](std::size_t bit) {
        frame[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    };
    flip(first);
    if (span > 1) flip(first + span - 1);
    for (unsigned k = 1; k + 1 < span; ++k)
        if (rng_.Next() & 1) flip(first + k);
    *firstBit = static_cast<std::uint16_t>(first);
    *burstLen = static_cast<std::uint8_t>(span);
}

}  // namespace korvat::sim
