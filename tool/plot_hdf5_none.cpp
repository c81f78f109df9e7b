// Built without the HDF5 library: the plot reads CSV only.
#include "tool/args.h"
#include "tool/plot.h"

namespace korvat::tool {

std::unique_ptr<RowSource> OpenHdf5Rows(const std::string& path, const std::string&) {
    throw Failure(path + " is an HDF5 file, and this korvat was built without HDF5");
}

}  // namespace korvat::tool
