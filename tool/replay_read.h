// Recordings for the simulated board to replay, CSV or HDF5 (told apart by
// their first bytes). HDF5 is read here, so that the simulator itself needs
// no HDF5.
#pragma once

#include <memory>
#include <string>

#include "sim/replay.h"

namespace korvat::tool {

// rangeCode: for a file that does not say its range, -1 for none. Throws
// Failure, naming the first bad cell, for a file that cannot be played.
std::shared_ptr<const sim::Replay> LoadReplay(const std::string& path, int rangeCode);
// The HDF5 part; without HDF5 support it says so.
std::shared_ptr<const sim::Replay> LoadHdf5Replay(const std::string& path, int rangeCode);

}  // namespace korvat::tool
