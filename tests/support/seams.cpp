#include "support/seams.h"

#include <atomic>

#include "driver/seams.h"
#include "protocol/startup_seam.h"

namespace korvat::test {

namespace {
struct DriverSeams : detail::Seams {
    std::atomic<bool> failThread{false};
    std::atomic<bool> hold{false};
    bool FailThreadCreation() const override { return failThread.load(); }
    bool HoldReceiveThreads() const override { return hold.load(); }
};
struct Startup : net::StartupSeam {
    std::atomic<int> code{0};
    int StartupFailure() const override { return code.load(); }
};

// Installed once, for the rest of the process; unset, they change nothing.
DriverSeams& Driver() {
    static DriverSeams* seams = [] {
        static DriverSeams s;
        detail::InstallSeams(&s);
        return &s;
    }();
    return *seams;
}
Startup& Sockets() {
    static Startup* seam = [] {
        static Startup s;
        net::InstallStartupSeam(&s);
        return &s;
    }();
    return *seam;
}
}  // namespace

ThreadCreationFails::ThreadCreationFails() {
    Driver().failThread.store(true);
}
ThreadCreationFails::~ThreadCreationFails() {
    Driver().failThread.store(false);
}

ReceiveThreadsHeld::ReceiveThreadsHeld() {
    Driver().hold.store(true);
}
ReceiveThreadsHeld::~ReceiveThreadsHeld() {
    Driver().hold.store(false);
}

StartupFails::StartupFails(int code) {
    Sockets().code.store(code);
}
StartupFails::~StartupFails() {
    Sockets().code.store(0);
}

}  // namespace korvat::test
