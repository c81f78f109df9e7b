// Code-to-voltage conversion: one implementation for the four groups.
#include "driver/impl.h"
#include "protocol/board.h"
#include "protocol/frame.h"

namespace korvat::detail {

using namespace korvat::frame;

namespace {
// Evaluated in double in the written order, rounded to float after the
// normalisation and after the range formula.
inline float ToVolts(short code, int format, unsigned range, unsigned divisor) {
    if (format == 0) {
        const board::Range r = board::RangeOf(range);
        const float n = static_cast<float>(code / board::kFormat0FullScale);
        return static_cast<float>(n * r.scale / divisor + r.offset);
    }
    const float n = static_cast<float>(code / board::kFormat1FullScale);
    return static_cast<float>(n * board::kFormat1Scale / divisor);
}

// At divisor 1 every step of that evaluation is exact: a code has at most 16
// significant bits and every scaled result fits float's 24. One float multiply
// by a power-of-two multiple of 5 or 10, then the range's offset, gives the
// same value bit for bit without a division.
struct Exact {
    float scale;
    float offset;
};
constexpr Exact ExactOf(const board::Range& r) {
    return {static_cast<float>(r.scale / board::kFormat0FullScale), static_cast<float>(r.offset)};
}
constexpr Exact kExact[board::kRangeCodes + 1] = {
    ExactOf(board::kRanges[0]),
    ExactOf(board::kRanges[1]),
    ExactOf(board::kRanges[2]),
    {static_cast<float>(board::kFormat1Scale / board::kFormat1FullScale), 0.0f},  // format 1
};
static_assert(board::kRangeCodes == 3);
inline const Exact& ExactFor(int format, unsigned range) {
    if (format != 0) return kExact[board::kRangeCodes];
    return kExact[range < board::kRangeCodes ? range : board::kDefaultRangeCode];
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
