/*
 * Names a temporary beside its target from the process id and a running count, and moves it over
 * the target.
 */
#include <windows.h>
#undef ReplaceFile  // the system's own ReplaceFile macro, not ours

#include <atomic>

#include "module/replace_file.h"

namespace korvat::module {

std::string TemporaryBeside(const char* path) {
    static constinit std::atomic<unsigned long> count{0};
    return std::string(path) + "." + std::to_string(::GetCurrentProcessId()) + "." +
           std::to_string(count.fetch_add(1) + 1) + ".tmp";
}

bool ReplaceFile(const char* from, const char* to) {
    // Without the flag the move fails when the target already exists.
    return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace korvat::module
