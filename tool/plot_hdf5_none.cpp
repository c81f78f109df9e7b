// Built without the HDF5 library: the plot reads CSV only.
#include "tool/args.h"
#include "tool/plot.h"

namespace korvat::tool {

Envelope ReadHdf5Envelope(const std::string& path, const std::vector<unsigned>&, std::size_t) {
    throw Failure(path + " is an HDF5 file, and this korvat was built without HDF5");
}

}  // namespace korvat::tool
