// Full-rate board: 32 channels, 200 blocks of 500 samples per second each.
#include "bench/full_rate_board.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/closed_loop.h"
#include "bench/raw_udp.h"
#ifdef KORVAT_BENCH_HAVE_SIM
#include "sim/simulator.h"
#endif

namespace korvat::bench {

namespace {
constexpr int kBlocksPerSecond = 200;  // per channel: 6,400 frames/s in all

// Streams one frame per channel every 5 ms and never reads the
// acknowledgements: the cheapest board there can be on this host.
class PacedBoard {
  public:
    PacedBoard() {
        net::Failure f;
        net::ParseIpv4("127.0.0.1", &addr_);
        // Port 0 lets the system pick a free port, which Port() then reports to the receiver.
        socket_.Open(0, 0, &f, addr_);
    }
    ~PacedBoard() { Stop(); }
    std::uint16_t Port() const { return socket_.LocalPort(); }
    // An object serves for one run: stop_ is not cleared here, so a second Start after Stop would
    // send nothing.
    void Start(std::uint16_t target) {
        thread_ = std::thread([this, to = net::MakeAddr(addr_, target)] { Run(to); });
    }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

  private:
    void Run(net::SockAddrV4 to) {
        const auto& frames = ChannelFrames();
        // 1,000,000 / 200 gives a period of 5,000 microseconds.
        const auto period = std::chrono::microseconds(1000000 / kBlocksPerSecond);
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load(std::memory_order_relaxed)) {
            for (const Frame& f : frames) RawSend(socket_.Handle(), f.data(), f.size(), to);
            // The deadline advances from the previous deadline, not from the current time, so late
            // wake-ups do not lower the average rate. If a round begun at 0 ms ends at 7 ms, its 5
            // ms deadline has passed, the sleep returns at once and the next round aims for 10 ms.
            next += period;
            std::this_thread::sleep_until(next);
        }
    }
    net::UdpSocket socket_;
    std::uint32_t addr_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

FullRateRow Row(const char* board, const char* receiver, const Interval& iv) {
    FullRateRow r;
    r.board = board;
    r.receiver = receiver;
    r.seconds = iv.seconds;
    r.framesPerSecond = iv.FramesPerSecond();
    // 0.03 s of CPU time over 2 s of wall time gives 1.5. An interval that was never measured
    // gives 0.
    r.cpuPercent = iv.seconds > 0 ? 100.0 * iv.cpuSeconds / iv.seconds : 0;
    return r;
}

template <class R>
FullRateRow WithPacedBoard(const char* name, double seconds) {
    // The board comes first because the receiver needs its port, and it is started last because it
    // needs the receiver's. Being declared first, it is also destroyed last.
    PacedBoard board;
    R receiver(board.Port());
    board.Start(receiver.Port());
    const Interval iv = Measure(receiver, 0.3, seconds);
    board.Stop();
    return Row("paced sender", name, iv);
}

#ifdef KORVAT_BENCH_HAVE_SIM
sim::Config SimConfig() {
    sim::Config c;
    c.address = "127.0.0.1";
    c.pacing = sim::Pacing::kRealTime;
    // At 500 samples a frame this is 200 frames per second per channel, the same load as the paced
    // board.
    c.rateCode = 3;  // 100,000 samples/s per channel
    return c;
}

FullRateRow DriverWithSim(double seconds) {
    sim::Simulator board(SimConfig());
    // A board that fails to start still yields a row, with zeros, so the table keeps its shape.
    if (!board.Start()) return Row("simulated board", "driver", {});
    DriverReceiver driver(board.Port());  // its StartSample starts the stream
    driver.Driver().SetSampleRate(3);
    const Interval iv = Measure(driver, 0.3, seconds);
    board.Stop();
    return Row("simulated board", "driver", iv);
}

FullRateRow PlainWithSim(double seconds, CeilingReceiver::Mode mode, const char* name) {
    sim::Simulator board(SimConfig());
    if (!board.Start()) return Row("simulated board", name, {});
    CeilingReceiver plain(board.Port(), mode);
    std::uint8_t cmd[frame::kSendBufSize];
    // The plain receiver gives no command by itself, so the stream is started here. The command
    // leaves through the receiver's own socket, which makes that socket's port the source address
    // the board sees. BuildCommand fills cmd and returns the length before SendToSender's body
    // runs.
    plain.SendToSender(
        cmd, frame::BuildCommand(cmd, frame::ADDR_SAMPLING, frame::CMD_START_SAMPLE, nullptr, 0));
    const Interval iv = Measure(plain, 0.3, seconds);
    board.Stop();
    return Row("simulated board", name, iv);
}
#endif
}  // namespace

std::vector<FullRateRow> RunFullRate(double seconds) {
    std::vector<FullRateRow> rows;
#ifdef KORVAT_BENCH_HAVE_SIM
    rows.push_back(DriverWithSim(seconds));
    rows.push_back(PlainWithSim(seconds, CeilingReceiver::Mode::kOnePerCall, "plain receiver"));
    rows.push_back(PlainWithSim(seconds, CeilingReceiver::Mode::kBatched, "plain, batching"));
#endif
    // These rows need no simulator and are produced in every build. The runs follow one another,
    // so the receivers do not compete for the processor.
    rows.push_back(WithPacedBoard<DriverReceiver>("driver", seconds));
    rows.push_back(WithPacedBoard<CeilingReceiver>("plain receiver", seconds));
    rows.push_back(WithPacedBoard<BatchingCeilingReceiver>("plain, batching", seconds));
    return rows;
}

}  // namespace korvat::bench
