/*
 * Generates each channel's test signal and turns it into the codes of a block. DescribeSignal
 * picks the waveform and its parameters, SignalVolts evaluates them at one sample and adds noise,
 * and EncodeVolts rounds the result to a code; BlockCodes runs this chain over a block. Random
 * values are hashed from the seed and the indices rather than drawn in sequence, so blocks can be
 * computed in any order and repeated.
 */
#include "sim/signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/rng.h"

namespace korvat::sim {

namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Peak of the small noise every channel carries, as a share of the range's
// half span (about 16 codes).
constexpr double kFloorNoise = 0.0005;

// draw separates several values for the same sample: 0 is the small noise on every channel, 1 to 4
// feed the noise waveform. Channel and draw occupy separate bytes of the mixed word, so their
// streams do not coincide.
double Noise(std::uint64_t seed, unsigned channel, std::uint64_t sampleIndex, unsigned draw) {
    const std::uint64_t stream = Mix64(seed ^ (static_cast<std::uint64_t>(channel) << 56) ^
                                       (static_cast<std::uint64_t>(draw) << 48));
    return UnitInterval(Mix64(stream ^ sampleIndex));
}
}  // namespace

const char* WaveformName(Waveform w) {
    switch (w) {
        case Waveform::kSine:
            return "sine";
        case Waveform::kSquare:
            return "square";
        case Waveform::kRamp:
            return "ramp";
        case Waveform::kNoise:
            return "noise";
    }
    return "?";
}

// Channels count from 1, in groups of eight that repeat the same waveforms at a lower amplitude.
// Channel 13 has k = 4 and group 1: a square wave of 6.5 Hz at 0.8 of the scale. The largest
// share, 0.9, leaves room for the added noise without clipping.
ChannelSignal DescribeSignal(std::uint64_t seed, unsigned channel, unsigned rangeCode) {
    const unsigned k = (channel - 1) % 8;
    const unsigned group = (channel - 1) / 8;
    const Range r = RangeOf(rangeCode);
    ChannelSignal s{};
    s.wave = k == 4   ? Waveform::kSquare
             : k == 5 ? Waveform::kRamp
             : k == 7 ? Waveform::kNoise
                      : Waveform::kSine;
    s.frequencyHz = s.wave == Waveform::kNoise ? 0.0 : 0.5 * channel;
    s.amplitudeV = r.scale * (0.9 - 0.1 * group);
    s.offsetV = r.offset;
    // Multiplying the seed first keeps pairs apart that a plain sum would merge, such as seed 1
    // with channel 2 and seed 2 with channel 1.
    s.phase = kTwoPi * UnitInterval(Mix64(seed * 0x9E3779B97F4A7C15ULL + channel));
    s.noiseV = r.scale * kFloorNoise;
    return s;
}

double SignalVolts(std::uint64_t seed, unsigned channel, unsigned rangeCode, unsigned rateCode,
                   std::uint64_t sampleIndex) {
    const ChannelSignal s = DescribeSignal(seed, channel, rangeCode);
    const double t = static_cast<double>(sampleIndex) / SampleRate(rateCode);
    double v = 0.0;
    switch (s.wave) {
        case Waveform::kSine:
            v = s.amplitudeV * std::sin(kTwoPi * s.frequencyHz * t + s.phase);
            break;
        case Waveform::kSquare:
            v = std::sin(kTwoPi * s.frequencyHz * t + s.phase) >= 0.0 ? s.amplitudeV
                                                                      : -s.amplitudeV;
            break;
        case Waveform::kRamp: {
            // The phase is converted from radians to cycles. The fractional part then runs from
            // -amplitude up towards +amplitude: 0.75 of a cycle gives half the amplitude.
            const double cycles = s.frequencyHz * t + s.phase / kTwoPi;
            v = s.amplitudeV * (2.0 * (cycles - std::floor(cycles)) - 1.0);
            break;
        }
        case Waveform::kNoise: {
            // Sum of four uniforms: bell-shaped, within the amplitude.
            double sum = 0.0;
            for (unsigned d = 1; d <= 4; ++d) sum += Noise(seed, channel, sampleIndex, d);
            // The sum lies in [0, 4) around 2, so this maps it to [-1, 1) times the amplitude.
            v = s.amplitudeV * (sum - 2.0) / 2.0;
            break;
        }
    }
    v += s.noiseV * (2.0 * Noise(seed, channel, sampleIndex, 0) - 1.0);
    return v + s.offsetV;
}

std::int16_t EncodeVolts(double volts, unsigned rangeCode) {
    const Range r = RangeOf(rangeCode);
    // Positive full scale would be 32768, one more than the largest code, so it is clamped to
    // 32767. The clamp comes before the cast because converting a double outside the 16-bit range
    // is undefined.
    const double code = std::nearbyint((volts - r.offset) / r.scale * 32768.0);
    return static_cast<std::int16_t>(std::clamp(code, -32768.0, 32767.0));
}

double DecodeCode(std::int16_t code, unsigned rangeCode) {
    const Range r = RangeOf(rangeCode);
    return code / 32768.0 * r.scale + r.offset;
}

void BlockCodes(std::uint64_t seed, unsigned channel, unsigned rangeCode, unsigned rateCode,
                std::uint64_t blockIndex, std::int16_t* out, bool flat) {
    if (flat) {
        std::fill(out, out + kSamplesPerBlock, FlatCode(channel));
        return;
    }
    // Samples are numbered on across blocks, so the waveform continues without a jump: block 2
    // begins at sample 1000.
    const std::uint64_t first = blockIndex * kSamplesPerBlock;
    for (unsigned s = 0; s < kSamplesPerBlock; ++s)
        out[s] = EncodeVolts(SignalVolts(seed, channel, rangeCode, rateCode, first + s), rangeCode);
}

std::uint64_t BlockHash(const std::int16_t* codes) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned s = 0; s < kSamplesPerBlock; ++s) {
        // Going through the unsigned type keeps sign bits out of the shift: code -2 is 0xFFFE and
        // contributes FE, then FF.
        const auto u = static_cast<std::uint16_t>(codes[s]);
        h = (h ^ (u & 0xFF)) * 0x100000001B3ULL;
        h = (h ^ (u >> 8)) * 0x100000001B3ULL;
    }
    return h;
}

std::uint32_t TimerMark(unsigned rateCode, std::uint64_t blockIndex) {
    // At 100,000 samples per second a block lasts 5000 us. The product is formed in 64 bits and
    // the cast wraps it: block 858,994 gives 4,294,970,000, stored as 2704.
    const std::uint64_t usPerBlock = 1'000'000ULL * kSamplesPerBlock / SampleRate(rateCode);
    return static_cast<std::uint32_t>(blockIndex * usPerBlock);
}

}  // namespace korvat::sim
