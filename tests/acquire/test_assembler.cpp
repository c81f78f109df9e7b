// Blocks to rows: order, gaps and the bounded window.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acquire/assembler.h"

namespace korvat::test {
namespace {

using acquire::Block;

Block Make(unsigned channel, std::uint64_t round) {
    Block b;
    b.channel = static_cast<std::uint16_t>(channel);
    b.round = round;
    for (unsigned s = 0; s < 500; ++s)
        b.volts[s] = static_cast<float>(channel * 1000 + round * 10) + s * 1e-3f;
    return b;
}

struct Out {
    std::uint64_t round;
    std::size_t missing;
    std::vector<float> values;
};

struct AssemblerTest : ::testing::Test {
    acquire::Assembler Make3(std::size_t window = 4) {
        return acquire::Assembler(
            {3, 1, 7},
            [this](const acquire::Rows& r) {
                out.push_back({r.round, r.missingBlocks, {r.values, r.values + 500 * r.columns}});
            },
            window);
    }
    std::vector<Out> out;
};

TEST_F(AssemblerTest, RoundsComeOutInOrderWithColumnsInTheOrderAsked) {
    auto a = Make3();
    // Round 1 completes before round 0: it waits.
    for (unsigned ch : {7u, 1u, 3u, 2u}) a.Add(Make(ch, 1));
    EXPECT_TRUE(out.empty());
    for (unsigned ch : {1u, 3u, 7u}) a.Add(Make(ch, 0));
    ASSERT_EQ(out.size(), 2u);
    for (std::uint64_t r = 0; r < 2; ++r) {
        EXPECT_EQ(out[r].round, r);
        EXPECT_EQ(out[r].missing, 0u);
        // Row 5, columns 3, 1, 7.
        EXPECT_FLOAT_EQ(out[r].values[5 * 3 + 0], Make(3, r).volts[5]);
        EXPECT_FLOAT_EQ(out[r].values[5 * 3 + 1], Make(1, r).volts[5]);
        EXPECT_FLOAT_EQ(out[r].values[5 * 3 + 2], Make(7, r).volts[5]);
    }
}

TEST_F(AssemblerTest, MissingBlocksBecomeNaNOnceTheWindowMovesOnOrAtTheEnd) {
    auto a = Make3(4);
    a.Add(Make(1, 0));
    a.Add(Make(3, 0));  // channel 7 of round 0 never comes
    for (std::uint64_t r = 1; r < 4; ++r)
        for (unsigned ch : {1u, 3u, 7u}) a.Add(Make(ch, r));
    EXPECT_TRUE(out.empty());
    a.Add(Make(1, 4));  // a window past round 0
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].missing, 1u);
    EXPECT_TRUE(std::isnan(out[0].values[2]));
    EXPECT_FALSE(std::isnan(out[0].values[0]));
    EXPECT_EQ(out[3].missing, 0u);

    a.Add(Make(3, 0));  // too late
    a.Add(Make(1, 4));  // twice
    EXPECT_EQ(a.Late(), 2u);
    a.Add(Make(7, 6));  // round 5 never comes at all
    a.Finish();
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[4].missing, 2u);
    EXPECT_EQ(out[5].missing, 3u);
    EXPECT_EQ(out[6].missing, 2u);
    EXPECT_EQ(a.RoundsOut(), 7u);
    a.Finish(9);  // the last two rounds lost every block
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[8].missing, 3u);
}

TEST_F(AssemblerTest, RefusesBadChannelLists) {
    auto emit = [](const acquire::Rows&) {};
    EXPECT_THROW(acquire::Assembler({1, 1}, emit), std::invalid_argument);
    EXPECT_THROW(acquire::Assembler({0}, emit), std::invalid_argument);
    EXPECT_THROW(acquire::Assembler({33}, emit), std::invalid_argument);
}

// What a file writer gets with each round: which columns are missing, each
// block's receive time, the round's count and mark (channel 1's own when it
// came, even when channel 1 is not a column) and where an epoch begins.
TEST(AssemblerRounds, CarryMissingColumnsTimesCountsAndEpochs) {
    struct Seen {
        std::uint64_t round;
        std::uint32_t missingMask, pkgCnt, timerMark, epoch;
        bool haveCount, fromChannel1, epochBegins;
        std::vector<std::int64_t> times;
    };
    std::vector<Seen> seen;
    acquire::Assembler a({3, 7}, [&](const acquire::Rows& r) {
        seen.push_back({r.round,
                        r.missingMask,
                        r.pkgCnt,
                        r.timerMark,
                        r.epoch,
                        r.haveCount,
                        r.fromChannel1,
                        r.epochBegins,
                        {r.receiveTimeNs, r.receiveTimeNs + r.columns}});
    });
    auto block = [](unsigned ch, std::uint64_t round, std::uint32_t pkg, std::uint32_t epoch) {
        Block b = Make(ch, round);
        b.pkgCnt = pkg;
        b.timerMark = pkg * 10;
        b.epoch = epoch;
        b.receiveTimeNs = static_cast<std::int64_t>(1000 * round + ch);
        return b;
    };
    // Round 0 whole, with channel 1 (not a column) giving the count; round 1
    // without channel 7 and channel 1; round 2 nothing; round 3 a new epoch.
    a.Add(block(3, 0, 50, 0));
    a.Add(block(1, 0, 50, 0));
    a.Add(block(7, 0, 50, 0));
    a.Add(block(3, 1, 51, 0));
    a.Add(block(1, 3, 0, 1));
    a.Add(block(3, 3, 0, 1));
    a.Add(block(7, 3, 0, 1));
    a.Finish();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].missingMask, 0u);
    EXPECT_TRUE(seen[0].fromChannel1);
    EXPECT_EQ(seen[0].pkgCnt, 50u);
    EXPECT_EQ(seen[0].timerMark, 500u);
    EXPECT_EQ(seen[0].times, (std::vector<std::int64_t>{3, 7}));
    EXPECT_EQ(seen[1].missingMask, 0b10u);
    EXPECT_TRUE(seen[1].haveCount);
    EXPECT_FALSE(seen[1].fromChannel1);
    EXPECT_EQ(seen[1].pkgCnt, 51u);
    EXPECT_EQ(seen[1].times, (std::vector<std::int64_t>{1003, 0}));
    EXPECT_EQ(seen[2].missingMask, 0b11u);
    EXPECT_FALSE(seen[2].haveCount);
    EXPECT_EQ(seen[2].epoch, 0u);
    EXPECT_FALSE(seen[2].epochBegins);
    EXPECT_EQ(seen[3].epoch, 1u);
    EXPECT_TRUE(seen[3].epochBegins);
    EXPECT_EQ(seen[3].pkgCnt, 0u);
}

}  // namespace
}  // namespace korvat::test
