// The clock model's cost per channel-1 block (one pair a round), against the
// session's own per-block work (bench_session.cpp) in the same program.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "acquire/clock_model.h"

namespace {

using namespace korvat;

struct Pair {
    std::uint64_t sample;
    std::int64_t hostNs;
    std::uint32_t mark;
};

// Pairs of a board at the top rate, its clock 37 ppm fast behind a link
// that delays each block by up to jitter_us at random, its mark at 1 MHz.
std::vector<Pair> MakePairs(double jitterUs) {
    constexpr double kRate = 100'000;
    constexpr std::uint64_t kBlock = 500;
    std::vector<Pair> pairs(1 << 16);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> delay(0, jitterUs * 1e3);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::uint64_t s = i * kBlock;
        const double t = 1e9 + static_cast<double>(s) * 1e9 / (kRate * (1 + 37e-6)) + 50e3;
        pairs[i] = {s, static_cast<std::int64_t>(t + delay(rng)),
                    static_cast<std::uint32_t>(std::llround(static_cast<double>(s) * 10))};
    }
    return pairs;
}

// Arguments: jitter_us (the largest delay above the least).
void BM_ClockModelAdd(benchmark::State& state) {
    const std::vector<Pair> pairs = MakePairs(static_cast<double>(state.range(0)));
    acquire::ClockModel model(100'000);
    std::size_t i = 0;
    std::uint64_t lap = 0;  // the table again, later: the samples go on rising
    const std::uint64_t lapSamples = pairs.back().sample + 500;
    const std::int64_t lapNs = pairs.back().hostNs - pairs.front().hostNs + 5'000'000;
    for (auto _ : state) {
        (void)_;
        const Pair& p = pairs[i];
        model.Add(p.sample + lap * lapSamples, p.hostNs + static_cast<std::int64_t>(lap) * lapNs,
                  p.mark, static_cast<std::uint32_t>(lap));
        if (++i == pairs.size()) {
            i = 0;
            ++lap;
        }
    }
    benchmark::DoNotOptimize(model.Estimate().rateHz);
    state.counters["per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClockModelAdd)->ArgNames({"jitter_us"})->Arg(0)->Arg(2000);

}  // namespace
