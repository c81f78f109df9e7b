// A build of the tool whose recording writer falls far behind: the first
// rows wait until the session has had to drop a round's worth of blocks in
// a row (one of every channel), or korvat record's spool a round, at most a
// minute.
#include <chrono>
#include <thread>

#include "acquire/session.h"
#include "tool/writer_gate.h"

namespace {

class HeldWriter : public korvat::tool::WriterGate {
  public:
    void BeforeFirstRows(const korvat::acquire::Session& session) override {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (session.Overflow() < korvat::acquire::kChannels &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void BeforeFirstStreamRows(const std::function<std::uint64_t()>& dropped) override {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (dropped() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

HeldWriter g_held;
// Before main: every command of this build meets the gate.
const bool g_installed = (korvat::tool::InstallWriterGate(&g_held), true);

}  // namespace
