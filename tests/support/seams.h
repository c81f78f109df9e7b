// The driver's and the socket layer's seams as tests use them: each scope
// changes one step for its lifetime.
#pragma once

namespace korvat::test {

// UdpServerInit cannot create the receive thread.
class ThreadCreationFails {
  public:
    ThreadCreationFails();
    ~ThreadCreationFails();
    ThreadCreationFails(const ThreadCreationFails&) = delete;
    ThreadCreationFails& operator=(const ThreadCreationFails&) = delete;
};

// UdpServerInit leaves the receive thread at its start gate until
// Impl::ResumeReceiveThread.
class ReceiveThreadsHeld {
  public:
    ReceiveThreadsHeld();
    ~ReceiveThreadsHeld();
    ReceiveThreadsHeld(const ReceiveThreadsHeld&) = delete;
    ReceiveThreadsHeld& operator=(const ReceiveThreadsHeld&) = delete;
};

// The sockets library's start-up fails with code.
class StartupFails {
  public:
    explicit StartupFails(int code);
    ~StartupFails();
    StartupFails(const StartupFails&) = delete;
    StartupFails& operator=(const StartupFails&) = delete;
};

}  // namespace korvat::test
