#include "acquire/session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void CheckRate(unsigned code, double sampleRateHz) {
    if (code > 3)
        throw Error(ErrorKind::kOutOfBounds,
                    "rate code " + std::to_string(code) + " is out of 0-3");
    if (!(sampleRateHz >= 0) || !std::isfinite(sampleRateHz))
        throw Error(
            ErrorKind::kOutOfBounds,
            "a sample rate must be a positive number of samples per second (0: the table's)");
}

double RateOf(unsigned code, double sampleRateHz) {
    return sampleRateHz > 0 ? sampleRateHz : TableRate(code);
}
}  // namespace

double TableRate(unsigned rateCode) {
    return rateCode < board::kRateCodes ? board::NominalSampleRate(rateCode) : 0.0;
}

Session::Session(Options options)
    : options_(std::move(options)),
      k_(std::make_unique<CKorvat>()),
      ring_(std::max<std::size_t>(options_.ringBlocks, 1)) {
    board_ = options_.boardIp + ":" + std::to_string(options_.boardPort);
    place_.previous.assign(static_cast<std::size_t>(kChannels) * kSamplesPerBlock, 0.0f);
    k_->SetCallBackBrdAIGetData(&OnAI, this);
    k_->SetCallBackBrdConnected(&OnConnected, this);
    k_->SetCallBackBrdIPSetted(&OnIPSetted, this);
    k_->SetCallBackBrdGetDIData(&OnDI, this);
}

Session::~Session() {
    Disconnect();
}

void Session::Connect() {
    CheckRange(options_.rangeCode);
    CheckRate(options_.rateCode, options_.sampleRateHz);
    sampleRate_.store(RateOf(options_.rateCode, options_.sampleRateHz));
    if (!open_) {
        std::string ip = options_.boardIp;
        if (!net::ParseIpv4(ip.c_str(), nullptr))
            throw Error(ErrorKind::kAddress, "'" + ip + "' is not a dotted-decimal IPv4 address");
        if (k_->UdpServerInit(options_.localPort, options_.boardPort, ip.data()) != 1) {
            const KorvatLastError e = k_->GetUdpLastError();
            const bool inUse = e.eKind == KorvatErrorKind::PortInUse;
            throw Error(inUse ? ErrorKind::kPortInUse : ErrorKind::kOther,
                        "cannot open local UDP port " + std::to_string(options_.localPort) +
                            " towards " + BoardText() + ": " + e.szReason,
                        e.nSysError);
        }
        open_ = true;
    }
    std::unique_lock<std::mutex> g(replyLock_);
    const unsigned before = connectReplies_;
    const auto end = Clock::now() + std::chrono::milliseconds(options_.connectTimeoutMs);
    while (connectReplies_ == before) {
        g.unlock();
        k_->SetPellixBrdConnect();
        g.lock();
        const auto until = std::min(end, Clock::now() + kConnectRetry);
        replyReady_.wait_until(g, until,
                               [&] { return connectReplies_ != before || InterruptPending(); });
        if (connectReplies_ == before && interrupted_.exchange(false)) {
            g.unlock();
            Disconnect();
            throw Error(ErrorKind::kInterrupted,
                        "interrupted while waiting for the connect answer from " + BoardText());
        }
        if (connectReplies_ == before && Clock::now() >= end) {
            g.unlock();
            Disconnect();
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", options_.connectTimeoutMs / 1000.0);
            throw Error(ErrorKind::kTimeout,
                        "no connect answer from " + BoardText() + " within " + secs + " s");
        }
    }
    if (connectValue_ == 0) {
        g.unlock();
        Disconnect();
        throw Error(ErrorKind::kRefused,
                    "board " + BoardText() + " refused the connection (connect reply 0)");
    }
    connected_ = true;
}

void Session::SetRange(unsigned code) {
    CheckRange(code);
    options_.rangeCode = code;
    if (connected_) k_->SetAnalogInputRange(static_cast<unsigned short>(code));
}

void Session::SetRate(unsigned code, double sampleRateHz) {
    CheckRate(code, sampleRateHz);
    options_.rateCode = code;
    options_.sampleRateHz = sampleRateHz;
    sampleRate_.store(RateOf(code, sampleRateHz));
    if (connected_) k_->SetSampleRate(static_cast<unsigned short>(code));
}

void Session::RequireConnected() const {
    if (!connected_) throw Error(ErrorKind::kOther, "not connected to a board");
}

void Session::Start(std::uint64_t rounds) {
    RequireConnected();
    if (quietNeeded_) Stop();
    k_->SetAnalogInputRange(static_cast<unsigned short>(options_.rangeCode));
    k_->SetSampleRate(static_cast<unsigned short>(options_.rateCode));
    std::lock_guard<std::mutex> command(commandLock_);
    {
        std::scoped_lock g(ringLock_, statsLock_);
        head_ = tail_ = 0;
        ended_ = false;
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
    k_->StartSample();
    quietNeeded_ = true;
}

void Session::Stop() {
    if (!open_) return;
    {
        std::lock_guard<std::mutex> command(commandLock_);
        k_->StopSample();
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
    k_->m_bSampling.store(1);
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
    k_->m_bSampling.store(0);
}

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
    k_->UdpServerDeInit();
    open_ = false;
    connected_ = false;
}

void Session::OnAI(void* user, unsigned short channel, float* volts, unsigned short count) {
    if (count < kSamplesPerBlock || channel < 1 || channel > kChannels) return;
    static_cast<Session*>(user)->Take(channel, volts);
}

// Runs on the driver's receive thread: no allocation, no waiting for the
// consumer.
void Session::Take(unsigned channel, const float* volts) {
    const auto now = Clock::now();
    lastData_.store(now.time_since_epoch().count());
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
    const Clock::time_point start{Clock::duration(startTicks_.load())};
    Placement& p = place_;
    if (gen != placedGeneration_) {
        // A new start: rounds count from its first channel-1 frame.
        placedGeneration_ = gen;
        p.haveCh1 = false;
        p.seenSinceCh1.fill(0);
    }
    const unsigned c = channel - 1;
    float* previous = p.previous.data() + static_cast<std::size_t>(c) * kSamplesPerBlock;
    std::uint64_t round = 0;
    std::uint64_t gaps = 0;
    bool duplicate = false;
    bool unplaced = false;
    if (channel == 1) {
        // Only channel 1 carries the board's packet count: it places the rounds.
        const std::uint32_t pkg = k_->GetUdpPkgCnt();
        p.timerMark = k_->GetUdpPkgTimerMark();
        if (!p.haveCh1) {
            p.haveCh1 = true;
            p.ch1Round = 0;
            p.lastPkgCnt = pkg;
            p.seenSinceCh1.fill(0);
            round = 0;
        } else {
            const std::uint32_t ahead = pkg - p.lastPkgCnt;
            if (ahead == 0) {
                duplicate = true;
            } else if (ahead < 0x80000000u) {
                gaps = ahead - 1;
                p.ch1Round += ahead;
                p.lastPkgCnt = pkg;
                p.seenSinceCh1.fill(0);
                round = p.ch1Round;
            } else {
                // Late: an older packet count overtaken by a newer one.
                const std::uint32_t behind = p.lastPkgCnt - pkg;
                round = behind <= p.ch1Round ? p.ch1Round - behind : 0;
            }
        }
        if (!duplicate) p.seenSinceCh1[0] = 1;
    } else if (!p.haveCh1) {
        unplaced = true;
    } else if (p.seenSinceCh1[c] == 0) {
        round = p.ch1Round;
        p.seenSinceCh1[c] = 1;
    } else if (std::equal(volts, volts + kSamplesPerBlock, previous)) {
        duplicate = true;
    } else {
        // A second block of this channel since channel 1's last: channel 1's
        // next frame was lost or is late.
        round = p.ch1Round + p.seenSinceCh1[c];
        if (p.seenSinceCh1[c] < 255) ++p.seenSinceCh1[c];
    }
    const bool beyond = limit != 0 && !unplaced && !duplicate && round >= limit;
    const bool take = !unplaced && !duplicate && !beyond;
    bool overflow = false;
    if (take) {
        std::memcpy(previous, volts, sizeof(float) * kSamplesPerBlock);
        std::size_t slot = 0;
        {
            std::lock_guard<std::mutex> g(ringLock_);
            if (generation_ != gen) return;  // a new start has come meanwhile
            overflow = tail_ - head_ >= ring_.size();
            slot = tail_ % ring_.size();
        }
        if (!overflow) {
            // The slot at tail is the producer's until tail moves past it.
            Block& b = ring_[slot];
            b.channel = static_cast<std::uint16_t>(channel);
            b.round = round;
            b.pkgCnt = p.lastPkgCnt;
            b.timerMark = p.timerMark;
            b.hostTime = Seconds(now - start);
            std::memcpy(b.volts, volts, sizeof b.volts);
        }
    }
    const bool limitReached =
        beyond || (take && limit != 0 && channel == kChannels && round + 1 >= limit);
    {
        std::lock_guard<std::mutex> g(statsLock_);
        if (generation_ != gen) return;
        Stats& s = stats_;
        s.ch1Gaps += gaps;
        if (duplicate) ++s.duplicates;
        if (unplaced) ++s.unplaced;
        if (take && overflow) ++s.overflow;
        if (take && !overflow) {
            ChannelStats& cs = s.channel[c];
            float lo = volts[0], hi = volts[0];
            double sum = 0;
            for (unsigned k = 0; k < kSamplesPerBlock; ++k) {
                lo = std::min(lo, volts[k]);
                hi = std::max(hi, volts[k]);
                sum += volts[k];
            }
            if (cs.frames == 0) {
                cs.min = lo;
                cs.max = hi;
            } else {
                cs.min = std::min<double>(cs.min, lo);
                cs.max = std::max<double>(cs.max, hi);
            }
            ++cs.frames;
            ++s.frames;
            sums_[c] += sum;
            lastRound_[c] = std::max(lastRound_[c], round + 1);
        }
        if (take) s.rounds = std::max(s.rounds, round + 1);
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> g(ringLock_);
        if (generation_ != gen) return;
        if (take && !overflow) ++tail_;
        if (limitReached && !ended_) first = ended_ = true;
    }
    ringReady_.notify_all();
    if (first) {
        // Enough rounds: stop the board from here (commands may be sent from
        // a callback), unless a new start has been sent meanwhile.
        std::lock_guard<std::mutex> command(commandLock_);
        {
            std::lock_guard<std::mutex> g(statsLock_);
            if (generation_ != gen) return;
            if (sampling_) stop_ = now;
            sampling_ = false;
        }
        k_->StopSample();
    }
}

std::size_t Session::Next(Block* out, std::size_t max, int timeoutMs, Wait* why) {
    auto report = [why](Wait w) {
        if (why) *why = w;
    };
    std::unique_lock<std::mutex> g(ringLock_);
    auto ready = [this] { return tail_ != head_ || ended_ || interrupted_.load(); };
    if (timeoutMs < 0) {
        ringReady_.wait(g, ready);
    } else if (!ringReady_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready)) {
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
    g.unlock();
    // Slots [head, head + n) are the consumer's until head moves past them.
    for (std::size_t k = 0; k < n; ++k) out[k] = ring_[(first + k) % ring_.size()];
    g.lock();
    head_ += n;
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

Stats Session::GetStats() const {
    Stats s;
    std::array<std::uint64_t, kChannels> lastRound{};
    {
        std::lock_guard<std::mutex> g(statsLock_);
        s = stats_;
        lastRound = lastRound_;
        s.elapsed = Seconds((sampling_ ? Clock::now() : stop_) - start_);
        if (start_ == Clock::time_point{}) s.elapsed = 0;
        for (unsigned c = 0; c < kChannels; ++c)
            if (s.channel[c].frames != 0)
                s.channel[c].mean =
                    sums_[c] / (static_cast<double>(s.channel[c].frames) * kSamplesPerBlock);
    }
    const std::uint64_t limit = roundLimit_.load();
    const bool ended = Ended();
    if (limit != 0 && ended) s.rounds = limit;
    // While the stream runs, the newest round may still be arriving: only
    // the rounds before it count towards the loss.
    const std::uint64_t due = ended || s.rounds == 0 ? s.rounds : s.rounds - 1;
    s.lost = 0;
    for (unsigned c = 0; c < kChannels; ++c) {
        ChannelStats& cs = s.channel[c];
        const std::uint64_t counted =
            !ended && lastRound[c] == s.rounds && cs.frames > 0 ? cs.frames - 1 : cs.frames;
        cs.lost = due > counted ? due - counted : 0;
        s.lost += cs.lost;
    }
    s.driverFrames = 0;
    for (const auto& c : k_->m_nChPkgCnt) s.driverFrames += c.load(std::memory_order_relaxed);
    s.expectedByRate = s.elapsed * sampleRate_.load() / kSamplesPerBlock;
    return s;
}

void Session::OnConnected(void* user, unsigned short value) {
    auto* self = static_cast<Session*>(user);
    {
        std::lock_guard<std::mutex> g(self->replyLock_);
        ++self->connectReplies_;
        self->connectValue_ = value;
    }
    self->replyReady_.notify_all();
}

void Session::OnIPSetted(void* user) {
    auto* self = static_cast<Session*>(user);
    {
        std::lock_guard<std::mutex> g(self->replyLock_);
        ++self->ipSetted_;
    }
    self->replyReady_.notify_all();
}

void Session::OnDI(void* user, unsigned short value) {
    auto* self = static_cast<Session*>(user);
    {
        std::lock_guard<std::mutex> g(self->replyLock_);
        ++self->diReplies_;
        self->diValue_ = value;
    }
    self->replyReady_.notify_all();
}

}  // namespace korvat::acquire
