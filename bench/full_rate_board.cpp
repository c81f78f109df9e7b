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

FullRateResult RunFullRate(double seconds) {
    PacedBoard board;
    DriverReceiver driver(board.Port());
    FullRateResult r;
    r.board = "paced sender (bench)";
    if (!driver.Ok()) return r;
    board.Start(driver.Port());
    const Interval iv = Measure(driver, 0.3, seconds);
    board.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.seconds = iv.seconds;
    r.framesPerSecond = iv.FramesPerSecond();
    r.cpuPercent = iv.seconds > 0 ? 100.0 * iv.cpuSeconds / iv.seconds : 0;
    r.sent = board.Sent();
    r.delivered = driver.Frames();
    return r;
}

}  // namespace korvat::bench
