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

}  // namespace korvat::files
