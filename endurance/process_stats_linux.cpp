// Linux: /proc/self/status for memory and threads, /proc/self/fd for descriptors.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "endurance/process_stats.h"

namespace korvat::endurance {

ProcessStats Sample() {
    ProcessStats s;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        const long long value = std::strtoll(line.c_str() + colon + 1, nullptr, 10);
        if (name == "VmRSS") s.rssKiB = value;  // in kB
        if (name == "Threads") s.threads = value;
    }
    std::error_code ec;
    std::int64_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    // The directory listing holds one descriptor of its own while it runs.
    if (!ec) s.descriptors = n - 1;
    return s;
}

}  // namespace korvat::endurance
