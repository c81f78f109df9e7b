// The HDF5 writer of korvat acquire: rounds of 32 channels of the simulated
// board's signals (decoded from its codes, as the host sees them) written
// with each --compress setting, on the cores the process may use (taskset).
// Reports the volts' rate (bytes/s), frames per second and that rate as a
// multiple of the board's top rate, the file's size against the raw volts and
// times, and the writing thread's allocations per round while it writes
// (operator new apart from the malloc family that HDF5 and libdeflate use).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "files/writer.h"
#include "sim/signal.h"

namespace {

using namespace korvat;

constexpr unsigned kChannels = 32;
constexpr std::size_t kRoundsKept = 200;      // distinct rounds, then repeated
constexpr double kTopFramesPerSecond = 6400;  // 32 channels at 100 kS/s

// Rounds as the assembler hands them out: 500 rows x 32 columns.
const std::vector<std::vector<float>>& Rounds() {
    static const auto rounds = [] {
        std::vector<std::vector<float>> out(kRoundsKept, std::vector<float>(500 * kChannels));
        std::int16_t codes[500];
        for (std::size_t r = 0; r < kRoundsKept; ++r)
            for (unsigned c = 1; c <= kChannels; ++c) {
                sim::BlockCodes(1, c, 1, 3, r, codes);
                for (unsigned s = 0; s < 500; ++s)
                    out[r][s * kChannels + c - 1] =
                        static_cast<float>(sim::DecodeCode(codes[s], 1));
            }
        return out;
    }();
    return rounds;
}

void BM_Hdf5Writer(benchmark::State& state) {
    const auto compression = static_cast<files::Compression>(state.range(0));
    const std::size_t roundsPerFile = 400;  // 200,000 rows, 25.6 MB of volts
    files::RecordingInfo info;
    for (unsigned c = 1; c <= kChannels; ++c) info.channels.push_back(c);
    info.sampleRate = 100000;
    info.board = "bench";
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("korvat-bench-" + std::to_string(getpid()) + ".h5"))
                                 .string();
    std::vector<std::int64_t> times(kChannels, 1);
    double fileBytes = 0, rawBytes = 0;
    std::uint64_t rounds = 0;
    bench::Allocations counted;
    for (auto _ : state) {
        auto w = files::OpenHdf5(path, path, info, compression);
        const bench::Allocations before = bench::CountedAllocations();
        bench::CountAllocations(true);
        for (std::size_t r = 0; r < roundsPerFile; ++r) {
            acquire::Rows rows;
            rows.round = r;
            rows.columns = kChannels;
            rows.values = Rounds()[r % kRoundsKept].data();
            rows.receiveTimeNs = times.data();
            rows.pkgCnt = static_cast<std::uint32_t>(r);
            rows.haveCount = rows.fromChannel1 = true;
            w->Write(rows);
        }
        bench::CountAllocations(false);
        const bench::Allocations after = bench::CountedAllocations();
        counted.news += after.news - before.news;
        counted.mallocs += after.mallocs - before.mallocs;
        w->Close({});
        state.PauseTiming();
        fileBytes += static_cast<double>(std::filesystem::file_size(path));
        rawBytes += roundsPerFile * 500.0 * (4.0 * kChannels + 8.0);
        rounds += roundsPerFile;
        state.ResumeTiming();
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(rounds * 500 * kChannels * 4));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(rounds * kChannels), benchmark::Counter::kIsRate);
    state.counters["x_top_rate"] = benchmark::Counter(
        static_cast<double>(rounds * kChannels) / kTopFramesPerSecond, benchmark::Counter::kIsRate);
    state.counters["size_ratio"] = fileBytes / rawBytes;
    state.counters["new/round"] = static_cast<double>(counted.news) / static_cast<double>(rounds);
    state.counters["malloc/round"] =
        static_cast<double>(counted.mallocs) / static_cast<double>(rounds);
    static const char* const kNames[] = {"none", "fast", "best"};
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_Hdf5Writer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
