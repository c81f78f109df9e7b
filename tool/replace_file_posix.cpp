/*
 * Builds temporary names from an atomic counter, which threads may advance at once, and moves
 * finished files with rename, which fails across file systems.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "tool/replace_file.h"

namespace korvat::tool {

std::string TemporaryBeside(const std::string& path) {
    static constinit std::atomic<unsigned long> count{0};
    return path + "." + std::to_string(static_cast<long>(::getpid())) + "." +
           std::to_string(count.fetch_add(1) + 1) + ".tmp";
}

bool ReplaceFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace korvat::tool
