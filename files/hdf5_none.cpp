// Built without the HDF5 library: CSV only.
#include "files/error.h"
#include "files/writer.h"

namespace korvat::files {

bool Hdf5Available() {
    return false;
}

std::unique_ptr<Writer> OpenHdf5(const std::string&, const std::string&, const RecordingInfo&,
                                 Compression, unsigned) {
    throw Error("this korvat was built without HDF5; write CSV instead (--format csv)");
}

std::unique_ptr<InstrumentFile> OpenHdf5Instrument(const std::string&, const std::string&,
                                                   Compression, unsigned) {
    throw Error("this korvat was built without HDF5; write CSV instead (--format csv)");
}

}  // namespace korvat::files
