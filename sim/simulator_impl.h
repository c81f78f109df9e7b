// The simulated board's own state and steps, shared by its files: the
// thread's loop and the public members (simulator.cpp), the commands it
// answers (board_commands.cpp), its data frames (data_frames.cpp) and their
// pacing (pacing.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/socket.h"
#include "sim/faults.h"
#include "sim/simulator.h"

namespace korvat::sim {

using Clock = std::chrono::steady_clock;

// Longest the thread waits before looking at its stop flag again.
inline constexpr int kMaxWaitMs = 5;
// Room for a burst of acknowledgements and commands.
inline constexpr int kRcvBufBytes = 1 << 20;
// A real-time stream further behind than this skips ahead instead of bursting.
inline constexpr auto kMaxLag = std::chrono::milliseconds(500);
// A round sent this long after it was due counts as late: a machine that
// cannot keep the board's pace shows it here rather than as a wrong clock.
inline constexpr auto kLate = std::chrono::milliseconds(1);
// Waits shorter than this are slept to the instant rather than polled.
inline constexpr auto kPreciseWait = std::chrono::milliseconds(2);

// "127.0.0.5" of an address in network order.
std::string Dotted(std::uint32_t addrNetOrder);
inline Endpoint EndpointOf(const net::SockAddrV4& a) {
    return {a.addr, net::NetToHost16(a.port)};
}

struct Simulator::Impl {
    explicit Impl(Config c) : cfg(std::move(c)), plan(cfg.faults), jitter(cfg.clock) {}

    const Config cfg;

    // Shared with the caller's threads.
    mutable std::mutex lock;
    State state;
    Counters counters;
    std::vector<SentFrame> record;
    FaultPlan plan;
    JitterQueue jitter;  // the board thread's
    bool streamDone = false;
    std::string foreignAddress;
    std::atomic<bool> stop{false};
    std::thread thread;

    // The board thread's own.
    std::unique_ptr<net::UdpSocket> socket;
    net::UdpSocket foreign;
    net::SockAddrV4 host;
    std::uint64_t round = 0;    // next round to generate
    Clock::time_point nextDue;  // real-time pacing: when the next round is due
    // Real-time pacing: round anchorRound was due at anchor, the next ones
    // follow at the board's own clock.
    Clock::time_point anchor;
    std::uint64_t anchorRound = 0;
    Clock::time_point roundTime;  // the instant of the current round's first sample
    Clock::time_point nextDi;
    // Acknowledged pacing: acks owed for frames sent, acks received.
    std::int64_t acksOwed = 0;
    std::int64_t acksIn = 0;
    Clock::time_point lastProgress;
    std::uint32_t addr = 0;  // network order
    unsigned rate = 1;
    unsigned range = 1;
    unsigned channel = 1;  // next channel of the round (acknowledged pacing)
    std::uint16_t port = 0;
    Endpoint foreignLocal;
    std::uint16_t di = 0;
    std::uint16_t heldChannel = 0;
    bool foreignOpen = false;
    bool hostKnown = false;
    bool sampling = false;
    bool holding = false;  // a frame held back, to be sent after the next one
    // Stream faults: which have happened since Start, and their effects.
    bool jumpFired = false;
    bool restartFired = false;
    bool stallFired = false;
    bool dieFired = false;
    bool stalled = false;
    bool dead = false;
    Clock::time_point stallEnd;
    std::uint64_t countBase = 0;  // the round that counts as 0 (after a restart)
    std::uint8_t held[frame::kDataFrameSize] = {};
    std::uint8_t frame[frame::kDataFrameSize] = {};
    std::uint8_t spare[frame::kDataFrameSize] = {};
    std::int16_t codes[kSamplesPerBlock] = {};
    std::uint8_t rx[frame::kRcvBufSize] = {};

    bool Open(std::string* error, net::FailureKind* failure);
    // The socket the stray frames come from; false: no room for one, where
    // the faults need it.
    bool OpenForeign(std::string* why, net::Failure* f);
    void Run();
    void Drain();
    void Handle(std::size_t n, const net::SockAddrV4& source);
    // The commands Handle answers, one each; word: the command's value.
    void OnAck(std::uint16_t channel);
    void OnServerAddress(std::uint16_t port);
    void OnDigitalOutput(std::uint16_t word);
    void OnSetParam(std::uint16_t which, std::uint16_t code);
    void OnStart();
    void OnStop();
    void Move();
    void SetDi(std::uint16_t value);
    void SendReply(net::UdpSocket& from, std::uint16_t cmd, std::uint16_t value);
    void Tapped(const Endpoint& from, const Endpoint& to, const std::uint8_t* data,
                std::size_t len) const {
        if (cfg.tap) cfg.tap->Datagram(from, to, data, len);
    }
    Endpoint Local() const { return {addr, port}; }
    // A data frame: at once, or behind those the jitter holds back.
    void Send(const std::uint8_t* data, std::size_t len, unsigned ch) {
        if (jitter.Active()) {
            const Clock::time_point at = jitter.SendTime(roundTime);
            if (!jitter.Empty() || at > Clock::now()) {
                if (jitter.Full()) SendOldest();
                if (jitter.Push(at, data, len, ch)) return;
            }
        }
        SendNow(data, len, ch);
    }
    void SendOldest() {
        std::size_t len = 0;
        unsigned ch = 0;
        const std::uint8_t* data = jitter.Front(&len, &ch);
        SendNow(data, len, ch);
        jitter.Pop();
    }
    void SendDue(Clock::time_point now) {
        while (!jitter.Empty() && jitter.NextTime() <= now) SendOldest();
    }
    void SendNow(const std::uint8_t* data, std::size_t len, unsigned ch) {
        socket->SendTo(data, len, host);
        Tapped(Local(), EndpointOf(host), data, len);
        std::lock_guard<std::mutex> g(lock);
        ++counters.channel[ch - 1].sent;
    }
    void SendFrame(std::uint64_t r, unsigned ch);
    // The fate of the frame in `frame` (len bytes), counted and recorded; a
    // corrupted copy goes to `spare`.
    void Decide(SentFrame& sent, std::size_t len, bool* stray);
    void Dispatch(Fate fate, std::size_t len, unsigned ch);
    void SendStray(unsigned ch, std::uint32_t pkgCnt);
    void FlushHeld();
    void PumpRealTime(Clock::time_point now);
    void PumpAcknowledged(Clock::time_point now);
    void RoundBegins(Clock::time_point t);
    bool Quiet(Clock::time_point now);
    bool LimitReached() const {
        return (cfg.rounds != 0 && round >= cfg.rounds) ||
               (cfg.replay && !cfg.loop && round >= cfg.replay->Rounds());
    }
    // Samples per second per channel of what is played.
    double PlayedRate() const { return cfg.replay ? cfg.replay->SampleRate() : SampleRate(rate); }
    // The same on the host's clock: the board's clock is off by its ppm.
    double ClockRate() const { return PlayedRate() * (1 + cfg.clock.ppm * 1e-6); }
    Clock::time_point DueOf(std::uint64_t r) const {
        const double ns =
            static_cast<double>(r - anchorRound) * kSamplesPerBlock * 1e9 / ClockRate();
        return anchor + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
    }
    // The ticks of the board's clock from the start of streaming to a
    // round's first sample: microseconds unless the mark has a rate of its own.
    std::uint32_t Mark(std::uint64_t counted) const {
        if (cfg.clock.timerMarkHz != 1e6)
            return TimerMarkAt(counted * kSamplesPerBlock, PlayedRate(), cfg.clock.timerMarkHz);
        if (!cfg.replay) return TimerMark(rate, counted);
        const double us = static_cast<double>(counted) * kSamplesPerBlock * 1e6 / PlayedRate();
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) & 0xFFFFFFFFu);
    }
    // The codes of channel ch in round r into codes; false if nothing is sent.
    bool Codes(std::uint64_t r, unsigned ch);
    std::int64_t InFlight() const { return std::max<std::int64_t>(0, acksOwed - acksIn); }
    void UpdateDone();
};

}  // namespace korvat::sim
