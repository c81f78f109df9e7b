// Alignment of several boards on the host's clock: simulated boards whose
// clocks run off by -100 to +100 ppm behind a jittery link all sample the
// same pulse (--shared-signal); each board's clock model puts the pulse's
// half-height crossing on the host's clock, against the pulse's true time.
// Also the model's cost per block beside the session's.
//
// Usage: korvat_bench_alignment [--boards N] [--seconds S] [--jitter-ms MS]
//                               [--rate CODE] [--csv FILE]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquire/clock_model.h"
#include "acquire/record.h"
#include "acquire/session.h"
#include "sim/simulator.h"

namespace {

using namespace korvat;
using Clock = std::chrono::steady_clock;

struct Edge {
    double seconds;  // since the run began
    double errorUs;  // model's crossing minus the pulse's true one
};

struct Board {
    double ppm = 0;
    std::unique_ptr<sim::Simulator> sim;
    std::unique_ptr<acquire::Session> session;
    std::unique_ptr<acquire::ClockModel> model;
    std::int64_t sessionMinusSteadyNs = 0;
    std::vector<Edge> edges;
    float lastVolts = 0;
    bool haveLast = false;
    // Time spent in ClockModel::Add. A call that took over 100 us was
    // preempted (the fit takes a few us at most): counted, its time left out.
    double modelNs = 0;
    std::uint64_t modelCalls = 0, modelPreempted = 0;
    std::uint64_t blocks = 0;
    acquire::ClockEstimate last;
};

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The pulse rises over 100 us from 0 to 5 V (range 1) at every whole
// second of the steady clock: half height 50 us after it.
constexpr double kHalfV = 2.5;
constexpr double kHalfNs = 50'000;

void Take(Board& b, const acquire::Block& blk, std::int64_t runStartNs) {
    ++b.blocks;
    const std::uint64_t first = blk.round * acquire::kSamplesPerBlock;
    if (blk.channel == 1) {
        const auto t0 = Clock::now();
        b.model->Add(first, blk.receiveTimeNs, blk.timerMark, blk.epoch);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (ns > 100e3) {
            ++b.modelPreempted;
        } else {
            b.modelNs += ns;
            ++b.modelCalls;
        }
        return;
    }
    if (blk.channel != acquire::kChannels) return;
    const acquire::ClockEstimate& e = b.model->Estimate();
    for (unsigned i = 0; i < acquire::kSamplesPerBlock; ++i) {
        const float v = blk.volts[i];
        if (b.haveLast && b.lastVolts < kHalfV && v >= kHalfV && e.valid) {
            const double frac = (kHalfV - b.lastVolts) / (v - b.lastVolts);
            const double at = static_cast<double>(i) - 1 + frac;  // samples from the block start
            const double sessionNs = b.model->EnvelopeNs(first) + at * 1e9 / e.rateHz;
            const double steadyNs = sessionNs - static_cast<double>(b.sessionMinusSteadyNs);
            const double whole = std::floor((steadyNs - kHalfNs) / 1e9 + 0.5) * 1e9;
            b.edges.push_back({(steadyNs - static_cast<double>(runStartNs)) * 1e-9,
                               (steadyNs - whole - kHalfNs) * 1e-3});
        }
        b.lastVolts = v;
        b.haveLast = true;
    }
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    int boards = 3;
    double seconds = 20, jitterMs = 2;
    unsigned rate = 3;
    std::string csv;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--boards" && next)
            boards = std::atoi(argv[++i]);
        else if (a == "--seconds" && next)
            seconds = std::atof(argv[++i]);
        else if (a == "--jitter-ms" && next)
            jitterMs = std::atof(argv[++i]);
        else if (a == "--rate" && next)
            rate = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--csv" && next)
            csv = argv[++i];
        else if (a == "--quick")
            seconds = 12;
        else {
            std::fprintf(stderr,
                         "usage: %s [--boards 2-4] [--seconds S] [--jitter-ms MS] [--rate 0-3] "
                         "[--csv FILE] [--quick]\n",
                         argv[0]);
            return 2;
        }
    }
    boards = std::clamp(boards, 2, 4);
    rate = std::min(rate, 3u);
    const double ppms[4] = {-100, 100, 37, -63};
    std::vector<Board> all(static_cast<std::size_t>(boards));
    for (int k = 0; k < boards; ++k) {
        Board& b = all[static_cast<std::size_t>(k)];
        b.ppm = ppms[k];
        sim::Config c;
        c.diPeriodMs = 0;
        c.signalSeed = static_cast<std::uint64_t>(k + 1);
        c.clock.ppm = b.ppm;
        c.clock.jitterMs = jitterMs;
        c.clock.jitterSeed = static_cast<std::uint64_t>(k + 11);
        c.clock.sharedSignal = true;
        b.sim = std::make_unique<sim::Simulator>(c);
        std::string why;
        if (!b.sim->Start(&why)) {
            std::fprintf(stderr, "cannot start a simulated board: %s\n", why.c_str());
            return 1;
        }
        acquire::Options o;
        o.boardIp = b.sim->Address();
        o.boardPort = b.sim->Port();
        o.rateCode = rate;
        o.rangeCode = 1;
        b.session = std::make_unique<acquire::Session>(o);
        b.session->Connect();
        b.model = std::make_unique<acquire::ClockModel>(b.session->SampleRate());
        b.sessionMinusSteadyNs = b.session->NowNs() - SteadyNs();
    }
    const std::int64_t runStart = SteadyNs();
    std::vector<std::thread> threads;
    for (Board& b : all)
        threads.emplace_back([&b, seconds, runStart] {
            acquire::Hooks hooks;
            hooks.sink = [&b, runStart](const acquire::Block* blk, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) Take(b, blk[i], runStart);
            };
            acquire::Record(*b.session, {seconds, 0}, hooks);
            b.model->Refit();
            b.last = b.model->Estimate();
        });
    for (std::thread& t : threads) t.join();

    std::printf("== Alignment: %d simulated boards at rate code %u, jitter up to %g ms, %g s\n",
                boards, rate, jitterMs, seconds);
    std::printf("%-6s %9s %12s %11s %11s %11s %11s %8s\n", "board", "set ppm", "drift err",
                "edges>10s", "median us", "p95 |us|", "max |us|", "jitter");
    std::vector<double> medians;
    double modelNs = 0, modelCalls = 0, blocks = 0, preempted = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Board& b = all[k];
        std::vector<double> late, absLate;
        for (const Edge& e : b.edges)
            if (e.seconds >= 10) {
                late.push_back(e.errorUs);
                absLate.push_back(std::fabs(e.errorUs));
            }
        medians.push_back(Percentile(late, 0.5));
        std::printf("%-6zu %9.1f %10.3f pp %11zu %11.2f %11.2f %11.2f %6.0f us\n", k + 1, b.ppm,
                    b.last.driftPpm - b.ppm, late.size(), Percentile(late, 0.5),
                    Percentile(absLate, 0.95), Percentile(absLate, 1.0), b.last.jitterNs * 1e-3);
        modelNs += b.modelNs;
        modelCalls += static_cast<double>(b.modelCalls);
        preempted += static_cast<double>(b.modelPreempted);
        blocks += static_cast<double>(b.blocks);
    }
    const auto [lo, hi] = std::minmax_element(medians.begin(), medians.end());
    std::printf("spread of the boards' median edge errors (least delay spread): %.2f us\n",
                *hi - *lo);
    std::printf(
        "model: %.0f ns per channel-1 block, %.1f ns per block of the session (%.0f blocks; "
        "%.0f calls over 100 us left out as preempted)\n",
        modelNs / std::max(1.0, modelCalls), modelNs / std::max(1.0, blocks), blocks, preempted);
    if (!csv.empty()) {
        std::FILE* f = std::fopen(csv.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", csv.c_str());
            return 1;
        }
        std::fprintf(f, "board,seconds,error_us\n");
        for (std::size_t k = 0; k < all.size(); ++k)
            for (const Edge& e : all[k].edges)
                std::fprintf(f, "%zu,%.3f,%.3f\n", k + 1, e.seconds, e.errorUs);
        std::fclose(f);
    }
    for (Board& b : all) {
        b.session->Disconnect();
        b.sim->Stop();
    }
    return 0;
}
