#include "tool/interrupt.h"

#include <chrono>
#include <csignal>

#include "acquire/session.h"
#include "tool/console.h"

namespace korvat::tool {

namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// How often the watcher looks at the flag: a handler may do nothing that
// could wake a thread portably.
constexpr auto kWatchPeriod = std::chrono::milliseconds(20);

extern "C" void OnSignal(int sig) {
    if (g_signal.load() == 0) g_signal.store(sig);
    g_interrupted.store(true);
}
}  // namespace

const std::atomic<bool>& InterruptFlag() {
    static const bool installed = [] {
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        OnHangUp(OnSignal);  // a closed terminal: keep the file whole too
        return true;
    }();
    (void)installed;
    return g_interrupted;
}

int InterruptSignal() {
    return g_signal.load();
}

int InterruptExitCode() {
    const int sig = g_signal.load();
    return 128 + (sig != 0 ? sig : SIGINT);
}

InterruptWatch::InterruptWatch(acquire::Session& session) : session_(session) {
    InterruptFlag();
    thread_ = std::thread([this] { Run(); });
}

InterruptWatch::~InterruptWatch() {
    {
        std::lock_guard<std::mutex> g(lock_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void InterruptWatch::Run() {
    std::unique_lock<std::mutex> g(lock_);
    while (!done_) {
        if (g_interrupted.load()) {
            // Once: each interrupt of the session ends one wait, and the
            // recording loop notices the flag itself.
            session_.Interrupt();
            break;
        }
        wake_.wait_for(g, kWatchPeriod);
    }
}

}  // namespace korvat::tool
