// When to try again after a refusal: waits that double from a first one up
// to a ceiling, and start over after a success. The clock is the caller's,
// so that the schedule is tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvat::publish {

class Backoff {
  public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    explicit Backoff(Duration first = Duration(100), Duration ceiling = Duration(5000))
        : first_(first), ceiling_(ceiling) {}

    /// A refusal at `now`. One already waited for: the wait doubles (up to
    /// the ceiling). One that comes while still waiting (an answer to what
    /// was sent before) changes nothing.
    void Refused(Clock::time_point now);
    /// Something was taken: the next refusal waits the first wait again.
    void Taken() {
        wait_ = Duration(0);
        refusals_ = 0;
    }
    /// True while nothing more should be sent.
    bool Waiting(Clock::time_point now) const { return wait_.count() > 0 && now < until_; }
    /// True after a refusal and before the next success: one message at a
    /// time, as a probe.
    bool Refusing() const { return wait_.count() > 0; }
    Clock::time_point Until() const { return until_; }
    Duration Wait() const { return wait_; }
    /// Refusals since the last success that made the wait longer.
    std::uint64_t Refusals() const { return refusals_; }

  private:
    Duration first_, ceiling_;
    Duration wait_{0};
    Clock::time_point until_{};
    std::uint64_t refusals_ = 0;
};

}  // namespace korvat::publish
