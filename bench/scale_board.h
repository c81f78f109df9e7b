// One board of the scale bench on the publishing side, as `korvat acquire
// --publish` runs it: its own session (and driver object) on its own
// thread, rounds assembled and handed to its own publisher. Its threads are
// named "bNN recv" (the driver's receive thread), "bNN pub" (the
// publisher's thread and the NATS client's) and "bNN sess" (the session's
// consumer: assembling and encoding), so that their CPU time can be told
// apart (task_cpu.h).
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "acquire/session.h"
#include "publish/publisher.h"

namespace korvat::bench {

struct BoardSettings {
    std::string url;            // nats://127.0.0.1:PORT
    std::uint64_t rounds = 0;   // rounds to record, then the run ends
    double bufferSeconds = 10;  // the publisher's buffer (--publish-buffer)
    std::int64_t streamMaxBytes = -1;
};

struct BoardResult {
    std::string error;  // "": the run went through
    acquire::Stats session;
    publish::PublishStats publish;
    std::uint64_t roundsOut = 0;  // rounds the assembler handed to the publisher
};

class PublishingBoard {
  public:
    // Connects to the simulated board at boardPort on its thread; Ready()
    // tells when it is set to go.
    PublishingBoard(int index, std::uint16_t boardPort, BoardSettings settings,
                    std::shared_future<void> go);
    ~PublishingBoard();
    PublishingBoard(const PublishingBoard&) = delete;
    PublishingBoard& operator=(const PublishingBoard&) = delete;

    // Connected, publisher made: waits up to seconds; false on an error.
    bool WaitReady(double seconds);
    // The publisher's counts now (zeros before it exists).
    publish::PublishStats Live() const;
    // Waits for the run to end.
    BoardResult Join();
    static std::string Subject(int index);

  private:
    void Run();
    std::string Tag(const char* part) const;

    int index_;
    std::uint16_t boardPort_;
    BoardSettings settings_;
    std::shared_future<void> go_;
    std::promise<void> readyPromise_;
    std::future<void> ready_;
    mutable std::mutex liveLock_;
    publish::Publisher* publisher_ = nullptr;  // under liveLock_
    BoardResult result_;
    std::thread thread_;
};

}  // namespace korvat::bench
