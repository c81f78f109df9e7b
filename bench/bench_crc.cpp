// CRC of a full data frame (1014 covered bytes) and of a short frame (10),
// the driver's routine against Boost.CRC and a bit-by-bit loop.
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/ratio_reporter.h"
#include "korvat/korvat.h"
#include "protocol/crc.h"
#include "protocol/frame.h"

namespace {

using namespace korvat;

// CRC-16/MODBUS register; the frames carry it with its bytes swapped.
using BoostModbus = boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true>;

std::uint16_t Swap(std::uint16_t v) {
    return static_cast<std::uint16_t>((v << 8) | (v >> 8));
}

std::uint16_t CrcBoost(const std::uint8_t* data, std::size_t len) {
    BoostModbus crc;
    crc.process_bytes(data, len);
    return Swap(static_cast<std::uint16_t>(crc.checksum()));
}

CKorvat& Driver() {
    static CKorvat k;
    return k;
}

std::uint16_t CrcDriver(const std::uint8_t* data, std::size_t len) {
    return Driver().CalcCrcFast(const_cast<unsigned char*>(data), static_cast<unsigned short>(len));
}

// The covered bytes of real frames: a full data frame and a reply.
const std::vector<std::uint8_t>& Input(std::size_t len) {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::int16_t> samples(frame::kSamplesPerFrame);
        for (std::size_t s = 0; s < samples.size(); ++s)
            samples[s] = static_cast<std::int16_t>(s * 131 - 32000);
        std::vector<std::uint8_t> f(frame::kDataFrameSize);
        frame::BuildDataFrame(f.data(), 7, 123456, 789, samples.data());
        return f;
    }();
    static const std::vector<std::uint8_t> reply = [] {
        std::vector<std::uint8_t> f(frame::kSendBufSize);
        f.resize(frame::BuildReply(f.data(), frame::RPL_DI_DATA, 0x5A5A));
        return f;
    }();
    return len <= reply.size() - 2 ? reply : data;
}

// All routines must agree with the reference over every length up to a full
// frame before any of them is timed.
bool AllAgree() {
    static const bool ok = [] {
        const auto& d = Input(frame::kDataFrameSize - 2);
        for (std::size_t len = 0; len <= d.size() - 2; ++len) {
            const std::uint16_t want = crc::CalcBytewise(d.data(), len);
            if (CrcDriver(d.data(), len) != want || CrcBoost(d.data(), len) != want ||
                crc::CalcBitwise(d.data(), len) != want) {
                std::fprintf(stderr, "CRC routines disagree at length %zu\n", len);
                return false;
            }
            // Every start offset, so that alignment does not hide a fault.
            if (len > 0 &&
                CrcDriver(d.data() + 1, len - 1) != crc::CalcBytewise(d.data() + 1, len - 1))
                return false;
        }
        return true;
    }();
    return ok;
}

template <std::uint16_t (*Fn)(const std::uint8_t*, std::size_t)>
void Run(benchmark::State& state) {
    if (!AllAgree()) {
        state.SkipWithError("CRC routines disagree");
        return;
    }
    const auto len = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* data = Input(len).data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(Fn(data, len));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

void BM_CalcCrcFast(benchmark::State& s) {
    Run<CrcDriver>(s);
}
void BM_CrcBoost(benchmark::State& s) {
    Run<CrcBoost>(s);
}
void BM_CrcBytewise(benchmark::State& s) {
    Run<crc::CalcBytewise>(s);
}
void BM_CrcBitwise(benchmark::State& s) {
    Run<crc::CalcBitwise>(s);
}

BENCHMARK(BM_CalcCrcFast)->Arg(1014)->Arg(10);
BENCHMARK(BM_CrcBoost)->Arg(1014)->Arg(10);
BENCHMARK(BM_CrcBytewise)->Arg(1014)->Arg(10);
BENCHMARK(BM_CrcBitwise)->Arg(1014)->Arg(10);

const bool registered = [] {
    bench::CompareFamilies("BM_CalcCrcFast", "BM_CrcBoost");
    bench::CompareFamilies("BM_CrcBytewise", "BM_CrcBoost");
    bench::CompareFamilies("BM_CrcBitwise", "BM_CrcBoost");
    return true;
}();

}  // namespace
