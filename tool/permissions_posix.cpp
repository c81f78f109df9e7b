#include <sys/stat.h>
#include <unistd.h>

#include "tool/permissions.h"

namespace korvat::tool {

bool FolderWritable(const std::string& dir) {
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// By the permission bits, not access(): root may write anything, but a file
// its owner made read-only is meant to stay as it is.
bool FileWritable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(path.c_str(), W_OK) == 0;
}

int FileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void SetFileMode(const std::string& path, int mode) {
    if (mode >= 0) ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A rename replaces a read-only file here; the folder's permissions decide.
void AllowReplacing(const std::string&) {}

}  // namespace korvat::tool
