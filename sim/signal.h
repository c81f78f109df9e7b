// What the simulated board measures: the board's nominal rate table and
// input ranges (protocol/board.h) and a deterministic signal per channel.
// Everything here is a pure function of the seed, the channel, the codes and
// the sample index, so that a test can regenerate any block the board sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/board.h"

namespace korvat::sim {

// The board's facts, under the names the simulator has always used.
using board::kChannels;
using board::kRangeCodes;
using board::kRateCodes;
using board::kSamplesPerBlock;
using board::Range;
using board::RangeOf;
// Rate code to samples per second per channel: the nominal table. All 32
// channels are sampled at that rate; code 3 makes 100 kS/s per channel,
// 6,400 frames/s in all.
inline constexpr const auto& kSampleRates = board::kNominalSampleRates;

// Samples per second per channel of a rate code (code must be below kRateCodes).
inline constexpr std::uint32_t SampleRate(unsigned rateCode) {
    return board::NominalSampleRate(rateCode);
}
// Data frames per second, all channels together.
inline constexpr double FramesPerSecond(unsigned rateCode) {
    return board::NominalFramesPerSecond(rateCode);
}

enum class Waveform : std::uint8_t { kSine, kSquare, kRamp, kNoise };

// The signal of one channel in one range. Every channel also carries a small
// noise (noiseV peak), so that no two blocks of a channel are alike.
struct ChannelSignal {
    Waveform wave;
    double frequencyHz;  // 0 for kNoise
    double amplitudeV;   // peak, around offsetV
    double offsetV;      // centre of the range
    double phase;        // radians, from the seed
    double noiseV;
};
ChannelSignal DescribeSignal(std::uint64_t seed, unsigned channel, unsigned rangeCode);
const char* WaveformName(Waveform w);

// The channel's volts at a sample index (counted from the start of
// streaming) at a rate, before encoding.
double SignalVolts(std::uint64_t seed, unsigned channel, unsigned rangeCode, unsigned rateCode,
                   std::uint64_t sampleIndex);
// Nearest code for volts in a range, clamped to the 16-bit codes.
std::int16_t EncodeVolts(double volts, unsigned rangeCode);
// The volts the host computes from a code.
double DecodeCode(std::int16_t code, unsigned rangeCode);

// The 500 codes of block blockIndex of a channel, as the board sends them;
// flat: all FlatCode(channel).
void BlockCodes(std::uint64_t seed, unsigned channel, unsigned rangeCode, unsigned rateCode,
                std::uint64_t blockIndex, std::int16_t* out, bool flat = false);
// The code of every sample of a channel whose signal is flat: a level of its
// own per channel, from -31000 (channel 1) to 31000 (channel 32), in any range.
inline constexpr std::int16_t FlatCode(unsigned channel) {
    return static_cast<std::int16_t>((2 * static_cast<int>(channel) - 33) * 1000);
}
// A 64-bit fingerprint of 500 codes (FNV-1a over their little-endian bytes).
std::uint64_t BlockHash(const std::int16_t* codes);
// Timer mark of a block: microseconds from the start of streaming to its
// first sample, modulo 2^32.
std::uint32_t TimerMark(unsigned rateCode, std::uint64_t blockIndex);

}  // namespace korvat::sim
