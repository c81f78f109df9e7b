// The parts of the loopback bench: a closed-loop sender of full data frames
// and the two receivers it feeds, the driver object and the plain-socket
// ceiling. All on 127.0.0.1.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "bench/thread_cpu.h"
#include "korvat/korvat.h"
#include "protocol/frame.h"
#include "protocol/socket.h"

namespace korvat::bench {

using Frame = std::array<std::uint8_t, frame::kDataFrameSize>;

// One valid full data frame per channel, channel n at index n - 1.
const std::array<Frame, frame::kChannels>& ChannelFrames();

// Keeps `window` frames in flight towards a port and sends the next frame,
// channels in turn, for every acknowledgement that comes back. A window lost
// on the way is refilled after a quiet spell.
class ClosedLoopSender {
  public:
    explicit ClosedLoopSender(int window);
    ~ClosedLoopSender();
    std::uint16_t Port() const { return port_; }
    void Start(std::uint16_t targetPort);
    void Stop();
    std::uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t Acks() const { return acks_.load(std::memory_order_relaxed); }
    // Times the window had to be put back after a quiet spell.
    std::uint64_t Refills() const { return refills_.load(std::memory_order_relaxed); }

  private:
    void Run(net::SockAddrV4 target);
    int window_;
    net::UdpSocket socket_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> acks_{0};
    std::atomic<std::uint64_t> refills_{0};
};

// A receive side: frames handled so far and the CPU clock of the thread that
// handles them (valid once the first frame has been handled).
class Receiver {
  public:
    virtual ~Receiver() = default;
    virtual std::uint16_t Port() const = 0;
    virtual std::uint64_t Frames() const = 0;
    virtual bool ClockReady() const = 0;
    virtual double CpuSeconds() const = 0;
};

// A driver object listening for the sender, sampling on, counting the frames
// delivered to its analog-data callback.
class DriverReceiver : public Receiver {
  public:
    explicit DriverReceiver(std::uint16_t boardPort);
    ~DriverReceiver() override;
    std::uint16_t Port() const override { return port_; }
    std::uint64_t Frames() const override { return frames_.load(std::memory_order_relaxed); }
    bool ClockReady() const override { return ready_.load(std::memory_order_acquire); }
    double CpuSeconds() const override { return clock_.Seconds(); }
    bool Ok() const { return port_ != 0; }
    CKorvat& Driver() { return *k_; }

  private:
    static void OnData(void* user, unsigned short channel, float* volts, unsigned short count);
    std::unique_ptr<CKorvat> k_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<bool> ready_{false};
    ThreadCpuClock clock_;
};

// The machine's limit: a plain receiver on the same kind of socket doing one
// recvfrom and one 14-byte sendto per datagram, or, batching, one recvmmsg
// for all that is waiting (up to a round of 32) and one sendto per datagram.
class CeilingReceiver : public Receiver {
  public:
    enum class Mode { kOnePerCall, kBatched };
    explicit CeilingReceiver(std::uint16_t senderPort, Mode mode = Mode::kOnePerCall);
    ~CeilingReceiver() override;
    // Sends a datagram of its own to the sender (a command to a board).
    void SendToSender(const std::uint8_t* data, std::size_t len);
    std::uint16_t Port() const override { return port_; }
    std::uint64_t Frames() const override { return frames_.load(std::memory_order_relaxed); }
    bool ClockReady() const override { return ready_.load(std::memory_order_acquire); }
    double CpuSeconds() const override { return clock_.Seconds(); }

  private:
    void Run(net::SockAddrV4 sender);
    net::UdpSocket socket_;
    net::SockAddrV4 sender_;
    Mode mode_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<bool> ready_{false};
    ThreadCpuClock clock_;
};

// The batching plain receiver, as a type of its own for the benches' templates.
class BatchingCeilingReceiver : public CeilingReceiver {
  public:
    explicit BatchingCeilingReceiver(std::uint16_t senderPort)
        : CeilingReceiver(senderPort, Mode::kBatched) {}
};

// Frames handled and receive-thread CPU time over a measured interval.
struct Interval {
    double seconds = 0;
    std::uint64_t frames = 0;
    double cpuSeconds = 0;
    double FramesPerSecond() const { return seconds > 0 ? frames / seconds : 0; }
    double CpuMicrosPerFrame() const { return frames > 0 ? cpuSeconds * 1e6 / frames : 0; }
};

// Waits for the first frame, lets warmupS pass, then measures for durationS.
Interval Measure(const Receiver& r, double warmupS, double durationS);

}  // namespace korvat::bench
