// Whether a simulated board kept its pace. On a loaded machine (a sanitizer
// build beside other builds) it can send its rounds late, which the host
// sees as a slower clock: tests judge a clock's figures only where it kept up.
#pragma once

#include <string>

#include "sim/simulator.h"

namespace korvat::test {

// "" when the board kept its pace; else why its clock cannot be judged.
inline std::string PaceMissed(const sim::Simulator& board) {
    const sim::Counters c = board.GetCounters();
    if (c.overruns == 0 && c.lateRounds * 20 <= c.rounds) return "";
    return "the simulated board sent " + std::to_string(c.lateRounds) + " of " +
           std::to_string(c.rounds) + " rounds over 1 ms late, with " + std::to_string(c.overruns) +
           " overruns: this machine could not keep its pace, so its clock is not judged";
}

}  // namespace korvat::test
