// Streams made plane by plane read back through zlib, the inflater HDF5's
// deflate filter uses, byte for byte: every split point, element sizes 1 to
// 8, planes too long for one stored block, bytes past the last element,
// planes of one value, of noise and of a skew that needs codes longer than
// deflate allows. The split Choose takes never makes a larger stream than the
// deflater alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "files/plane_deflate.h"
#include "files/shuffle.h"
#include "sim/signal.h"

namespace korvat::test {
namespace {

using Bytes = std::vector<unsigned char>;

// Byte values with Fibonacci counts: a Huffman code of them is far deeper
// than deflate's 15 bits.
Bytes Skewed(std::size_t n) {
    Bytes out;
    std::uint64_t a = 1, b = 1;
    for (unsigned v = 0; out.size() < n; ++v) {
        for (std::uint64_t k = 0; k < a && out.size() < n; ++k)
            out.push_back(static_cast<unsigned char>(v));
        const std::uint64_t c = a + b;
        a = b;
        b = c;
    }
    return out;
}

// A volts chunk of the simulated board's signals as the host decodes them
// (rows x 32 channels of float32), shuffled as the writer hands it over.
Bytes SimulatedChunk(unsigned rounds) {
    constexpr unsigned kChannels = 32, kSamples = 500;
    std::vector<float> v(std::size_t{rounds} * kSamples * kChannels);
    std::int16_t codes[kSamples];
    for (unsigned r = 0; r < rounds; ++r)
        for (unsigned c = 1; c <= kChannels; ++c) {
            sim::BlockCodes(1, c, 1, 3, r, codes);
            for (unsigned s = 0; s < kSamples; ++s)
                v[(std::size_t{r} * kSamples + s) * kChannels + c - 1] =
                    static_cast<float>(sim::DecodeCode(codes[s], 1));
        }
    Bytes raw(v.size() * 4), out(v.size() * 4);
    std::memcpy(raw.data(), v.data(), raw.size());
    files::Shuffle(raw.data(), raw.size(), 4, out.data());
    return out;
}

Bytes Inflate(const Bytes& stream, std::size_t n) {
    Bytes out(n + 1);
    uLongf size = static_cast<uLongf>(out.size());
    const int rc = uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size()));
    if (rc != Z_OK) return {};
    out.resize(size);
    return out;
}

TEST(PlaneDeflate, EverySplitReadsBackThroughZlib) {
    std::mt19937 g(1);
    Bytes noise(300001);
    for (auto& b : noise) b = static_cast<unsigned char>(g());
    const struct {
        const char* what;
        Bytes bytes;
        std::size_t elementSize;
    } cases[] = {
        {"one byte", Bytes{42}, 4},
        {"fewer bytes than an element", Bytes{1, 2, 3}, 8},
        {"bytes past the last element", Bytes(noise.begin(), noise.begin() + 103), 4},
        {"noise, planes longer than a stored block", noise, 4},
        {"noise without planes", Bytes(noise.begin(), noise.begin() + 70000), 1},
        {"one value throughout", Bytes(200000, 7), 2},
        {"a skew deeper than 15 bits", Skewed(200000), 1},
        {"a skew in every plane", Skewed(160000), 8},
        {"the simulated board's volts", SimulatedChunk(4), 4},
    };
    for (int level : {1, 6}) {
        files::Deflater d(level);
        for (const auto& c : cases) {
            const std::size_t n = c.bytes.size();
            Bytes out(files::PlaneBound(d, n, c.elementSize));
            for (std::size_t from = 0; from <= c.elementSize; ++from) {
                SCOPED_TRACE(testing::Message()
                             << c.what << ", level " << level << ", from " << from);
                const std::size_t size = files::PlaneDeflate(d, c.bytes.data(), n, c.elementSize,
                                                             from, out.data(), out.size());
                ASSERT_GT(size, 0u);
                const Bytes back = Inflate(Bytes(out.begin(), out.begin() + size), n);
                ASSERT_EQ(back.size(), n);
                EXPECT_TRUE(back == c.bytes);
            }
            Bytes scratch(out.size());
            const std::size_t from = files::ChooseFrom(d, c.bytes.data(), n, c.elementSize,
                                                       scratch.data(), scratch.size());
            SCOPED_TRACE(c.what);
            EXPECT_LE(files::PlaneDeflate(d, c.bytes.data(), n, c.elementSize, from, out.data(),
                                          out.size()),
                      files::PlaneDeflate(d, c.bytes.data(), n, c.elementSize, 0, out.data(),
                                          out.size()));
        }
    }
}

TEST(PlaneDeflate, TheBoardsLowPlanesGoWithoutMatchingAndAStreamTooLargeFails) {
    files::Deflater d(1);
    const Bytes sine = SimulatedChunk(4);
    Bytes scratch(files::PlaneBound(d, sine.size(), 4));
    // The low planes are noise or few values: matching them gains nothing.
    EXPECT_GE(files::ChooseFrom(d, sine.data(), sine.size(), 4, scratch.data(), scratch.size()),
              1u);
    Bytes small(100);
    EXPECT_EQ(files::PlaneDeflate(d, sine.data(), sine.size(), 4, 2, small.data(), small.size()),
              0u);
}

}  // namespace
}  // namespace korvat::test
