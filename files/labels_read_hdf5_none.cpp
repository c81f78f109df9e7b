// Built without HDF5: an HDF5 recording's labels cannot be read.
#include "files/error.h"
#include "files/labels_read.h"

namespace korvat::files {

RecordingLabels ReadHdf5Labels(const std::string& path, const std::string&) {
    throw Error(path + " is an HDF5 file, and this korvat was built without HDF5");
}

}  // namespace korvat::files
