// A recording's channel names, units, scales, offsets and notes, and a
// triggered capture's facts, read back from a CSV (its '#' lines, else its
// header) or an HDF5 file (layout 3's attributes; earlier layouts have none). Everything read
// passes the bounds the tool applies to its own options (acquire/labels.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acquire/labels.h"

namespace korvat::files {

// A triggered capture's facts (korvat acquire --trigger) as its file states
// them; on false for a recording from its start.
struct TriggerFacts {
    bool on = false;
    unsigned channel = 0;
    std::string edge;  // rising, falling or either
    double levelV = 0, hysteresisV = 0, preSeconds = 0;
    std::uint64_t sample = 0;            // the trigger sample's index in the run (time 0)
    std::int64_t timeNs = 0;             // its time, UTC ns
    std::int64_t firstSampleOffset = 0;  // the first row's position in its round
};

// "" where the facts are within the bounds the tool applies to its own
// trigger options; else what is wrong.
std::string TriggerProblem(const TriggerFacts& t);

struct RecordingLabels {
    std::vector<unsigned> channels;             // the file's volts columns
    std::vector<acquire::ChannelLabel> labels;  // one per channel, or none
    std::vector<std::string> notes;
    std::string runId;             // the run a segment is of ("": the file does not say)
    std::int64_t startTimeNs = 0;  // the start, UTC ns since 1970 (0: the file does not say)
    TriggerFacts trigger;
    // One board of an instrument (an HDF5 group, or a CSV with "# board: K
    // of N"): its address and the host time of the common timeline's zero;
    // "" and 0 otherwise.
    std::string boardAddress;
    std::int64_t timeOriginNs = 0;
    bool instrument = false;  // its time is the instrument's common timeline
};

// The K and N of a CSV's "# board: K of N"; false for a board's address.
bool BoardOf(std::string_view value, unsigned* k, unsigned* n);
// "" where text can stand as a board's address in a message (1 to 300
// printable bytes); else what is wrong.
std::string AddressProblem(std::string_view text);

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
