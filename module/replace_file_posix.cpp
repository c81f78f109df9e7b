/*
 * Names a temporary in the target's own directory, so the rename over the target stays within one
 * filesystem.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "module/replace_file.h"

namespace korvat::module {

std::string TemporaryBeside(const char* path) {
    // Atomic, so threads saving at once get different names.
    static constinit std::atomic<unsigned long> count{0};
    return std::string(path) + "." + std::to_string(static_cast<long>(::getpid())) + "." +
           std::to_string(count.fetch_add(1) + 1) + ".tmp";
}

bool ReplaceFile(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

}  // namespace korvat::module
