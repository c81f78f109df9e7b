// CPU time of one thread, readable from another thread while it runs.
#pragma once

#include <cstdint>

namespace korvat::bench {

// Names the CPU clock of the thread that created it.
class ThreadCpuClock {
  public:
    static ThreadCpuClock OfCallingThread();
    ThreadCpuClock() = default;
    bool Valid() const { return valid_; }
    // CPU seconds the thread has used so far.
    double Seconds() const;

  private:
    std::intptr_t id_ = 0;
    bool valid_ = false;
};

// CPU seconds (user + system) of the whole process so far.
double ProcessCpuSeconds();

}  // namespace korvat::bench
