// The trigger detector's cost per block of its channel, against the
// session's own per-block work (bench_session.cpp) in the same program: the
// detector looks at one channel's block per round, every sample of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "acquire/trigger.h"

namespace {

using namespace korvat;

// Arguments: crossings (0: a flat signal that never fires; n: a square wave
// crossing the level every n samples, each crossing an event), lost_every
// (0: none; n: every n-th block lost).
void BM_TriggerBlock(benchmark::State& state) {
    const auto every = static_cast<std::size_t>(state.range(0));
    const auto lostEvery = static_cast<std::uint64_t>(state.range(1));
    acquire::TriggerSpec spec;
    spec.edge = acquire::Edge::kEither;
    spec.level = 0.5;
    spec.hysteresis = 0.1;
    acquire::TriggerDetector detector(spec);
    // Two blocks used by turns: the wave goes on across block edges.
    constexpr std::size_t kBlock = acquire::kSamplesPerBlock;
    std::vector<float> volts(2 * kBlock);
    for (std::size_t s = 0; s < volts.size(); ++s)
        volts[s] = every == 0 ? 0.25f : ((s / every) % 2 ? 1.f : 0.f);
    std::uint64_t block = 0, events = 0;
    for (auto _ : state) {
        (void)_;
        const std::uint64_t first = block * kBlock;
        if (lostEvery != 0 && block % lostEvery == lostEvery - 1)
            detector.Lose(first, kBlock);
        else
            detector.Scan(first, volts.data() + (block & 1) * kBlock, kBlock, 1,
                          [&events](std::uint64_t) { ++events; });
        ++block;
    }
    benchmark::DoNotOptimize(events);
    state.SetItemsProcessed(static_cast<std::int64_t>(block * kBlock));
    state.counters["per_block"] = benchmark::Counter(
        static_cast<double>(block), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_TriggerBlock)
    ->ArgNames({"crossings", "lost_every"})
    ->Args({0, 0})
    ->Args({50, 0})
    ->Args({50, 10});

}  // namespace
