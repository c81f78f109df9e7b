// What the samples API costs, bounded for all clients together: the same
// query within kReuse gets the answer already made, and new answers are
// made at most kPerSecond a second on average (kPerSecond at once); beyond
// that a client is told to come back (429). Each answer reads up to every
// held sample of its channels (at the top rate a spectrum takes about 10 ms
// of a core), so without a bound a few clients asking fast could take the
// view's thread and the machine's time from the recording beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "view/samples_api.h"

namespace korvat::view {

class AnswerLimit {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kReuse = std::chrono::milliseconds(250);
    static constexpr double kPerSecond = 8;
    static constexpr std::size_t kKept = 16;  // answers kept for reuse

    // The answer to query (the path and its parameters as asked) at now: one
    // made within kReuse, a new one from make, or 429 when the budget is
    // spent.
    ApiAnswer Get(const std::string& query, Clock::time_point now,
                  const std::function<ApiAnswer()>& make);

  private:
    struct Kept {
        std::string query;
        Clock::time_point made;
        ApiAnswer answer;
    };
    std::mutex lock_;
    std::vector<Kept> kept_;
    double tokens_ = kPerSecond;
    Clock::time_point refilled_{};
};

// The text a query is kept under: its path and parameters as given.
std::string QueryKey(const Target& target);

}  // namespace korvat::view
