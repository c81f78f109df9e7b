/*
 * Builds temporary names from the process id and an atomic counter, and moves finished files with
 * MoveFileExA; without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of copying.
 */
#include <windows.h>
#undef ReplaceFile  // the system's own ReplaceFile macro, not ours

#include <atomic>

#include "tool/replace_file.h"

namespace korvat::tool {

std::string TemporaryBeside(const std::string& path) {
    static constinit std::atomic<unsigned long> count{0};
    return path + "." + std::to_string(::GetCurrentProcessId()) + "." +
           std::to_string(count.fetch_add(1) + 1) + ".tmp";
}

bool ReplaceFile(const std::string& from, const std::string& to) {
    return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace korvat::tool
