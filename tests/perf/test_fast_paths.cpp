// The fast paths of the data path store exactly what the plain evaluation
// stores: the conversion at divisor 1 for every code, in every format and
// range, unknown format and range values included.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <thread>

#include "driver/impl.h"
#include "protocol/frame.h"

namespace {

using korvat::detail::Impl;
using korvat::frame::kSamplesPerFrame;

// Double precision in the written order, single precision after the
// normalisation and after the range formula; any format other than 0 is
// format 1, any range other than 0 and 2 is range 1.
float Reference(short code, int format, unsigned range) {
    if (format != 0) {
        const float n = static_cast<float>(code / 8192.0);
        return static_cast<float>(n * 10.0 / 1u);
    }
    const float n = static_cast<float>(code / 32768.0);
    if (range == 0) return static_cast<float>(n * 5.0 / 1u);
    if (range == 2) return static_cast<float>(n * 10.0 / 1u - 10.0);
    return static_cast<float>(n * 10.0 / 1u);
}

TEST(FastConversion, EveryCodeAtDivisorOneEqualsTheDoubleEvaluation) {
    auto owner = std::make_unique<CKorvat>();
    CKorvat& k = *owner;
    for (int format : {0, 1, 2, -1}) {
        for (unsigned range : {0u, 1u, 2u, 3u, 255u}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " range " << range);
            k.m_nCodeFormat = format;
            k.m_AIRange = static_cast<unsigned char>(range);
            for (int first = -32768; first <= 32767; first += static_cast<int>(kSamplesPerFrame)) {
                for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
                    k.m_AICode2[5][s] =
                        static_cast<short>(std::min(first + static_cast<int>(s), 32767));
                Impl::Convert(k, 1, 5);
                for (std::size_t s = 0; s < kSamplesPerFrame; ++s) {
                    const short code = k.m_AICode2[5][s];
                    const float want = Reference(code, format, range);
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(k.m_fAIVolt[13][s]),
                              std::bit_cast<std::uint32_t>(want))
                        << "code " << code << ": " << k.m_fAIVolt[13][s] << " want " << want;
                }
            }
        }
    }
}

// The range read per sample while another thread keeps changing it: every
// sample carries the volts of one of the two ranges, never a blend of them.
TEST(FastConversion, RangeChangedDuringABlock) {
    auto owner = std::make_unique<CKorvat>();
    CKorvat& k = *owner;
    for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
        k.m_AICode4[1][s] = static_cast<short>(s * 131 - 30000);
    k.m_AIRange = 0;
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        for (unsigned r = 0; !done.load(std::memory_order_relaxed); r ^= 2)
            k.m_AIRange.store(static_cast<unsigned char>(r), std::memory_order_relaxed);
    });
    int bad = 0;
    for (int block = 0; block < 2000 && bad == 0; ++block) {
        Impl::Convert(k, 3, 1);
        for (std::size_t s = 0; s < kSamplesPerFrame; ++s) {
            const short code = k.m_AICode4[1][s];
            const float v = k.m_fAIVolt[25][s];
            if (v != Reference(code, 0, 0) && v != Reference(code, 0, 2)) {
                ADD_FAILURE() << "block " << block << " sample " << s << ": " << v;
                ++bad;
                break;
            }
        }
    }
    done = true;
    flipper.join();
}

}  // namespace
