// Built without HDF5: an HDF5 recording cannot be replayed.
#include "files/error.h"
#include "files/replay_read.h"

namespace korvat::files {

std::shared_ptr<const sim::Replay> LoadHdf5Replay(const std::string& path, int,
                                                  const std::string&, bool) {
    throw Error(path + " is an HDF5 file, and this korvat was built without HDF5");
}

}  // namespace korvat::files
