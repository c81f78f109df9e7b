/*
 * Answers the permission questions from the file attributes alone: the read-only flag is all that
 * a mode holds here, and -1 stands for attributes that could not be read.
 */
#include <windows.h>

#include "tool/permissions.h"

namespace korvat::tool {

bool FolderWritable(const std::string& dir) {
    const DWORD a = GetFileAttributesA(dir.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A path whose attributes cannot be read, such as a file not made yet, counts as writable.
bool FileWritable(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_READONLY) == 0;
}

int FileMode(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a == INVALID_FILE_ATTRIBUTES ? -1 : static_cast<int>(a & FILE_ATTRIBUTE_READONLY);
}

// A read-only file replaced with force stays read-only.
void SetFileMode(const std::string& path, int mode) {
    // Zero and -1 both leave the file alone; the flag is added here, never cleared.
    if (mode > 0) {
        const DWORD a = GetFileAttributesA(path.c_str());
        if (a != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesA(path.c_str(), a | FILE_ATTRIBUTE_READONLY);
    }
}

void AllowReplacing(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesA(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

}  // namespace korvat::tool
