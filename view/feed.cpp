#include "view/feed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "view/thread_name.h"

namespace korvat::view {

namespace {
using Clock = std::chrono::steady_clock;
// Offer does not signal the thread, so this bounds how long a block waits before Run looks for it.
constexpr auto kPoll = std::chrono::milliseconds(10);
}  // namespace

Feed::Feed(double sampleRate, Scale scale, unsigned channels, std::size_t ringBlocks,
           double stallSeconds)
    : ring_(std::max<std::size_t>(ringBlocks, 1)),
      nextRound_(channels, 0),
      // As the recording loop judges a stall: four blocks' time, at least 3 s.
      stallSeconds_(stallSeconds > 0 ? stallSeconds
                                     : std::max(3.0, 4.0 * acquire::kSamplesPerBlock / sampleRate)),
      reducer_(sampleRate, scale, channels),
      history_(channels, History::BlocksFor(sampleRate)),
      thread_([this] { Run(); }) {}

Feed::~Feed() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Feed::Offer(const acquire::Block* blocks, std::size_t n) {
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    std::uint64_t lost = 0, dropped = 0;
    const bool watching = watched_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
        const acquire::Block& b = blocks[i];
        if (b.channel < 1 || b.channel > nextRound_.size()) continue;
        std::uint64_t& next = nextRound_[b.channel - 1];
        if (b.round + 1 > next) {
            // The first block of a channel counts the rounds before it too.
            lost += b.round - next;
            next = b.round + 1;
        }
        if (tail - head >= ring_.size()) {
            // Unwatched, the ring only keeps the newest for later: no loss.
            if (watching) ++dropped;
            continue;
        }
        Item& it = ring_[tail % ring_.size()];
        it.channel = b.channel;
        it.round = b.round;
        std::memcpy(it.volts, b.volts, sizeof it.volts);
        ++tail;
    }
    tail_.store(tail, std::memory_order_release);
    received_.fetch_add(n, std::memory_order_relaxed);
    if (lost) lost_.fetch_add(lost, std::memory_order_relaxed);
    if (dropped) dropped_.fetch_add(dropped, std::memory_order_relaxed);
    if (n) lastOffer_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Feed::Ended() {
    // Zero switches the stall check in Run off until the next Offer stores a time.
    lastOffer_.store(0, std::memory_order_relaxed);
}

void Feed::Run() {
    NameThisThread("korvat-reduce");
    bool silent = false;
    std::unique_lock<std::mutex> g(lock_);
    while (!stopping_) {
        wake_.wait_for(g, kPoll);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        std::size_t head = head_.load(std::memory_order_relaxed);
        // Nobody watching: the newest blocks wait in the ring, unreduced,
        // for whoever comes next; the older ones make room.
        if (!watched_.load(std::memory_order_relaxed) && tail - head > ring_.size() / 2)
            head = tail - ring_.size() / 2;
        const bool any = head != tail && watched_.load(std::memory_order_relaxed);
        for (; any && head != tail; ++head) {
            const Item& it = ring_[head % ring_.size()];
            reducer_.Add(it.channel, it.round, it.volts);
            history_.Add(it.channel, it.round, it.volts);
            for (const auto& c : captures_) {
                if (c->Key().channel == it.channel) c->Block(it.round, it.volts);
                c->Complete(reducer_, history_);
            }
        }
        head_.store(head, std::memory_order_release);
        if (any) moved_.notify_all();
        // A silence while sampling is one stall, however long it lasts.
        const auto last = lastOffer_.load(std::memory_order_relaxed);
        if (last != 0) {
            const double quiet = std::chrono::duration<double>(
                                     Clock::now() - Clock::time_point(Clock::duration(last)))
                                     .count();
            if (quiet > stallSeconds_ && !silent) {
                silent = true;
                stalls_.fetch_add(1, std::memory_order_relaxed);
            } else if (quiet <= stallSeconds_) {
                silent = false;
            }
        }
    }
}

double Feed::Reduce(const std::vector<unsigned>& channels, double windowSeconds, unsigned width,
                    std::vector<Column>* out, std::uint64_t* end) const {
    out->resize(channels.size() * width);
    std::lock_guard<std::mutex> g(lock_);
    const double edge =
        reducer_.Reduce(channels.data(), channels.size(), windowSeconds, width, out->data());
    // Read under the same lock as the columns, so the two agree.
    if (end) *end = reducer_.End();
    return edge;
}

void Feed::Samples(unsigned channel, double windowSeconds, SampleWindow* out) const {
    const auto want = static_cast<std::uint64_t>(std::llround(windowSeconds * SampleRate()));
    std::lock_guard<std::mutex> g(lock_);
    history_.Latest(channel, want, reducer_.End(), out);
}

Measures Feed::Measure(unsigned channel, double windowSeconds) const {
    const auto want = static_cast<std::uint64_t>(std::llround(windowSeconds * SampleRate()));
    std::lock_guard<std::mutex> g(lock_);
    return history_.Measure(channel, want, reducer_.End(), SampleRate());
}

std::uint64_t Feed::End() const {
    std::lock_guard<std::mutex> g(lock_);
    return reducer_.End();
}

void Feed::SetWatched(bool watched) {
    watched_.store(watched, std::memory_order_relaxed);
}

bool Feed::WaitEnd(std::uint64_t end, int timeoutMs) const {
    std::unique_lock<std::mutex> g(lock_);
    return moved_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                           [&] { return reducer_.End() >= end; });
}

std::shared_ptr<const Capture> Feed::AddCapture(const CaptureKey& key) {
    auto c = std::make_shared<Capture>(key, SampleRate(), history_.HeldSamples());
    std::lock_guard<std::mutex> g(lock_);
    captures_.push_back(c);
    return c;
}

void Feed::RemoveCapture(const std::shared_ptr<const Capture>& capture) {
    std::lock_guard<std::mutex> g(lock_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
}

bool Feed::Latest(const Capture& capture, std::uint64_t seq, Captured* out) const {
    std::lock_guard<std::mutex> g(lock_);
    const Captured& c = capture.Latest();
    if (c.seq <= seq) return false;
    *out = c;
    return true;
}

void Feed::Arming(const Capture& capture, std::uint64_t* readyFrom, bool* armed) const {
    std::lock_guard<std::mutex> g(lock_);
    *readyFrom = capture.ReadyFrom();
    *armed = capture.Armed();
}

Counts Feed::GetCounts() const {
    Counts c;
    c.framesReceived = received_.load(std::memory_order_relaxed);
    c.framesLost = lost_.load(std::memory_order_relaxed);
    c.stalls = stalls_.load(std::memory_order_relaxed);
    c.viewDropped = dropped_.load(std::memory_order_relaxed);
    return c;
}

}  // namespace korvat::view
