// One recorder of the scale bench: reads one board's stream as `korvat
// record` does (its own connection and consumer, rounds put in order by
// RoundOrder), writes each round's volts to a file as it comes, and measures the
// time from the round's receipt on the acquiring host (its receive time:
// the earliest of its blocks) to the return of that write. Its threads are
// named "rNN".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace korvat::bench {

// The measured stretch, in UTC ns (the sessions' clock); 0 until set.
struct Window {
    std::atomic<std::int64_t> fromNs{0}, toNs{0};
};

struct RecorderResult {
    std::string error;
    std::uint64_t rounds = 0;         // rounds written
    std::uint64_t expected = 0;       // rounds from the first to the run's end (0: no end came)
    std::uint64_t lostRounds = 0;     // handed out as lost: they never came
    std::uint64_t partialRounds = 0;  // written with some channel lost on the acquiring host
    std::uint64_t repeated = 0;       // rounds that came again, dropped
    std::uint64_t windowMessages = 0, windowBytes = 0;  // written within the window (volts)
    std::vector<double> latencyMs;                      // rounds received within the window
};

class StreamRecorder {
  public:
    StreamRecorder(int index, std::string url, std::string subject, std::filesystem::path file,
                   const Window* window, const std::atomic<bool>* cancel);
    ~StreamRecorder();
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;

    // Its consumer is made (the stream exists): waits up to seconds.
    bool WaitSubscribed(double seconds);
    // Waits for the run's end message (or the cancel flag, or a long
    // silence) and the last write.
    RecorderResult Join();

  private:
    void Run();

    int index_;
    std::string url_, subject_;
    std::filesystem::path file_;
    const Window* window_;
    const std::atomic<bool>* cancel_;
    std::promise<void> subscribedPromise_;
    std::future<void> subscribed_;
    RecorderResult result_;
    std::thread thread_;
};

}  // namespace korvat::bench
