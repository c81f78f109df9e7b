// The in-process data path: conversion of one block per format and range, and
// the whole handling of one data frame (CRC test, acknowledgement into a
// counting stub, copy, conversion, callback).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/impl.h"
#include "protocol/frame.h"
#include "support/send_hook.h"

namespace {

using namespace korvat;
using korvat::detail::Impl;

std::vector<std::int16_t> Codes() {
    std::vector<std::int16_t> c(frame::kSamplesPerFrame);
    for (std::size_t s = 0; s < c.size(); ++s) c[s] = static_cast<std::int16_t>(s * 131 - 32768);
    return c;
}

// Arguments: code format, input range, divisor of the channel.
void BM_Convert(benchmark::State& state) {
    auto k = std::make_unique<CKorvat>();
    k->m_nCodeFormat.store(static_cast<int>(state.range(0)));
    k->m_AIRange.store(static_cast<unsigned char>(state.range(1)));
    k->m_AIGain1[3].store(static_cast<unsigned short>(state.range(2)));
    const auto codes = Codes();
    for (std::size_t s = 0; s < codes.size(); ++s) k->m_AICode1[3][s] = codes[s];
    for (auto _ : state) {
        (void)_;
        Impl::Convert(*k, 0, 3);
        benchmark::DoNotOptimize(k->m_fAIVolt[3][0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * frame::kSamplesPerFrame));
}
BENCHMARK(BM_Convert)
    ->ArgNames({"format", "range", "divisor"})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({0, 2, 1})
    ->Args({1, 1, 1})
    ->Args({0, 1, 3})
    ->Args({1, 1, 3});

struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
};

void CountSend(void* user, const unsigned char*, int, const KorvatSockAddr&) {
    ++static_cast<Counts*>(user)->sent;
}
void CountData(void* user, unsigned short, float* volts, unsigned short) {
    benchmark::DoNotOptimize(volts[0]);
    ++static_cast<Counts*>(user)->delivered;
}

// Arguments: channel (0: channels 1 to 32 in turn, as a board sends them, so
// that each frame meets rows the last 31 frames did not touch); 1 to break
// the CRC (frame dropped).
void BM_HandleDataFrame(benchmark::State& state) {
    auto k = std::make_unique<CKorvat>();
    Counts counts;
    k->SetCallBackBrdAIGetData(CountData, &counts);
    k->StartSample();
    const auto codes = Codes();
    const auto only = static_cast<std::uint16_t>(state.range(0));
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint16_t ch = 1; ch <= frame::kChannels; ++ch) {
        if (only != 0 && ch != only) continue;
        std::vector<std::uint8_t> f(frame::kDataFrameSize);
        frame::BuildDataFrame(f.data(), ch, 1, 2, codes.data());
        if (state.range(1) != 0) f[frame::kDataFrameSize - 1] ^= 1;
        frames.push_back(std::move(f));
    }
    const net::SockAddrV4 source{};  // the board's address of an object never opened
    const bool good = state.range(1) == 0;
    {
        // Each frame acknowledged once, counted by the tests' send hook;
        // outside the timed loop, whose frames go unsent (no socket).
        const korvat::test::SendHooked hooked(*k, &CountSend, &counts);
        for (const auto& f : frames) Impl::Receive(*k, f.data(), f.size(), source);
        if (counts.sent != (good ? frames.size() : 0)) {
            state.SkipWithError("frames not acknowledged as expected");
            return;
        }
    }
    counts = {};
    std::size_t next = 0;
    for (auto _ : state) {
        (void)_;
        Impl::Receive(*k, frames[next].data(), frames[next].size(), source);
        next = next + 1 == frames.size() ? 0 : next + 1;
    }
    const auto want = good ? state.iterations() : 0;
    if (counts.delivered != static_cast<std::uint64_t>(want))
        state.SkipWithError("frames not handled as expected");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame::kDataFrameSize));
}
BENCHMARK(BM_HandleDataFrame)
    ->ArgNames({"channel", "badcrc"})
    ->Args({1, 0})
    ->Args({32, 0})
    ->Args({0, 0})
    ->Args({5, 1});

}  // namespace
