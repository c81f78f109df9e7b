// A recording's channel names, units, scales, offsets and notes, read back
// from a CSV (its '#' lines, else its header) or an HDF5 file (layout 3's
// attributes; earlier layouts have none). Everything read passes the
// bounds the tool applies to its own options (acquire/labels.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acquire/labels.h"

namespace korvat::files {

struct RecordingLabels {
    std::vector<unsigned> channels;             // the file's volts columns
    std::vector<acquire::ChannelLabel> labels;  // one per channel, or none
    std::vector<std::string> notes;
    std::string runId;             // the run a segment is of ("": the file does not say)
    std::int64_t startTimeNs = 0;  // the start, UTC ns since 1970 (0: the file does not say)
};

inline constexpr std::size_t kMaxRunIdBytes = 64;
// "" where id is a run id as the tool writes them (printable ASCII, no
// spaces, at most kMaxRunIdBytes); else what is wrong.
std::string RunIdProblem(std::string_view id);

// Throws Error, naming the line or attribute, for labels out of bounds.
// CSV without '#' lines: names from the header; a unit only where a line
// gives its scale and offset (the header does not say them).
// group: an HDF5 instrument file's "boardN" (files/hdf5_place.h).
RecordingLabels ReadLabels(const std::string& path, const std::string& group = {});
RecordingLabels ReadCsvLabels(const std::string& path);
// Without HDF5 support it says so.
RecordingLabels ReadHdf5Labels(const std::string& path, const std::string& group);

}  // namespace korvat::files
