// The live view's min/max reduction: every sample counts, lost blocks stay
// gaps, columns sit on a grid fixed in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "view/reducer.h"

namespace korvat::view {
namespace {

constexpr unsigned kN = Reducer::kSamplesPerBlock;

// Adds rounds [from, to) of a channel, every sample at volts except those
// spiked: sample index -> volts.
void Fill(Reducer& r, unsigned channel, std::uint64_t from, std::uint64_t to, float volts,
          const std::vector<std::pair<std::uint64_t, float>>& spikes = {}) {
    std::vector<float> block(kN);
    for (std::uint64_t round = from; round < to; ++round) {
        std::fill(block.begin(), block.end(), volts);
        for (const auto& [at, v] : spikes)
            if (at / kN == round) block[at % kN] = v;
        r.Add(channel, round, block.data());
    }
}

TEST(ViewScale, CodesRoundAndClampToTheRange) {
    const Scale s{10.0, 0.0};
    EXPECT_EQ(s.Code(0.0f), 0);
    EXPECT_EQ(s.Code(5.0f), 16384);
    EXPECT_EQ(s.Code(-10.0f), -32768);
    EXPECT_EQ(s.Code(10.0f), 32767);  // full scale is one code short
    EXPECT_EQ(s.Code(25.0f), 32767);  // beyond the range: clamped
    EXPECT_EQ(s.Code(-25.0f), -32768);
    const Scale shifted{10.0, -10.0};  // -20 to 0 V
    EXPECT_EQ(shifted.Code(-10.0f), 0);
    EXPECT_NEAR(shifted.Volts(shifted.Code(-3.3f)), -3.3, 10.0 / 32768);
}

// A spike of one sample in 10 s at 100 kS/s, at every window and width: the
// column holding it shows it, and no other column does.
TEST(ViewReducer, OneSampleSpikeSurvivesEveryWindowAndWidth) {
    const double rate = 100'000;
    const Scale scale{10.0, 0.0};
    Reducer r(rate, scale, 2);
    const std::uint64_t rounds = 10 * 100'000 / kN + 1;  // 10 s, then the round under way
    const std::uint64_t end = (rounds - 1) * kN;
    const std::uint64_t up = end - 123'457, down = end - 4'321;
    Fill(r, 2, 0, rounds, 1.0f, {{up, 7.5f}, {down, -6.0f}});
    ASSERT_EQ(r.End(), end);

    struct Case {
        double window;
        unsigned width;
    };
    for (const Case c : {Case{10, 100}, Case{10, 1000}, Case{10, 4000}, Case{2, 333}, Case{1, 1234},
                         Case{0.5, 3000}, Case{0.1, 16}, Case{0.1, 4000}}) {
        SCOPED_TRACE(testing::Message() << c.window << " s in " << c.width << " columns");
        std::vector<Column> cols(c.width);
        const double edge = r.Reduce(2, c.window, c.width, cols.data());
        const double perPixel = c.window * rate / c.width;
        EXPECT_NEAR(edge * rate, static_cast<double>(end), perPixel + 1);
        const double start = edge * rate - c.window * rate;
        for (const auto& [at, v] : {std::pair{up, 7.5f}, std::pair{down, -6.0f}}) {
            if (at < start) continue;  // before this window
            const auto where = static_cast<long>((at - start) / perPixel);
            long found = -1;
            for (unsigned i = 0; i < c.width; ++i) {
                const std::int16_t code = v > 0 ? cols[i].max : cols[i].min;
                if (code == scale.Code(v)) {
                    EXPECT_EQ(found, -1) << "shown twice";
                    found = i;
                }
            }
            ASSERT_GE(found, 0) << "spike of " << v << " V lost";
            EXPECT_LE(std::abs(found - where), 1);
        }
        // Everything else is the flat 1 V.
        for (unsigned i = 0; i < c.width; ++i) {
            ASSERT_FALSE(cols[i].Empty()) << i;
            EXPECT_TRUE(cols[i].min == scale.Code(1.0f) || cols[i].min == scale.Code(-6.0f));
        }
        // The other channel has nothing.
        r.Reduce(1, c.window, c.width, cols.data());
        EXPECT_TRUE(std::all_of(cols.begin(), cols.end(), [](Column x) { return x.Empty(); }));
    }
}

// A block missing from one channel's rounds is an empty run exactly where it
// belongs; the other channels are whole.
TEST(ViewReducer, LostBlockIsAGapInItsChannelOnly) {
    const double rate = 10'000;  // a block is 50 ms
    Reducer r(rate, Scale{10.0, 0.0}, 3);
    std::vector<float> block(kN, 2.0f);
    const std::uint64_t lost = 30;
    for (std::uint64_t round = 0; round < 41; ++round)
        for (unsigned ch = 1; ch <= 3; ++ch)
            if (!(ch == 2 && (round == lost || round == lost + 1))) r.Add(ch, round, block.data());
    // One second (20 blocks, rounds 20-39) in 1000 columns: 50 per block.
    std::vector<Column> cols(1000);
    r.Reduce(2, 1.0, 1000, cols.data());
    std::vector<unsigned> empty;
    for (unsigned i = 0; i < cols.size(); ++i)
        if (cols[i].Empty()) empty.push_back(i);
    ASSERT_EQ(empty.size(), 100u);  // two blocks' worth
    EXPECT_EQ(empty.front(), (lost - 20) * 50);
    EXPECT_EQ(empty.back(), (lost - 20) * 50 + 99);
    for (unsigned ch : {1u, 3u}) {
        r.Reduce(ch, 1.0, 1000, cols.data());
        EXPECT_TRUE(std::none_of(cols.begin(), cols.end(), [](Column x) { return x.Empty(); }))
            << "channel " << ch;
    }
}

// Each column of one bucket (sizes that do not divide a block) against the
// min/max of the same samples of the recording, with lost blocks at every
// offset within a bucket, single and in pairs, and the rings wrapped: a
// column holds exactly the samples of its bucket that arrived, one whose
// samples were all lost is empty.
TEST(ViewReducer, EachBucketHoldsExactlyTheSamplesThatArrived) {
    const double rate = 100'000;  // 8 levels: buckets of 1 to 128 samples
    const Scale scale{10.0, 0.0};
    Reducer r(rate, scale, 2);
    const std::uint64_t rounds = 2'200;  // past every level's ring
    auto lost = [](std::uint64_t round) { return round % 3 == 0 || round % 7 == 1; };
    // The recording: channel 1 loses blocks, channel 2 none (it keeps the
    // rounds complete).
    std::vector<std::int16_t> codes(rounds * kN);
    std::vector<float> block(kN);
    for (std::uint64_t round = 0; round < rounds; ++round) {
        for (unsigned i = 0; i < kN; ++i) {
            const std::uint64_t at = round * kN + i;
            block[i] = static_cast<float>((at * 2'654'435'761u) % 20'000) / 1'000.0f - 10.0f;
            codes[at] = scale.Code(block[i]);
        }
        if (!lost(round)) r.Add(1, round, block.data());
        r.Add(2, round, block.data());
    }
    ASSERT_EQ(r.End(), (rounds - 1) * kN);

    const unsigned width = 2000;
    for (const std::int64_t size : {8, 16, 32, 64, 128}) {
        SCOPED_TRACE(testing::Message() << "buckets of " << size);
        const double window = static_cast<double>(size) * width / rate;
        std::vector<Column> cols(width);
        const double edge = r.Reduce(1, window, width, cols.data());
        const auto last = static_cast<std::int64_t>(std::llround(edge * rate)) / size - 1;
        ASSERT_EQ(last, static_cast<std::int64_t>(r.End() - 1) / size);
        std::vector<std::int64_t> offsets;  // where lost blocks start within a bucket
        for (unsigned i = 0; i < width; ++i) {
            const std::int64_t from = (last - width + 1 + i) * size;
            Column want;
            for (std::int64_t at = from; at < from + size; ++at) {
                const auto round = static_cast<std::uint64_t>(at) / kN;
                if (round >= rounds) continue;
                if (lost(round)) {
                    if (at % kN == 0) offsets.push_back(at % size);
                    continue;
                }
                want.min = std::min(want.min, codes[at]);
                want.max = std::max(want.max, codes[at]);
            }
            ASSERT_EQ(cols[i].Empty(), want.Empty()) << "column " << i;
            if (want.Empty()) continue;
            ASSERT_EQ(cols[i].min, want.min) << "column " << i;
            ASSERT_EQ(cols[i].max, want.max) << "column " << i;
        }
        // Lost blocks began at every offset blocks can have (multiples of 4).
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        EXPECT_EQ(offsets.size(), static_cast<std::size_t>(size / 4));
    }
}

TEST(ViewReducer, BeforeTheFirstSampleAndTheRoundUnderWayAreNotShown) {
    Reducer r(10'000, Scale{10.0, 0.0}, 1);
    std::vector<Column> cols(100);
    EXPECT_EQ(r.End(), 0u);
    EXPECT_EQ(r.Reduce(1, 1.0, 100, cols.data()), 0.0);
    EXPECT_TRUE(std::all_of(cols.begin(), cols.end(), [](Column x) { return x.Empty(); }));

    Fill(r, 1, 0, 5, 3.0f);  // rounds 0-3 complete, 4 under way
    EXPECT_EQ(r.End(), 4 * kN);
    // 1 s window, 0.2 s of data: only the last fifth shows.
    EXPECT_NEAR(r.Reduce(1, 1.0, 100, cols.data()), 0.2, 1e-9);
    for (unsigned i = 0; i < 100; ++i) EXPECT_EQ(cols[i].Empty(), i < 80) << i;
}

// The grid is fixed in time: one more round moves the columns by whole
// columns and leaves the ones still shown as they were.
TEST(ViewReducer, ColumnsKeepTheirContentAsTheWindowMoves) {
    const double rate = 50'000;
    Reducer r(rate, Scale{10.0, 0.0}, 1);
    std::vector<float> block(kN);
    auto add = [&](std::uint64_t round) {
        for (unsigned i = 0; i < kN; ++i)
            block[i] = static_cast<float>(((round * kN + i) * 7919) % 2000) / 100.0f - 10.0f;
        r.Add(1, round, block.data());
    };
    for (std::uint64_t round = 0; round < 400; ++round) add(round);
    const unsigned width = 777;
    const double window = 2.0;
    std::vector<Column> before(width), after(width);
    const double edge0 = r.Reduce(1, window, width, before.data());
    add(400);
    const double edge1 = r.Reduce(1, window, width, after.data());
    const double perPixel = window * rate / width;
    const double shift = (edge1 - edge0) * rate / perPixel;
    const auto n = static_cast<unsigned>(std::lround(shift));
    ASSERT_NEAR(shift, n, 1e-6);
    ASSERT_GT(n, 0u);
    // The last column before may have been partial; all others must match.
    for (unsigned i = n; i + 1 < width; ++i) {
        EXPECT_EQ(after[i - n].min, before[i].min) << i;
        EXPECT_EQ(after[i - n].max, before[i].max) << i;
    }
}

TEST(ViewReducer, BlocksTooOldForTheLevelsChangeNothing) {
    Reducer r(10'000, Scale{10.0, 0.0}, 1);
    Fill(r, 1, 0, 300, 1.0f);  // 15 s
    std::vector<Column> before(500), after(500);
    r.Reduce(1, 10.0, 500, before.data());
    Fill(r, 1, 5, 6, -9.0f);  // long gone
    r.Reduce(1, 10.0, 500, after.data());
    for (unsigned i = 0; i < 500; ++i) EXPECT_EQ(after[i].min, before[i].min) << i;
}

TEST(ViewReducer, MemoryHoldsColumnsForTheLongestWindowOnly) {
    // 32 channels at the top rate: 8 levels of 8192 columns.
    EXPECT_EQ(Reducer::LevelsFor(100'000), 8u);
    EXPECT_EQ(Reducer::BytesFor(100'000, 32), 8u * 32 * 8192 * sizeof(Column));
    EXPECT_LE(Reducer::BytesFor(100'000, 32), 64u << 20);
    EXPECT_EQ(Reducer(100'000, Scale{}, 32).Bytes(), Reducer::BytesFor(100'000, 32));
    // The coarsest level holds the longest window at any rate.
    for (const double rate : {1'000.0, 10'000.0, 50'000.0, 100'000.0, 400'000.0}) {
        const unsigned k = Reducer::LevelsFor(rate) - 1;
        EXPECT_GE(static_cast<double>(Reducer::kColumns << k), Reducer::kLongestWindow * rate);
    }
}

}  // namespace
}  // namespace korvat::view
