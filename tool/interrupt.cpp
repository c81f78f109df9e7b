#include "tool/interrupt.h"

#include <csignal>

namespace korvat::tool {

namespace {
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnSignal(int) {
    g_interrupted.store(true);
}
}  // namespace

const std::atomic<bool>& InterruptFlag() {
    static const bool installed = [] {
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        return true;
    }();
    (void)installed;
    return g_interrupted;
}

}  // namespace korvat::tool
