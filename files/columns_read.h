// What a recording holds beside its volts that a front end reads back: the
// per-round datasets of an HDF5 file (layouts 2 and 3) and one instrument
// board's common time. A CSV holds no per-round data (its lost blocks are
// its empty cells), nor does HDF5 layout 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvat::files {

struct RecordingRounds {
    // The rounds (their index in the run) the file has data for, rising;
    // empty where it has none.
    std::vector<std::uint64_t> round;
    std::vector<std::uint8_t> lost;           // rounds x channels: 1 where lost
    std::vector<std::int64_t> receiveTimeNs;  // rounds x channels: UTC ns; 0 where lost or unknown
    std::vector<std::uint32_t> pkgCount;      // per round: channel 1's packet count
    std::vector<std::uint32_t> timerMark;     // per round: channel 1's timer mark
};

// The span of rounds the file's volts cover, and of them those it holds
// rows for (a gap in its time holds none): the per-round data has an entry
// for each of those, in the span (layout 2, which has no round dataset,
// covers it whole), so what is read is bounded by the rows already read.
struct RoundSpan {
    std::uint64_t first = 0;
    std::uint64_t rounds = 0;
    std::size_t channels = 0;
    std::uint64_t stored = 0;
};

// group: "" or an instrument file's "boardN". Throws Error naming the file
// and dataset for data that does not fit the span.
RecordingRounds ReadRounds(const std::string& path, const std::string& group,
                           const RoundSpan& span);
RecordingRounds ReadHdf5Rounds(const std::string& path, const std::string& group,
                               const RoundSpan& span);

// One board's times on an instrument's common timeline (seconds, one per
// row, finite and rising): an HDF5 group's time dataset, or the time column
// of a CSV with "# board: K of N"; empty for a single board's file. rows:
// the volts rows, which they must match.
std::vector<double> ReadCommonTime(const std::string& path, const std::string& group,
                                   std::uint64_t rows);
std::vector<double> ReadHdf5CommonTime(const std::string& path, const std::string& group,
                                       std::uint64_t rows);

// Whether the volts of an HDF5 file (group: "" or an instrument's "boardN")
// hold no rows: a board that sent nothing in a split run's segment.
bool Hdf5Empty(const std::string& path, const std::string& group);

// Whether path is an HDF5 file (by its first bytes); Error if it cannot be read.
bool IsHdf5(const std::string& path);

}  // namespace korvat::files
