// Replacing an output file by a complete new one written beside it: the
// tool's own, so it needs nothing from the library's host utilities.
//
// - POSIX: the process id comes from getpid(); the replace is rename(),
//   atomic over an existing target.
// - Windows: the process id comes from GetCurrentProcessId(); the replace is
//   MoveFileExA with MOVEFILE_REPLACE_EXISTING.
#pragma once

#include <string>

namespace korvat::tool {

// A name for the temporary beside path, in the same folder so that the
// replace is a rename within one volume: path + "." + process id + "." + n +
// ".tmp", n counting up within the process, so no two outputs running at
// once, in this process or another, pick the same name.
std::string TemporaryBeside(const std::string& path);

// Moves from over to, replacing a file already there; true on success.
bool ReplaceFile(const std::string& from, const std::string& to);

}  // namespace korvat::tool
