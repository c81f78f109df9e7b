// What a long run must not accumulate: resident memory, open descriptors and
// threads of the current process.
#pragma once

#include <cstdint>

namespace korvat::endurance {

struct ProcessStats {
    std::int64_t rssKiB = -1;  // resident set size, -1 if unknown
    std::int64_t descriptors = -1;
    std::int64_t threads = -1;
};

ProcessStats Sample();

}  // namespace korvat::endurance
