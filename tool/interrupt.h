// Ctrl-C and termination requests. The signal handler only sets a flag;
// the recording loops poll it, and an InterruptWatch passes it on to a
// session so that its waits (the connect answer among them) end at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvat::acquire {
class Session;
}

namespace korvat::tool {

// Installs the handlers (SIGINT, SIGTERM and, where there is one, SIGHUP)
// once; the flag turns true on the first of them.
const std::atomic<bool>& InterruptFlag();
// The signal that set the flag; 0 before one came.
int InterruptSignal();
// 128 + the signal's number: 130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP.
int InterruptExitCode();

// While it lives, a thread calls session.Interrupt() once an interrupt
// has come. Destroy it before the session.
class InterruptWatch {
  public:
    explicit InterruptWatch(acquire::Session& session);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

  private:
    void Run();

    acquire::Session& session_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace korvat::tool
