// Code-to-voltage conversion: one implementation for the four groups.
#include "driver/impl.h"
#include "protocol/frame.h"

namespace korvat::detail {

using namespace korvat::frame;

namespace {
// Evaluated in double in the written order, rounded to float after the
// normalisation and after the range formula.
inline float ToVolts(short code, int format, unsigned range, unsigned divisor) {
    if (format == 0) {
        const float n = static_cast<float>(code / 32768.0);
        switch (range) {
            case 0:
                return static_cast<float>(n * 5.0 / divisor);
            case 2:
                return static_cast<float>(n * 10.0 / divisor - 10.0);
            default:
                return static_cast<float>(n * 10.0 / divisor);
        }
    }
    const float n = static_cast<float>(code / 8192.0);
    return static_cast<float>(n * 10.0 / divisor);
}

// At divisor 1 every step of that evaluation is exact: a code has at most 16
// significant bits and every scaled result fits float's 24. One float multiply
// by a power-of-two multiple of 5 or 10, then the offset of range 2, gives the
// same value bit for bit without a division.
struct Exact {
    float scale;
    float offset;
};
constexpr Exact kExact[4] = {
    {5.0f / 32768.0f, 0.0f},     // format 0, range 0
    {10.0f / 32768.0f, 0.0f},    // format 0, range 1 (and any unknown range)
    {10.0f / 32768.0f, -10.0f},  // format 0, range 2
    {10.0f / 8192.0f, 0.0f},     // format 1, range not consulted
};
inline const Exact& ExactFor(int format, unsigned range) {
    if (format != 0) return kExact[3];
    return kExact[range == 0 ? 0 : range == 2 ? 2 : 1];
}

// The first sample from s on whose format or range read differs from the run's
// (kSamplesPerFrame if none), reading each sample's pair once, in order; the
// pair that sample read is left in *format and *range. Four reads per turn:
// the loop's own branch costs as much as a read.
inline std::size_t RunEnd(const CKorvat& k, std::size_t s, int* format, unsigned* range) {
    const int runFormat = *format;
    const unsigned runRange = *range;
    auto differs = [&] {
        *format = k.m_nCodeFormat.load(std::memory_order_relaxed);
        *range = k.m_AIRange.load(std::memory_order_relaxed);
        return *format != runFormat || *range != runRange;
    };
    for (; s + 4 <= kSamplesPerFrame; s += 4) {
        if (differs()) return s;
        if (differs()) return s + 1;
        if (differs()) return s + 2;
        if (differs()) return s + 3;
    }
    for (; s < kSamplesPerFrame; ++s)
        if (differs()) return s;
    return kSamplesPerFrame;
}
}  // namespace

void Impl::Convert(CKorvat& k, unsigned group, unsigned char index) {
    if (index >= kGroupSize || group >= 4) return;
    const short* codes = (group == 0   ? k.m_AICode1
                          : group == 1 ? k.m_AICode2
                          : group == 2 ? k.m_AICode3
                                       : k.m_AICode4)[index];
    const std::atomic<unsigned short>* gains = group == 0   ? k.m_AIGain1
                                               : group == 1 ? k.m_AIGain2
                                               : group == 2 ? k.m_AIGain3
                                                            : k.m_AIGain4;
    const unsigned divisor = gains[index].load(std::memory_order_relaxed);
    float* volts = k.m_fAIVolt[group * kGroupSize + index];
    // Format and range are read once per sample, in sample order, so a change
    // takes effect at the next sample.
    if (divisor != 1) {
        // The divisions set the pace here; the reads ride along.
        for (std::size_t s = 0; s < kSamplesPerFrame; ++s) {
            const int format = k.m_nCodeFormat.load(std::memory_order_relaxed);
            const unsigned range = k.m_AIRange.load(std::memory_order_relaxed);
            volts[s] = ToVolts(codes[s], format, range, divisor);
        }
        return;
    }
    // At divisor 1 the reads are the larger part: read ahead while they stay
    // the same, then convert that run of samples in one go.
    int format = k.m_nCodeFormat.load(std::memory_order_relaxed);
    unsigned range = k.m_AIRange.load(std::memory_order_relaxed);
    std::size_t s = 0;
    while (s < kSamplesPerFrame) {
        const Exact& e = ExactFor(format, range);
        const std::size_t end = RunEnd(k, s + 1, &format, &range);
        for (std::size_t i = s; i < end; ++i)
            volts[i] = static_cast<float>(codes[i]) * e.scale + e.offset;
        s = end;
    }
}

}  // namespace korvat::detail
