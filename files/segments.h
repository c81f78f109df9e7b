// The files of a recording given by its name: the file itself, or the
// numbered segments a split run wrote beside that name (run.h5 stands for
// run.0001.h5, run.0002.h5, ...).
#pragma once

#include <string>
#include <vector>

namespace korvat::files {

// path itself where it is a file; else its segments in order. Error for a
// name with neither, or for segments whose numbers do not run 1, 2, 3, ...
// without a gap (the first one missing is named).
std::vector<std::string> RecordingFiles(const std::string& path);

// One board of an instrument recorded as CSV, one file per board: group
// "boardN" turns NAME.csv into NAME.boardN.csv (the name its files, or a
// split run's segments, are numbered from); an HDF5 name (.h5, .hdf5)
// stays, its group chosen inside it. Without a group, a CSV name that only
// the boards' files stand beside throws GroupNeeded (files/recording_place.h).
std::string BoardPath(const std::string& path, const std::string& group);
// Whether the name is of an HDF5 file, by its extension.
bool Hdf5Name(const std::string& path);

}  // namespace korvat::files
