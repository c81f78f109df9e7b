// The session's per-block work, in process: placing a block in its round,
// counting it and handing it to the consumer. The blocks go straight into
// the driver's frame tap, as the receive thread raises it, with channel 1's
// packet count and timer mark; a loopback responder answers only the
// connect, so no data frame crosses a socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "acquire/session.h"
#include "protocol/frame.h"
#include "protocol/socket.h"

namespace {

using namespace korvat;

// Answers connect frames on 127.0.0.1 and ignores everything else.
class ConnectResponder {
  public:
    ConnectResponder() {
        net::Failure f;
        std::uint32_t addr = 0;
        net::ParseIpv4("127.0.0.1", &addr);
        if (!socket_.Open(0, 0, &f, addr)) return;
        thread_ = std::thread([this] {
            std::uint8_t buf[2048];
            while (!done_.load()) {
                if (!socket_.WaitReadable(20)) continue;
                net::SockAddrV4 from;
                const long n = socket_.Receive(buf, sizeof buf, &from);
                if (n < static_cast<long>(frame::kPosCmd + 2) ||
                    frame::ReadWord(buf, frame::kPosCmd) != frame::CMD_BRD_CONNECT)
                    continue;
                std::uint8_t reply[frame::kReplyFrameSize];
                frame::BuildReply(reply, frame::RPL_BRD_CONNECTED, 1);
                socket_.SendTo(reply, sizeof reply, from);
            }
        });
    }
    ~ConnectResponder() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t Port() const { return socket_.LocalPort(); }

  private:
    net::UdpSocket socket_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Arguments: signal (0: every block differs from its channel's last one,
// 1: flat, every block of a channel alike), lost (0: none; n: channel 1's
// frame of every n-th round missing).
void BM_SessionTake(benchmark::State& state) {
    ConnectResponder responder;
    acquire::Options o;
    o.boardPort = responder.Port();
    o.connectTimeoutMs = 5000;
    acquire::Session session(o);
    try {
        session.Connect();
        session.Start();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const driver::FrameTap take = session.DriverCore().Frames();
    const bool flat = state.range(0) != 0;
    const auto lostEvery = static_cast<std::uint32_t>(state.range(1));
    // Two sets of blocks, used by turns, so that neighbouring rounds differ.
    std::vector<float> volts(2 * frame::kChannels * frame::kSamplesPerFrame);
    for (std::size_t s = 0; s < volts.size(); ++s)
        volts[s] = flat ? 1.25f : static_cast<float>(s % 977) * 0.01f;
    std::vector<acquire::Block> out(frame::kChannels);
    std::uint32_t round = 0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        (void)_;
        float* set = volts.data() + (round & 1) * frame::kChannels * frame::kSamplesPerFrame;
        for (unsigned ch = 1; ch <= frame::kChannels; ++ch) {
            if (ch == 1 && lostEvery != 0 && round % lostEvery == lostEvery - 1) continue;
            driver::TapFrame f;
            f.channel = static_cast<std::uint16_t>(ch);
            f.pkgCnt = round;
            f.timerMark = round * 10;
            f.volts = set + (ch - 1) * frame::kSamplesPerFrame;
            f.received = std::chrono::steady_clock::now();
            take(f);
            ++blocks;
        }
        ++round;
        // The consumer's side of the same round.
        std::size_t n = 0;
        while ((n = session.Next(out.data(), out.size(), 0)) == out.size()) {
        }
        benchmark::DoNotOptimize(out[0].volts[0]);
    }
    const auto st = session.GetStats();
    if (st.overflow != 0) state.SkipWithError("the ring overflowed");
    state.SetItemsProcessed(static_cast<std::int64_t>(blocks));
    state.counters["per_block"] = benchmark::Counter(
        static_cast<double>(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    session.Stop();
}
BENCHMARK(BM_SessionTake)
    ->ArgNames({"flat", "lost_every"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 10});

}  // namespace
