#include "acquire/session.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "module/slot.h"
#include "protocol/board.h"
#include "protocol/socket.h"

namespace korvat::acquire {

namespace {
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The connect frame is sent again this often until the board answers: a
// single datagram may be lost.
constexpr auto kConnectRetry = std::chrono::milliseconds(250);
// A stop is over once no frame has come for kQuiet after it, or after
// kQuietBound whatever comes: frames the board sent before it took the stop
// are on their way for about a network round trip, or as long as the
// receive thread takes to work off its backlog.
constexpr auto kQuiet = std::chrono::milliseconds(20);
constexpr auto kQuietBound = std::chrono::milliseconds(500);

void CheckRange(unsigned code) {
    if (code > 2)
        throw Error(ErrorKind::kOutOfBounds,
                    "range code " + std::to_string(code) + " is out of 0-2");
}

// Rejects bad values before a caller stores them, so a throw leaves the old settings in place.
void CheckRate(unsigned code, double sampleRateHz) {
    if (code > 3)
        throw Error(ErrorKind::kOutOfBounds,
                    "rate code " + std::to_string(code) + " is out of 0-3");
    // The negated comparison also catches NaN, for which every ordering test is false; infinity
    // passes it and is caught by isfinite.
    if (!(sampleRateHz >= 0) || !std::isfinite(sampleRateHz))
        throw Error(
            ErrorKind::kOutOfBounds,
            "a sample rate must be a positive number of samples per second (0: the table's)");
}

double RateOf(unsigned code, double sampleRateHz) {
    return sampleRateHz > 0 ? sampleRateHz : TableRate(code);
}
}  // namespace

// Gives 0 instead of reading the table with a code outside it.
double TableRate(unsigned rateCode) {
    return rateCode < board::kRateCodes ? board::NominalSampleRate(rateCode) : 0.0;
}

// A rate that is zero, negative or not finite falls back to the table's rate for code 0. With 500
// samples per block, 1000 samples per second gives 30 * 86400 * 1000 / 500 = 5184000 rounds. The
// lower clamp keeps the bound at one round or more.
std::uint64_t MaxRounds(double sampleRate) {
    const double rate = sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : TableRate(0);
    const double rounds = kMaxRecordingDays * 86400.0 * rate / kSamplesPerBlock;
    // 2^53: still exact as a double, far beyond any rate a board has.
    return static_cast<std::uint64_t>(std::clamp(rounds, 1.0, 9007199254740992.0));
}

std::size_t SpoolBlocks(double seconds, double sampleRate) {
    double rounds = std::ceil(seconds * sampleRate / kSamplesPerBlock - 1e-9);
    // Compared as doubles: the cast is then always defined.
    if (!(rounds > 2)) rounds = 2;
    if (rounds > 1e10) rounds = 1e10;
    return static_cast<std::size_t>(rounds) * kChannels;
}

// Slow rates need more than the fixed 3 s, because a block takes long to fill: at 100 samples per
// second four rounds last 4 * 500 / 100 = 20 s. At 10000 they last 0.2 s, so 3 s applies.
double DefaultStallSeconds(double sampleRate) {
    return std::max(3.0, sampleRate > 0 ? 4.0 * kSamplesPerBlock / sampleRate : 3.0);
}

Session::Session(Options options)
    : options_(std::move(options)),
      ring_(std::max<std::size_t>(options_.ringBlocks, 1)),
      placer_(options_.placement) {
    board_ = options_.boardIp + ":" + std::to_string(options_.boardPort);
    epochs_.reserve(kEpochsKept);
    // Anchored once: the session's clock never steps back with the system's.
    anchorSteady_ = Clock::now();
    anchorNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    if (options_.anchorNs != 0) {
        anchorSteady_ = options_.anchorSteady;
        anchorNs_ = options_.anchorNs;
    }
    core_.SetTaps(driver::FrameTap::Bind<&Session::Take>(this),
                  driver::ReplyTap::Bind<&Session::OnReply>(this));
}

// Disconnecting in the body closes the endpoint while the ring, mutexes and counters used by the
// callbacks still exist. The driver object is declared before them and so is destroyed after them.
Session::~Session() {
    Disconnect();
}

void Session::Connect() {
    CheckRange(options_.rangeCode);
    CheckRate(options_.rateCode, options_.sampleRateHz);
    sampleRate_.store(RateOf(options_.rateCode, options_.sampleRateHz));
    if (!open_) {
        const std::string& ip = options_.boardIp;
        if (!net::ParseIpv4(ip.c_str(), nullptr))
            throw Error(ErrorKind::kAddress, "'" + ip + "' is not a dotted-decimal IPv4 address");
        driver::OpenFailure e;
        if (!core_.Open(options_.localPort, options_.boardPort, ip, &e))
            throw Error(e.portInUse ? ErrorKind::kPortInUse : ErrorKind::kOther,
                        "cannot open local UDP port " + std::to_string(options_.localPort) +
                            " towards " + BoardText() + ": " + e.reason,
                        e.sysError);
        open_ = true;
    }
    int answer = 0;
    try {
        answer = AwaitConnect(options_.connectTimeoutMs);
    } catch (const Error&) {
        Disconnect();
        throw;
    }
    if (answer == 0) {
        Disconnect();
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f", options_.connectTimeoutMs / 1000.0);
        throw Error(ErrorKind::kTimeout,
                    "no connect answer from " + BoardText() + " within " + secs + " s");
    }
    if (answer < 0) {
        Disconnect();
        throw Error(ErrorKind::kRefused,
                    "board " + BoardText() + " refused the connection (connect reply 0)");
    }
    connected_ = true;
}

int Session::AwaitConnect(int timeoutMs) {
    std::unique_lock<std::mutex> g(replyLock_);
    const unsigned before = connectReplies_;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (connectReplies_ == before) {
        g.unlock();
        core_.Connect();
        g.lock();
        const auto until = std::min(end, Clock::now() + kConnectRetry);
        replyReady_.wait_until(g, until,
                               [&] { return connectReplies_ != before || InterruptPending(); });
        if (connectReplies_ == before && interrupted_.exchange(false))
            throw Error(ErrorKind::kInterrupted,
                        "interrupted while waiting for the connect answer from " + BoardText());
        if (connectReplies_ == before && Clock::now() >= end) return 0;
    }
    return connectValue_ != 0 ? 1 : -1;
}

void Session::SetRange(unsigned code) {
    CheckRange(code);
    options_.rangeCode = code;
    if (connected_) core_.SetRange(code);
}

void Session::SetRate(unsigned code, double sampleRateHz) {
    CheckRate(code, sampleRateHz);
    options_.rateCode = code;
    options_.sampleRateHz = sampleRateHz;
    sampleRate_.store(RateOf(code, sampleRateHz));
    if (connected_) core_.SetRate(code);
}

void Session::RequireConnected() const {
    if (!connected_) throw Error(ErrorKind::kOther, "not connected to a board");
}

void Session::Start(std::uint64_t rounds) {
    RequireConnected();
    if (rounds > MaxRounds(SampleRate()))
        throw Error(ErrorKind::kOutOfBounds,
                    std::to_string(rounds) + " rounds exceed the bound of " +
                        std::to_string(MaxRounds(SampleRate())) + " (" +
                        std::to_string(static_cast<int>(kMaxRecordingDays)) + " days at the rate)");
    if (quietNeeded_) Stop();
    core_.SetRange(options_.rangeCode);
    core_.SetRate(options_.rateCode);
    std::lock_guard<std::mutex> command(commandLock_);
    {
        std::unique_lock<std::mutex> ring(ringLock_);
        // A Next copying out of the ring finishes first.
        ringReady_.wait(ring, [this] { return !copying_; });
        std::lock_guard<std::mutex> stats(statsLock_);
        head_ = tail_ = wokenTail_ = 0;
        lastStoredRound_ = 0;
        ended_ = false;
        limitReached_ = false;
        epochs_.clear();
        stallCounted_ = false;
        lastData_.store(0);
        accepting_ = true;
        roundLimit_.store(rounds);
        stats_ = Stats{};
        sums_.fill(0.0);
        lastRound_.fill(0);
        start_ = Clock::now();
        startTicks_.store(start_.time_since_epoch().count());
        ++generation_;
        startWall_ = std::chrono::system_clock::now();
        sampling_ = true;
    }
    core_.Start();
    quietNeeded_ = true;
}

void Session::Stop() {
    if (!open_) return;
    {
        std::lock_guard<std::mutex> command(commandLock_);
        core_.Stop();
    }
    {
        std::lock_guard<std::mutex> g(statsLock_);
        if (sampling_) stop_ = Clock::now();
        sampling_ = false;
    }
    {
        std::lock_guard<std::mutex> g(ringLock_);
        ended_ = true;
        accepting_ = false;
    }
    ringReady_.notify_all();
    if (quietNeeded_) WaitQuiet();
}

void Session::WaitQuiet() {
    quietNeeded_ = false;
    const auto from = Clock::now();
    const auto bound = from + kQuietBound;
    // The driver drops data frames unseen once stopped; listening on, the
    // session sees the latecomers (and drops them, not accepting).
    core_.ListenAfterStop(true);
    std::unique_lock<std::mutex> g(replyLock_);
    for (;;) {
        const Clock::time_point last{Clock::duration(lastData_.load())};
        const auto quietAt = std::max(from, last) + kQuiet;
        const auto until = std::min(quietAt, bound);
        if (Clock::now() >= until) break;
        if (replyReady_.wait_until(g, until, [this] { return InterruptPending(); })) {
            interrupted_.store(false);  // taken: stop listening
            break;
        }
    }
    g.unlock();
    core_.ListenAfterStop(false);
}

// Lowers the round limit to the rounds begun so far. If stats_.rounds is 7, the newest block is in
// round 6, and a limit of 7 lets the rest of that round in. Before any block the limit becomes 1,
// since 0 would mean no limit, and a smaller limit already set stays.
void Session::EndAfterCurrentRound() {
    std::uint64_t rounds = 0;
    {
        std::lock_guard<std::mutex> g(statsLock_);
        rounds = std::max<std::uint64_t>(stats_.rounds, 1);
    }
    const std::uint64_t limit = roundLimit_.load();
    // The next block past it ends the session.
    if (limit == 0 || rounds < limit) roundLimit_.store(rounds);
}

void Session::Disconnect() {
    if (!open_) return;
    Stop();
    core_.Close();
    open_ = false;
    connected_ = false;
}

// A block's arrival: the system's receive stamp where there is one. Frames
// come in the order they arrived, so no arrival is before the one before it
// nor after the frame was read: the stamps' move onto the steady clock can
// err by a preemption, and the session's clock never steps back.
Clock::time_point Session::Arrival(const driver::TapFrame& f) {
    Clock::time_point t = f.stamped.time_since_epoch().count() != 0 ? f.stamped : f.received;
    if (t > f.received) t = f.received;
    if (t < lastArrival_) t = lastArrival_;
    lastArrival_ = t;
    return t;
}

// Runs on the driver's receive thread: no allocation, no waiting for the
// consumer.
void Session::Take(const driver::TapFrame& f) {
    lastData_.store(f.received.time_since_epoch().count());
    unsigned gen = 0;
    bool accepting = false;
    {
        std::lock_guard<std::mutex> g(ringLock_);
        gen = generation_;
        accepting = accepting_;
    }
    if (!accepting) {
        // Still on its way when the board was stopped.
        std::lock_guard<std::mutex> g(statsLock_);
        if (generation_ == gen) ++stats_.afterStop;
        return;
    }
    // Start sets these with the generation; should a start come between,
    // the checks below drop the block.
    const std::uint64_t limit = roundLimit_.load();
    const std::int64_t nowNs = NsAt(Arrival(f));
    const Placed placed = PlaceBlock(f, gen, nowNs);
    const bool placedOk = placed.fate == Placed::Fate::kTaken;
    const bool beyond = limit != 0 && placedOk && placed.round >= limit;
    Outcome taken{placedOk && !beyond, false};
    if (taken.take && !StoreBlock(f, placed, nowNs, gen, &taken.overflow)) return;
    if (!CountBlock(f, placed, taken, gen)) return;
    const bool limitReached =
        beyond || (taken.take && limit != 0 && f.channel == kChannels && placed.round + 1 >= limit);
    bool first = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(ringLock_);
        if (generation_ != gen) return;
        if (taken.take && !taken.overflow) wake = Stored(f.channel, placed.round);
        if (limitReached && !ended_) first = wake = ended_ = limitReached_ = true;
        if (wake) wokenTail_ = tail_;
    }
    if (wake) ringReady_.notify_all();
    if (first) StopAtLimit(gen, f.received);
}

bool Session::Stored(unsigned channel, std::uint64_t round) {
    // The consumer is woken once a round is whole: at its last channel, or
    // at the first block of a later round when that one was lost. Blocks
    // still unwoken wait at most for the consumer's own time-out (Next).
    const bool earlierWaiting = tail_ > wokenTail_ && round != lastStoredRound_;
    ++tail_;
    lastStoredRound_ = round;
    // A consumer that fell behind gets what is there well before the ring fills.
    const bool filling = tail_ - head_ >= ring_.size() / 2;
    return channel == kChannels || earlierWaiting || filling;
}

Placed Session::PlaceBlock(const driver::TapFrame& f, unsigned gen, std::int64_t nowNs) {
    if (gen != placedGeneration_) {
        // A new start: rounds count from its first channel-1 frame.
        placedGeneration_ = gen;
        placer_.Reset();
        resumesSeen_ = resumes_.load();
    }
    if (const unsigned r = resumes_.load(); r != resumesSeen_) {
        resumesSeen_ = r;
        placer_.Resume();
    }
    if (f.channel == 1) placer_.SetRoundsPerSecond(sampleRate_.load() / kSamplesPerBlock);
    // Only channel 1 carries the board's packet count.
    const std::uint32_t pkg = f.channel == 1 ? f.pkgCnt : 0;
    const std::uint32_t mark = f.channel == 1 ? f.timerMark : 0;
    return placer_.Place(f.channel, pkg, mark, f.volts, nowNs);
}

bool Session::StoreBlock(const driver::TapFrame& f, const Placed& placed, std::int64_t nowNs,
                         unsigned gen, bool* overflow) {
    std::size_t slot = 0;
    Clock::time_point start{};
    {
        std::lock_guard<std::mutex> g(ringLock_);
        if (generation_ != gen) return false;  // a new start has come meanwhile
        *overflow = tail_ - head_ >= ring_.size();
        slot = tail_ % ring_.size();
        start = Clock::time_point{Clock::duration(startTicks_.load())};
    }
    if (*overflow) return true;
    // The slot at tail is the producer's until tail moves past it.
    Block& b = ring_[slot];
    b.channel = f.channel;
    b.round = placed.round;
    b.pkgCnt = placed.pkgCnt;
    b.timerMark = placed.timerMark;
    b.epoch = placed.epoch;
    b.hostTime = Seconds(lastArrival_ - start);  // this frame's, set by Take
    b.receiveTimeNs = nowNs;
    std::memcpy(b.volts, f.volts, sizeof b.volts);
    return true;
}

void Session::StopAtLimit(unsigned gen, Clock::time_point now) {
    // Enough rounds: stop the board from here (commands may be sent from a
    // callback), unless a new start has been sent meanwhile.
    std::lock_guard<std::mutex> command(commandLock_);
    {
        std::lock_guard<std::mutex> g(statsLock_);
        if (generation_ != gen) return;
        if (sampling_) stop_ = now;
        sampling_ = false;
    }
    core_.Stop();
}

std::size_t Session::Next(Block* out, std::size_t max, int timeoutMs, Wait* why) {
    auto report = [why](Wait w) {
        if (why) *why = w;
    };
    std::unique_lock<std::mutex> g(ringLock_);
    // Woken for whole rounds (Stored); a time-out still takes the blocks of
    // a round whose last block has not come.
    auto ready = [this] { return wokenTail_ > head_ || ended_ || interrupted_.load(); };
    if (timeoutMs < 0) {
        ringReady_.wait(g, ready);
    } else if (!ringReady_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready) &&
               tail_ == head_) {
        report(Wait::kTimeout);
        return 0;
    }
    if (interrupted_.exchange(false)) {
        report(Wait::kInterrupted);
        return 0;
    }
    const std::size_t n = std::min(max, tail_ - head_);
    if (n == 0) {
        // Ended, or woken by an interrupt that another wait took.
        report(ended_ ? Wait::kEnd : Wait::kTimeout);
        return 0;
    }
    const std::size_t first = head_;
    assert(!copying_ && "Next called from two threads at once");
    copying_ = true;
    g.unlock();
    // Slots [head, head + n) are the consumer's until head moves past them;
    // Start waits for copying_ to clear before it resets the ring.
    for (std::size_t k = 0; k < n; ++k) out[k] = ring_[(first + k) % ring_.size()];
    g.lock();
    copying_ = false;
    head_ += n;
    g.unlock();
    ringReady_.notify_all();
    report(Wait::kBlocks);
    return n;
}

void Session::Interrupt() {
    interrupted_.store(true);
    // A waiter has either seen the flag or is waiting: taking its lock
    // before the notification makes sure it is woken.
    { std::lock_guard<std::mutex> g(ringLock_); }
    ringReady_.notify_all();
    { std::lock_guard<std::mutex> g(replyLock_); }
    replyReady_.notify_all();
}

void Session::ClearInterrupt() {
    interrupted_.store(false);
}

void Session::ThrowIfInterrupted(const std::string& waitingFor) {
    if (interrupted_.exchange(false))
        throw Error(ErrorKind::kInterrupted, "interrupted while waiting for " + waitingFor);
}

bool Session::Ended() const {
    std::lock_guard<std::mutex> g(ringLock_);
    return ended_;
}

bool Session::LimitReached() const {
    std::lock_guard<std::mutex> g(ringLock_);
    return limitReached_;
}

std::int64_t Session::NsAt(Clock::time_point t) const {
    return anchorNs_ +
           std::chrono::duration_cast<std::chrono::nanoseconds>(t - anchorSteady_).count();
}

std::int64_t Session::NowNs() const {
    return NsAt(Clock::now());
}

std::int64_t Session::StartTimeNs() const {
    std::lock_guard<std::mutex> g(statsLock_);
    return start_ == Clock::time_point{} ? 0 : NsAt(start_);
}

void Session::OnReply(const driver::TapReply& r) {
    {
        std::lock_guard<std::mutex> g(replyLock_);
        switch (r.kind) {
            case driver::TapReply::Kind::kConnected:
                ++connectReplies_;
                connectValue_ = r.value;
                break;
            case driver::TapReply::Kind::kIPSetted:
                ++ipSetted_;
                ipSettedYes_ = r.value != 0;
                break;
            case driver::TapReply::Kind::kDIData:
                ++diReplies_;
                diValue_ = r.value;
                break;
        }
    }
    replyReady_.notify_all();
}

}  // namespace korvat::acquire
