// The round message's values as float32 volts (the layout) against int16
// codes with the range's conversion constants (the alternative): the cost
// of making and reading one 32-channel round, and its bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/board.h"
#include "publish/round_message.h"

namespace {

using korvat::acquire::kSamplesPerBlock;
constexpr unsigned kCols = 32;

// The pointers in rows lead into this object's own values and times, so a Round must outlive every
// use of its rows, and the rows of a copy would still point into the source.
struct Round {
    std::vector<float> values = std::vector<float>(kSamplesPerBlock * kCols);
    std::vector<std::int64_t> times = std::vector<std::int64_t>(kCols, 1);
    std::vector<unsigned> channels;
    korvat::acquire::Rows rows;
    Round() {
        // Volts as the driver makes them from codes (range 1, divisor 1).
        const double scale = korvat::board::RangeOf(1).scale / korvat::board::kFormat0FullScale;
        // Rows are samples and columns are channels. Sample 1 of column 2 gives 131 + 1954 = 2085,
        // less 32768 is code -30683; the modulo keeps larger sums within the int16 range.
        for (unsigned s = 0; s < kSamplesPerBlock; ++s)
            for (unsigned c = 0; c < kCols; ++c)
                values[s * kCols + c] =
                    static_cast<float>(static_cast<std::int16_t>((s * 131 + c * 977) % 65536 - 32768) * scale);
        // Channel numbers start at 1, so column c holds channel c + 1.
        for (unsigned c = 1; c <= kCols; ++c) channels.push_back(c);
        rows.columns = kCols;
        rows.values = values.data();
        rows.receiveTimeNs = times.data();
    }
};

void Float32Encode(benchmark::State& state) {
    Round r;
    // Allocated once at the largest size, so that the loop does not time this allocation;
    // EncodeRound returns the length really used.
    std::vector<unsigned char> out(korvat::publish::MaxMessageBytes(32, kCols));
    korvat::publish::RoundHeader h;
    h.board = "127.0.0.1:8000";
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = korvat::publish::EncodeRound(r.rows, r.channels.data(), h, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Float32Decode(benchmark::State& state) {
    Round r;
    std::vector<unsigned char> msg(korvat::publish::MaxMessageBytes(32, kCols));
    korvat::publish::RoundHeader h;
    // The encoding runs before resize takes its result, so the buffer still has its full size
    // while it is written and then shrinks to the exact message length passed to DecodeRound.
    msg.resize(korvat::publish::EncodeRound(r.rows, r.channels.data(), h, msg.data()));
    float block[kSamplesPerBlock];
    for (auto _ : state) {
        korvat::publish::RoundView v;
        korvat::publish::DecodeRound(msg.data(), msg.size(), &v, nullptr);
        for (unsigned c = 1; c <= kCols; ++c) v.Volts(c, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}

// The alternative: codes back from volts (exact only for code format 0 at
// divisor 1), channel after channel, and volts again on the reading side.
void Int16Encode(benchmark::State& state) {
    Round r;
    const double scale = korvat::board::RangeOf(1).scale / korvat::board::kFormat0FullScale;
    const float inv = static_cast<float>(1 / scale);
    std::vector<std::int16_t> out(kSamplesPerBlock * kCols);
    for (auto _ : state) {
        // Reads across the rows to write each channel's codes in one run. lrint rounds to the
        // nearest code, because a float product just short of a whole number would lose one if
        // truncated.
        for (unsigned c = 0; c < kCols; ++c)
            for (unsigned s = 0; s < kSamplesPerBlock; ++s)
                out[c * kSamplesPerBlock + s] =
                    static_cast<std::int16_t>(std::lrint(r.values[s * kCols + c] * inv));
        benchmark::DoNotOptimize(out.data());
    }
    // The loop writes codes only, so the header is added by calculation; 14 is the length of the
    // board name that Float32Encode sends, which keeps the two byte counts comparable.
    const double bytes = korvat::publish::HeaderBytes(14) + 8 + out.size() * 2;
    state.counters["bytes"] = bytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Int16Decode(benchmark::State& state) {
    const float scale = static_cast<float>(korvat::board::RangeOf(1).scale / korvat::board::kFormat0FullScale);
    std::vector<std::int16_t> codes(kSamplesPerBlock * kCols, 1234);
    float block[kSamplesPerBlock];
    for (auto _ : state) {
        for (unsigned c = 0; c < kCols; ++c) {
            for (unsigned s = 0; s < kSamplesPerBlock; ++s) block[s] = codes[c * kSamplesPerBlock + s] * scale;
            // Each channel overwrites block, so it is marked as used per channel; otherwise the
            // compiler could drop all conversions but the last.
            benchmark::DoNotOptimize(block);
        }
    }
    // Counts the two bytes of each code without a header, whereas Float32Decode counts its whole
    // message.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * codes.size() * 2));
}

BENCHMARK(Float32Encode);
BENCHMARK(Float32Decode);
BENCHMARK(Int16Encode);
BENCHMARK(Int16Decode);

}  // namespace
