// Round trips through korvat sim --replay: a recording made from a board
// that lost whole rounds, then the same recording made from its replay.
#pragma once

#include <string>

#include "run_tool.h"

namespace korvat::test {

// Records 12 blocks of every channel at rate code 2 in a range to `out`
// (CSV or HDF5 by its name) from `korvat sim` with `simArgs`; the run's
// output, or the failure.
ToolRun RecordFromSim(const Scratch& dir, const std::vector<std::string>& simArgs, unsigned range,
                      const std::string& out);

// A board that falls silent for a few rounds after round 4: the recording
// has whole rounds lost.
std::vector<std::string> StallingBoard();

}  // namespace korvat::test
