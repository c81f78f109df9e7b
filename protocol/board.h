// Facts of the Pellix board that every layer shares: its channels and
// blocks, the buffer sizes its frames need, how the host turns codes into
// volts, and the rate table a board plays by default. The driver's public
// header spells these sizes out as literals; the driver checks them here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvat::board {

inline constexpr unsigned kChannels = 32;  // analog inputs, 1-32 on the wire
inline constexpr unsigned kGroupSize = 8;  // channels per code buffer and divisor table
inline constexpr unsigned kGroups = kChannels / kGroupSize;
inline constexpr unsigned kSamplesPerBlock = 500;  // samples per data frame and per callback
inline constexpr std::size_t kRowSize = 501;       // code and volt rows; entry 500 unused
inline constexpr std::size_t kSendBufSize = 256;   // the longest command frame fits
inline constexpr std::size_t kRcvBufSize = 3000;   // the longest datagram taken
inline constexpr std::size_t kIPDataSize = 12;     // the address record

// The host's conversion at divisor 1, code format 0:
// volts = code / kFormat0FullScale * scale + offset.
struct Range {
    double scale;
    double offset;
    constexpr double Low() const { return offset - scale; }
    constexpr double High() const { return offset + scale; }
};
inline constexpr unsigned kRangeCodes = 3;
inline constexpr std::array<Range, kRangeCodes> kRanges = {{
    {5.0, 0.0},     // 0: +-5 V
    {10.0, 0.0},    // 1: +-10 V, the board's default
    {10.0, -10.0},  // 2: 0 to -20 V
}};
inline constexpr unsigned kDefaultRangeCode = 1;
// The range of a code; a code the host does not know converts as range 1.
constexpr Range RangeOf(unsigned rangeCode) {
    return kRanges[rangeCode < kRangeCodes ? rangeCode : kDefaultRangeCode];
}
inline constexpr double kFormat0FullScale = 32768.0;
// Code format 1 ignores the range: volts = code / kFormat1FullScale * kFormat1Scale.
inline constexpr double kFormat1FullScale = 8192.0;
inline constexpr double kFormat1Scale = 10.0;

// Nominal samples per second per channel of each rate code: what the
// simulated board plays and what the acquisition library assumes unless told
// the board's real rate. The board alone knows what a code means.
inline constexpr std::array<std::uint32_t, 4> kNominalSampleRates = {1'000, 10'000, 50'000,
                                                                     100'000};
inline constexpr unsigned kRateCodes = static_cast<unsigned>(kNominalSampleRates.size());

// Samples per second per channel of a rate code (code below kRateCodes).
constexpr std::uint32_t NominalSampleRate(unsigned rateCode) {
    return kNominalSampleRates[rateCode];
}
// Data frames per second, all channels together.
constexpr double NominalFramesPerSecond(unsigned rateCode) {
    return static_cast<double>(NominalSampleRate(rateCode)) * kChannels / kSamplesPerBlock;
}

}  // namespace korvat::board
