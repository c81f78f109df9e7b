// Linux: /proc/self/status for memory and threads, /proc/self/fd for descriptors.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "endurance/process_stats.h"

namespace korvat::endurance {

namespace {
std::int64_t StatusField(const std::string& text, const char* name) {
    const auto at = text.find(std::string("\n") + name + ":");
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + std::strlen(name) + 2, nullptr, 10);
}
}  // namespace

ProcessStats Sample() {
    ProcessStats s;
    std::ifstream in("/proc/self/status");
    const std::string text = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    s.rssKiB = StatusField(text, "VmRSS");
    s.threads = StatusField(text, "Threads");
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
