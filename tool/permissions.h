// File permission questions, per platform (permissions_posix.cpp,
// permissions_windows.cpp).
#pragma once

#include <string>

namespace korvat::tool {

// Whether this process may create files in the folder.
bool FolderWritable(const std::string& dir);
// Whether this process may write the existing file.
bool FileWritable(const std::string& path);
// An existing file's permission bits, and setting them on another.
int FileMode(const std::string& path);
void SetFileMode(const std::string& path, int mode);
// Lets a rename replace the file where a read-only file cannot be replaced.
void AllowReplacing(const std::string& path);

}  // namespace korvat::tool
