#include "files/columns_read.h"
#include "files/error.h"

namespace korvat::files {

RecordingRounds ReadHdf5Rounds(const std::string& path, const std::string&, const RoundSpan&) {
    throw Error(path + " is an HDF5 file, and this korvat was built without HDF5");
}

std::vector<double> ReadCommonTime(const std::string& path, const std::string& group,
                                   std::uint64_t) {
    if (group.empty() || !IsHdf5(path)) return {};
    throw Error(path + " is an HDF5 file, and this korvat was built without HDF5");
}

}  // namespace korvat::files
