// Built without HDF5: an HDF5 recording cannot be replayed.
#include "tool/args.h"
#include "tool/replay_read.h"

namespace korvat::tool {

std::shared_ptr<const sim::Replay> LoadHdf5Replay(const std::string& path, int) {
    throw Failure(path + " is an HDF5 file, and this korvat was built without HDF5");
}

}  // namespace korvat::tool
