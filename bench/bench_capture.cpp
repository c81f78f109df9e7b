// What a capture costs the simulated board's thread per datagram: the pcap
// headers with their checksums alone, and the whole tap (headers, copy into
// the buffer) while the capture's writer thread writes the file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "sim/capture.h"
#include "sim/pcap.h"

namespace {

using namespace korvat::sim;

// The addresses do not change the cost.
const Endpoint kBoard{0x0100007F, 8000};
const Endpoint kHost{0x0100007F, 40000};

void BM_PcapHeaders(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::uint8_t out[pcap::kRecordOverhead];
    std::uint16_t id = 0;
    for (auto _ : state) {
        pcap::RecordHeaders(out, 1, kBoard, kHost, payload.data(), payload.size(), id++);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PcapHeaders)->Arg(18)->Arg(1014);

void BM_CaptureDatagram(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "korvat-bench-capture.pcap";
    Capture capture;
    if (!capture.Open(path.string())) {
        state.SkipWithError("cannot write the capture file");
        return;
    }
    const std::vector<std::uint8_t> payload(1014, 0x5A);
    for (auto _ : state) capture.Datagram(kBoard, kHost, payload.data(), payload.size());
    capture.Close();
    state.counters["missed"] = static_cast<double>(capture.Missed());
    std::filesystem::remove(path);
}
BENCHMARK(BM_CaptureDatagram);

}  // namespace
