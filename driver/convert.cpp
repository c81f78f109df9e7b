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
            case 0: return static_cast<float>(n * 5.0 / divisor);
            case 2: return static_cast<float>(n * 10.0 / divisor - 10.0);
            default: return static_cast<float>(n * 10.0 / divisor);
        }
    }
    const float n = static_cast<float>(code / 8192.0);
    return static_cast<float>(n * 10.0 / divisor);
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
    for (std::size_t s = 0; s < kSamplesPerFrame; ++s) {
        // Format and range are read per sample: a change takes effect at the next one.
        const int format = k.m_nCodeFormat.load(std::memory_order_relaxed);
        const unsigned range = k.m_AIRange.load(std::memory_order_relaxed);
        volts[s] = ToVolts(codes[s], format, range, divisor);
    }
}

}  // namespace korvat::detail
