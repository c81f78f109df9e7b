// Built without the HDF5 library: CSV only.
#include "tool/args.h"
#include "tool/writer.h"

namespace korvat::tool {

bool Hdf5Available() {
    return false;
}

std::unique_ptr<Writer> OpenHdf5(const std::string&, const std::string&, const RecordingInfo&,
                                 Compression) {
    throw Failure("this korvat was built without HDF5; write CSV instead (--format csv)");
}

}  // namespace korvat::tool
