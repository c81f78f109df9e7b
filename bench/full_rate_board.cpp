// Full-rate board: 32 channels, 200 blocks of 500 samples per second each.
#include "bench/full_rate_board.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/closed_loop.h"
#include "bench/raw_udp.h"

namespace korvat::bench {

namespace {
constexpr int kBlocksPerSecond = 200;  // per channel: 6,400 frames/s in all

// Streams one frame per channel every 5 ms, acknowledged or not, as a board does.
class PacedBoard {
  public:
    PacedBoard() {
        net::Failure f;
        std::uint32_t a = 0;
        net::ParseIpv4("127.0.0.1", &a);
        socket_.Open(0, 0, &f, a);
        addr_ = a;
    }
    std::uint16_t Port() const { return socket_.LocalPort(); }
    void Start(std::uint16_t target) {
        thread_ = std::thread([this, to = net::MakeAddr(addr_, target)] { Run(to); });
    }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    unsigned long long Sent() const { return sent_.load(); }

  private:
    void Run(net::SockAddrV4 to) {
        const auto& frames = ChannelFrames();
        const auto period = std::chrono::microseconds(1000000 / kBlocksPerSecond);
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load(std::memory_order_relaxed)) {
            for (const Frame& f : frames) RawSend(socket_.Handle(), f.data(), f.size(), to);
            sent_.fetch_add(frames.size(), std::memory_order_relaxed);
            next += period;
            std::this_thread::sleep_until(next);
        }
    }
    net::UdpSocket socket_;
    std::uint32_t addr_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> sent_{0};
};
}  // namespace

namespace {
struct Share {
    Interval iv;
    unsigned long long sent = 0;
    unsigned long long handled = 0;
};

template <class R>
Share Stream(double seconds) {
    PacedBoard board;
    R receiver(board.Port());
    board.Start(receiver.Port());
    Share s;
    s.iv = Measure(receiver, 0.3, seconds);
    board.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.sent = board.Sent();
    s.handled = receiver.Frames();
    return s;
}
}  // namespace

FullRateResult RunFullRate(double seconds) {
    FullRateResult r;
    r.board = "paced sender (bench)";
    const Share d = Stream<DriverReceiver>(seconds);
    const Share c = Stream<CeilingReceiver>(seconds);
    r.seconds = d.iv.seconds;
    r.framesPerSecond = d.iv.FramesPerSecond();
    r.cpuPercent = d.iv.seconds > 0 ? 100.0 * d.iv.cpuSeconds / d.iv.seconds : 0;
    r.ceilingCpuPercent = c.iv.seconds > 0 ? 100.0 * c.iv.cpuSeconds / c.iv.seconds : 0;
    r.sent = d.sent;
    r.delivered = d.handled;
    return r;
}

}  // namespace korvat::bench
