// Stalls and reconnecting: a board that stopped sending is noticed, and
// connected, configured and started again.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "acquire/session.h"

namespace korvat::acquire {

namespace {
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
}  // namespace

double Session::StallSeconds() const {
    return options_.stallSeconds > 0 ? options_.stallSeconds : DefaultStallSeconds(SampleRate());
}

double Session::SecondsSinceData() const {
    Clock::time_point from{};
    {
        std::lock_guard<std::mutex> g(statsLock_);
        from = start_;
    }
    const Clock::time_point last{Clock::duration(lastData_.load())};
    return Seconds(Clock::now() - std::max(from, last));
}

bool Session::Stalled(double seconds) {
    bool sampling = false;
    {
        std::lock_guard<std::mutex> g(statsLock_);
        sampling = sampling_;
    }
    const bool stalled = sampling && SecondsSinceData() > (seconds > 0 ? seconds : StallSeconds());
    if (stalled && !stallCounted_) {
        std::lock_guard<std::mutex> g(statsLock_);
        ++stats_.stalls;
    }
    stallCounted_ = stalled;
    return stalled;
}

void Session::AwaitBoardAgain(std::chrono::steady_clock::time_point end, double seconds) {
    auto pause = std::chrono::milliseconds(250);
    constexpr auto kLongestPause = std::chrono::milliseconds(4000);
    auto giveUp = [&](ErrorKind kind, const std::string& why) {
        Stop();
        throw Error(kind, why);
    };
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", seconds);
            giveUp(ErrorKind::kTimeout, "no connect answer from " + BoardText() + " within " +
                                            secs + " s of reconnecting");
        }
        const int waitMs = static_cast<int>(
            std::min<long long>(left.count(), std::max(options_.connectTimeoutMs, 250)));
        int answer = 0;
        try {
            answer = AwaitConnect(waitMs);
            if (answer > 0) {
                // Heard again. A board that came back by itself streams on
                // with its old count and missed the stop above: stop it now,
                // and take an answer sent after that stop as the sign that
                // its old frames are all in, ahead of the new start's.
                {
                    std::lock_guard<std::mutex> command(commandLock_);
                    core_.Stop();
                }
                answer = AwaitConnect(waitMs);
            }
        } catch (const Error& e) {
            giveUp(e.Kind(), e.what());
        }
        if (answer > 0) return;
        // No answer or a refusal: wait a little longer each time.
        std::unique_lock<std::mutex> g(replyLock_);
        const auto until = std::min(end, Clock::now() + pause);
        if (replyReady_.wait_until(g, until, [this] { return InterruptPending(); })) {
            interrupted_.store(false);
            g.unlock();
            giveUp(ErrorKind::kInterrupted, "interrupted while reconnecting to " + BoardText());
        }
        pause = std::min(pause * 2, kLongestPause);
    }
}

void Session::Reconnect(double seconds) {
    RequireConnected();
    if (!(seconds > 0) || !std::isfinite(seconds))
        throw Error(ErrorKind::kOutOfBounds,
                    "a reconnect time must be a positive number of seconds");
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    // A board that went silent may still think it is sampling.
    {
        std::lock_guard<std::mutex> command(commandLock_);
        core_.Stop();
    }
    AwaitBoardAgain(end, seconds);
    core_.SetRange(options_.rangeCode);
    core_.SetRate(options_.rateCode);
    {
        std::lock_guard<std::mutex> command(commandLock_);
        std::lock_guard<std::mutex> g(statsLock_);
        if (!sampling_) return;  // stopped meanwhile (the round limit)
        ++stats_.reconnects;
        // Seen by the receive thread before the first frame of the new start.
        resumes_.fetch_add(1);
        lastData_.store(Clock::now().time_since_epoch().count());
        core_.Start();
    }
    stallCounted_ = false;
}

}  // namespace korvat::acquire
