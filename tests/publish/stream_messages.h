// Messages of a made-up run, as a publisher (or an impostor) would put them
// on the stream: rounds of one value each, end messages, with the run's
// metadata or any other text in their place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "publish/meta_message.h"
#include "publish/round_message.h"

namespace korvat::test {

struct MadeRun {
    /// A run of channels 1-2 at 10 kS/s (20 rounds a second), its id all
    /// bytes `id`, round 0 received at t0Ns.
    explicit MadeRun(std::uint8_t id, std::int64_t t0Ns = 1'798'045'200'000'000'000);
    publish::Meta meta;
    publish::RunId runId{};
    std::int64_t t0Ns;
    /// The metadata text the messages carry ("": EncodeMeta(meta)).
    std::string metaText;
    /// Field values of the round header, for messages that lie about them.
    double headerRate = 0;  ///< 0: meta's

    /// Round r, every volt `value` (default: r), received at receiveNs
    /// (default: t0Ns + r rounds).
    std::vector<unsigned char> Round(std::uint64_t r, float value = -1,
                                     std::int64_t receiveNs = 0) const;
    /// The end message after `rounds` rounds, sent at endNs (default: as
    /// the round after the last).
    std::vector<unsigned char> End(std::uint64_t rounds, std::int64_t endNs = 0) const;
    std::int64_t TimeOf(std::uint64_t r) const {
        return t0Ns + static_cast<std::int64_t>(r) * 50'000'000;
    }
};

}  // namespace korvat::test
