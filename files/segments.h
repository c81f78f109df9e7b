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

// One board of an instrument whose boards have files of their own (CSV
// always, and a triggered capture's files in HDF5 too): group "boardN"
// turns NAME.EXT into NAME.boardN.EXT (the name its file, or a split run's
// segments, are numbered from) and is cleared, as the name has taken it.
// An HDF5 instrument file of that name keeps the group, chosen inside it.
// Without a group, a name that only the boards' files stand beside throws
// GroupNeeded (files/recording_place.h).
std::string BoardPath(const std::string& path, std::string* group);
// Whether the name is of an HDF5 file, by its extension.
bool Hdf5Name(const std::string& path);

}  // namespace korvat::files
