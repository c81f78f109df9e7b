// Ctrl-C (and termination requests) as a flag the recording loops poll.
#pragma once

#include <atomic>

namespace korvat::tool {

// Installs the handlers once; the flag turns true on the first interrupt.
const std::atomic<bool>& InterruptFlag();

}  // namespace korvat::tool
