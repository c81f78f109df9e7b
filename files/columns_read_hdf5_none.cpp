#include "files/columns_read.h"
#include "files/error.h"

namespace korvat::files {

RecordingRounds ReadHdf5Rounds(const std::string& path, const std::string&, const RoundSpan&) {
    throw Error(path + " is an HDF5 file, and this korvat was built without HDF5");
}

std::vector<double> ReadHdf5CommonTime(const std::string& path, const std::string&, std::uint64_t) {
    throw Error(path + " is an HDF5 file, and this korvat was built without HDF5");
}

bool Hdf5Empty(const std::string& path, const std::string&) {
    throw Error(path + " is an HDF5 file, and this korvat was built without HDF5");
}

}  // namespace korvat::files
