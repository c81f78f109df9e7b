// Recording writers: rows of volts into a CSV or an HDF5 file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquire/assembler.h"

namespace korvat::tool {

struct RecordingInfo {
    std::vector<unsigned> channels;  // column order
    double sampleRate = 0;           // samples per second per channel
    unsigned rangeCode = 1;
    double rangeLow = 0, rangeHigh = 0;  // volts
    std::string startTime;               // ISO 8601, UTC
    std::string board;                   // where the data came from
};

class Writer {
  public:
    virtual ~Writer() = default;
    // Throws Failure when the file cannot take them.
    virtual void Write(const acquire::Rows& rows) = 0;
    // Completes the file; info now carries the start time too.
    virtual void Close(const RecordingInfo& info) = 0;
    std::uint64_t Rows() const { return rows_; }

  protected:
    std::uint64_t rows_ = 0;
};

enum class Format { kCsv, kHdf5 };

// The format asked for ("csv", "hdf5") or, for "", the one the file name
// suggests (.h5, .hdf5: HDF5; anything else: CSV).
Format ChooseFormat(const std::string& asked, const std::string& path);
bool Hdf5Available();
// About how many bytes a file of rows x columns takes (HDF5: uncompressed).
double EstimateBytes(Format f, std::uint64_t rows, std::size_t columns);
// Above this the tool says how large the file will be before it starts.
inline constexpr double kLargeFileBytes = 10e9;
const char* FormatName(Format f);

// Creates path (truncating it) and readies it for rows; messages call the
// file `name` (the temporary is written for the file it becomes).
std::unique_ptr<Writer> OpenCsv(const std::string& path, const std::string& name,
                                const RecordingInfo& info);
std::unique_ptr<Writer> OpenHdf5(const std::string& path, const std::string& name,
                                 const RecordingInfo& info);

}  // namespace korvat::tool
