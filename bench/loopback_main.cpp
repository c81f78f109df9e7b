// Loopback bench: the driver against the plain-socket ceiling in a closed
// loop, several driver objects side by side, and a full-rate board.
//
//   korvat_bench_loopback [--rounds N] [--seconds S] [--window W] [--quick]
//                         [--only closed|scale|fullrate]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/closed_loop.h"
#include "bench/full_rate_board.h"

namespace {

using namespace korvat::bench;

// The number of rounds matters to the closed-loop part alone, and the window to the closed-loop
// and scale parts. The length in seconds is used by all three.
struct Options {
    int rounds = 9;
    double seconds = 1.0;
    int window = 16;
    std::vector<int> scale = {1, 4, 16};
    std::string only;  // "closed", "scale" or "fullrate": that part alone
};

// Takes its argument by value because it sorts it. An even count averages the two middle values,
// so {1, 2, 4, 10} gives 3. An empty list, as when no round gave a usable ratio, gives 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One closed-loop round against a fresh receiver of the given kind.
template <class R>
Interval Round(const Options& o) {
    // Sender and receiver are new in each round, so no counters or queued datagrams carry over.
    // The sender is declared first and therefore outlives the receiver that answers it.
    ClosedLoopSender sender(o.window);
    R receiver(sender.Port());
    sender.Start(receiver.Port());
    const Interval iv = Measure(receiver, 0.2, o.seconds);
    sender.Stop();
    return iv;
}

void DriverAgainstCeiling(const Options& o) {
    std::printf("== Closed loop, window %d, full data frames (1016 bytes), 32 channels in turn\n",
                o.window);
    std::printf("%-6s %-16s %14s %14s\n", "round", "side", "frames/s", "CPU us/frame");
    // The driver, the plain receiver with one datagram per call, and the
    // plain receiver batching its receives.
    constexpr int kSides = 3;
    const char* names[kSides] = {"driver", "ceiling", "ceiling, batching"};
    std::vector<double> rate[kSides], cpu[kSides], ratio[kSides], cpuRatio[kSides];
    for (int i = 0; i < o.rounds; ++i) {
        // Rotate which side goes first so that drift hits all alike.
        Interval iv[kSides];
        for (int j = 0; j < kSides; ++j) {
            // Round 0 runs the sides as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2, 0, 1. Over
            // the default nine rounds each side goes first three times.
            const int side = (i + j) % kSides;
            if (side == 0) iv[0] = Round<DriverReceiver>(o);
            if (side == 1) iv[1] = Round<CeilingReceiver>(o);
            if (side == 2) iv[2] = Round<BatchingCeilingReceiver>(o);
        }
        // Results are printed and stored by side, not in the order they ran, so iv[0] is filled in
        // by the time the ratios need it.
        for (int side = 0; side < kSides; ++side) {
            std::printf("%-6d %-16s %14.0f %14.3f\n", i + 1, names[side],
                        iv[side].FramesPerSecond(), iv[side].CpuMicrosPerFrame());
            rate[side].push_back(iv[side].FramesPerSecond());
            cpu[side].push_back(iv[side].CpuMicrosPerFrame());
            // Ratios are taken within a round, where both sides ran close together in time. A
            // reference that measured 0 is left out, so a ratio list can be shorter than the
            // number of rounds, and the summary prints its actual size.
            if (side > 0 && iv[side].FramesPerSecond() > 0)
                ratio[side].push_back(iv[0].FramesPerSecond() / iv[side].FramesPerSecond());
            if (side > 0 && iv[side].CpuMicrosPerFrame() > 0)
                cpuRatio[side].push_back(iv[0].CpuMicrosPerFrame() / iv[side].CpuMicrosPerFrame());
        }
    }
    for (int side = 0; side < kSides; ++side)
        std::printf("median %-17s %12.0f frames/s %8.3f us CPU/frame\n", names[side],
                    Median(rate[side]), Median(cpu[side]));
    // This is the median of the per-round ratios, not the ratio of the medians. Rates of 90
    // against 100 and 200 against 250 give 0.9 and 0.8, hence 0.85. For CPU per frame, a value
    // below 1 means the driver spent less.
    for (int side = 1; side < kSides; ++side) {
        std::printf("ratio driver/%s, frames/s (median of %zu rounds): %.3f  (goal >= 0.9)\n",
                    names[side], ratio[side].size(), Median(ratio[side]));
        std::printf("ratio driver/%s, CPU per frame (median): %.3f\n", names[side],
                    Median(cpuRatio[side]));
    }
    std::printf("\n");
}

void Scale(const Options& o) {
    std::printf(
        "== Scale: driver objects on their own ports, each with its own closed-loop sender\n");
    std::printf("%-8s %14s %14s %14s %10s\n", "objects", "total frames/s", "min obj f/s",
                "max obj f/s", "max loss");
    for (int n : o.scale) {
        std::vector<std::unique_ptr<ClosedLoopSender>> senders;
        std::vector<std::unique_ptr<DriverReceiver>> drivers;
        // All pairs exist before the first sender starts, so creating sockets and threads does not
        // fall into the measured time.
        for (int i = 0; i < n; ++i) {
            senders.push_back(std::make_unique<ClosedLoopSender>(o.window));
            drivers.push_back(std::make_unique<DriverReceiver>(senders.back()->Port()));
        }
        for (int i = 0; i < n; ++i) senders[i]->Start(drivers[i]->Port());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Each object gets its own baseline after the warm-up, so the rates leave out the frames
        // of the first 200 ms.
        std::vector<std::uint64_t> f0(n);
        for (int i = 0; i < n; ++i) f0[i] = drivers[i]->Frames();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        const double dt =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::vector<double> rates(n);
        // Divides by the time that really passed, since a sleep may last longer than asked.
        for (int i = 0; i < n; ++i) rates[i] = (drivers[i]->Frames() - f0[i]) / dt;
        // Stop joins the sender's thread, so Sent() is final once this loop is done. Only the
        // receiving side can still change during the pause that follows.
        for (auto& s : senders) s->Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in-flight frames land
        std::uint64_t maxLoss = 0, refills = 0;
        double total = 0;
        std::string losses;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t sent = senders[i]->Sent();
            const std::uint64_t got = drivers[i]->Frames();
            // Both counts cover the whole run, warm-up included, unlike the rates. Sent 1000 and
            // got 997 is a loss of 3. The comparison keeps the unsigned subtraction from wrapping
            // to a huge number.
            const std::uint64_t loss = sent > got ? sent - got : 0;
            maxLoss = std::max(maxLoss, loss);
            if (i > 0) losses.push_back(' ');
            losses.append(std::to_string(loss));
            refills += senders[i]->Refills();
            total += rates[i];
        }
        // The minimum and maximum are dereferenced directly, which requires at least one object
        // for every entry in o.scale.
        std::printf("%-8d %14.0f %14.0f %14.0f %10llu%s\n", n, total,
                    *std::min_element(rates.begin(), rates.end()),
                    *std::max_element(rates.begin(), rates.end()),
                    static_cast<unsigned long long>(maxLoss),
                    refills ? "  (windows refilled after a quiet spell)" : "");
        std::printf("         loss per object: %s\n", losses.c_str());
    }
    std::printf(
        "loss = frames sent - frames delivered to the callback, after the senders stopped\n\n");
}

void FullRate(const Options& o) {
    // Never shorter than 2 s: the default of 1 s and the 0.3 s of a quick run both give 2 s, while
    // 3 s gives 6 s.
    const double seconds = std::max(2.0, 2 * o.seconds);
    std::printf("== Full-rate board: 32 channels x 200 frames/s (6,400 frames/s)\n");
    std::printf("%-16s %-16s %10s %14s\n", "board", "receiver", "frames/s", "CPU % of core");
    for (const FullRateRow& r : RunFullRate(seconds))
        std::printf("%-16s %-16s %10.0f %14.2f\n", r.board.c_str(), r.receiver.c_str(),
                    r.framesPerSecond, r.cpuPercent);
    std::printf("CPU: receive thread CPU time over wall time (goal for the driver: < 3 %%)\n\n");
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i past the value, so the loop does not take it for an option. A missing value
        // reads as "0", which the limits below raise to 1 round, 0.1 s or a window of 1.
        auto next = [&] { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(next()));
        else if (a == "--seconds")
            o.seconds = std::max(0.1, std::atof(next()));
        else if (a == "--window")
            o.window = std::max(1, std::atoi(next()));
        else if (a == "--quick") {
            // Options are applied from left to right and later ones win: --quick --rounds 5 runs
            // five rounds of 0.3 s, while --rounds 5 --quick runs three.
            o.rounds = 3;
            o.seconds = 0.3;
        } else if (a == "--only") {
            o.only = next();
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--seconds S] [--window W] [--quick] [--only "
                         "closed|scale|fullrate]\n",
                         argv[0]);
            // An unknown option ends the program before any measurement starts.
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    if (o.only.empty() || o.only == "closed") DriverAgainstCeiling(o);
    if (o.only.empty() || o.only == "scale") Scale(o);
    if (o.only.empty() || o.only == "fullrate") FullRate(o);
    return 0;
}
