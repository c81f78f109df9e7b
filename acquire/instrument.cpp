#include "acquire/instrument.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace korvat::acquire {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Instrument::Instrument(const std::vector<BoardAddress>& boards, const Options& common) {
    if (boards.empty() || boards.size() > kMaxBoards)
        throw Error(ErrorKind::kOutOfBounds, "an instrument takes 1 to " +
                                                 std::to_string(kMaxBoards) + " boards, not " +
                                                 std::to_string(boards.size()));
    for (std::size_t i = 0; i < boards.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const std::string at = boards[i].ip + ":" + std::to_string(boards[i].port);
            if (boards[i].ip == boards[j].ip && boards[i].port == boards[j].port)
                throw Error(ErrorKind::kOutOfBounds, "board " + at + " is given twice (boards " +
                                                         std::to_string(j + 1) + " and " +
                                                         std::to_string(i + 1) + ")");
            if (boards[i].localPort != 0 && boards[i].localPort == boards[j].localPort)
                throw Error(ErrorKind::kOutOfBounds,
                            "local port " + std::to_string(boards[i].localPort) +
                                " is given to boards " + std::to_string(j + 1) + " and " +
                                std::to_string(i + 1) + ": each board needs its own");
        }
    // One clock for every session: their receive times compare directly.
    Options o = common;
    if (o.anchorNs == 0) {
        o.anchorSteady = Clock::now();
        o.anchorNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    }
    for (const BoardAddress& b : boards) {
        o.boardIp = b.ip;
        o.boardPort = b.port;
        o.localPort = b.localPort;
        addresses_.push_back(b.ip + ":" + std::to_string(b.port));
        sessions_.push_back(std::make_unique<Session>(o));
        clocks_.push_back(std::make_unique<ClockTrack>(TableRate(o.rateCode)));
    }
    firsts_.assign(boards.size(), 0);
    settled_.assign(boards.size(), 0);
}

Instrument::~Instrument() {
    Disconnect();
}

void Instrument::Connect() {
    std::vector<std::exception_ptr> failed(Size());
    std::vector<std::thread> threads;
    threads.reserve(Size());
    for (std::size_t k = 0; k < Size(); ++k)
        threads.emplace_back([this, k, &failed] {
            try {
                sessions_[k]->Connect();
            } catch (...) {
                failed[k] = std::current_exception();
            }
        });
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < Size(); ++k) {
        if (!failed[k]) continue;
        const std::string who = "board " + std::to_string(k + 1) + " (" + addresses_[k] + "): ";
        try {
            std::rethrow_exception(failed[k]);
        } catch (const Error& e) {
            throw Error(e.Kind(), who + e.what(), e.SysError());
        } catch (const std::exception& e) {
            throw Error(ErrorKind::kOther, who + e.what());
        }
    }
}

void Instrument::Interrupt() {
    for (auto& s : sessions_) s->Interrupt();
}

void Instrument::Disconnect() {
    for (auto& s : sessions_) s->Disconnect();
}

void Instrument::ComputeSkew() {
    std::int64_t lo = 0, hi = 0;
    bool any = false;
    for (std::int64_t t : firsts_) {
        if (t == 0) continue;
        lo = any ? std::min(lo, t) : t;
        hi = any ? std::max(hi, t) : t;
        any = true;
    }
    skew_.store(hi - lo);
}

void Instrument::FirstCame(std::size_t k, std::int64_t ns) {
    std::unique_lock<std::mutex> g(firstLock_);
    if (settled_[k]) return;
    settled_[k] = 1;
    firsts_[k] = ns;
    ++settledCount_;
    ComputeSkew();
    firstReady_.notify_all();
    firstReady_.wait_until(g, firstDeadline_, [this] { return settledCount_ == Size(); });
}

void Instrument::NoFirst(std::size_t k) {
    std::lock_guard<std::mutex> g(firstLock_);
    if (settled_[k]) return;
    settled_[k] = 1;
    ++settledCount_;
    firstReady_.notify_all();
}

std::vector<BoardResult> Instrument::Record(const Limits& limits, const std::vector<Hooks>& hooks,
                                            double firstWaitSeconds,
                                            const std::function<void(std::size_t)>& ended) {
    if (hooks.size() != Size())
        throw Error(ErrorKind::kOther, "Instrument::Record needs one Hooks per board");
    const std::uint64_t rounds = RoundsFor(limits, sessions_[0]->SampleRate());
    {
        std::lock_guard<std::mutex> g(firstLock_);
        firsts_.assign(Size(), 0);
        settled_.assign(Size(), 0);
        settledCount_ = 0;
        firstDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(firstWaitSeconds));
    }
    skew_.store(0);
    for (std::size_t k = 0; k < Size(); ++k)
        clocks_[k] = std::make_unique<ClockTrack>(sessions_[k]->SampleRate());
    // Each board's sink as the caller gave it, behind its clock model.
    std::vector<Hooks> mine(hooks);
    for (std::size_t k = 0; k < Size(); ++k)
        mine[k].sink = [this, k, user = hooks[k].sink, first = true](const Block* b,
                                                                     std::size_t n) mutable {
            if (n == 0) return;
            if (first) {
                first = false;
                FirstCame(k, b[0].receiveTimeNs);
            }
            clocks_[k]->Offer(b, n);
            if (user) user(b, n);
        };

    origin_.store(sessions_[0]->NowNs());
    std::size_t started = 0;
    try {
        for (; started < Size(); ++started) sessions_[started]->Start(rounds);
    } catch (...) {
        for (std::size_t k = 0; k < started; ++k) sessions_[k]->Stop();
        throw;
    }
    std::vector<BoardResult> results(Size());
    std::vector<std::exception_ptr> failed(Size());
    std::vector<std::thread> threads;
    threads.reserve(Size());
    for (std::size_t k = 0; k < Size(); ++k)
        threads.emplace_back([this, k, &mine, &results, &failed, &ended] {
            try {
                results[k].end = RecordStarted(*sessions_[k], mine[k]);
                if (ended) {
                    clocks_[k]->Refit();
                    ended(k);
                }
            } catch (...) {
                // A sink that cannot go on (a file that cannot be written)
                // ends the whole run, not only its board's.
                failed[k] = std::current_exception();
                sessions_[k]->Stop();
                Interrupt();
            }
            // The others wait for this board's first blocks no longer.
            NoFirst(k);
        });
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
    for (std::size_t k = 0; k < Size(); ++k) {
        clocks_[k]->Refit();
        results[k].stats = sessions_[k]->GetStats();
        results[k].clock = clocks_[k]->Model().Estimate();
        results[k].firstNs = firsts_[k];
    }
    return results;
}

}  // namespace korvat::acquire
