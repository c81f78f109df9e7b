// The feed between acquisition and the view: takes blocks without waiting,
// counts what it could not take, what was lost and when the board went quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "view/feed.h"
#include "view/frames.h"

namespace korvat::view {
namespace {

std::vector<acquire::Block> Rounds(std::uint64_t from, std::uint64_t to, unsigned channels,
                                   float volts) {
    std::vector<acquire::Block> v;
    for (std::uint64_t r = from; r < to; ++r)
        for (unsigned c = 1; c <= channels; ++c) {
            acquire::Block b;
            b.channel = static_cast<std::uint16_t>(c);
            b.round = r;
            std::fill(std::begin(b.volts), std::end(b.volts), volts + c);
            v.push_back(b);
        }
    return v;
}

TEST(ViewFeed, BlocksReachTheReducer) {
    Feed feed(10'000, Scale{10.0, 0.0}, 4);
    const auto blocks = Rounds(0, 21, 4, 0.0f);
    feed.Offer(blocks.data(), blocks.size());
    ASSERT_TRUE(feed.WaitEnd(20 * 500, 10'000));
    std::vector<Column> cols;
    std::uint64_t end = 0;
    const double edge = feed.Reduce({3, 1}, 1.0, 200, &cols, &end);
    EXPECT_EQ(end, 20u * 500);
    EXPECT_NEAR(edge, 1.0, 1e-9);
    ASSERT_EQ(cols.size(), 400u);
    const Scale s{10.0, 0.0};
    EXPECT_EQ(cols[0].min, s.Code(3.0f));    // channel 3 first, as asked
    EXPECT_EQ(cols[200].max, s.Code(1.0f));  // then channel 1
    const Counts c = feed.GetCounts();
    EXPECT_EQ(c.framesReceived, blocks.size());
    EXPECT_EQ(c.framesLost, 0u);
    EXPECT_EQ(c.viewDropped, 0u);
}

// A full ring drops blocks for the view only, counts them, and Offer
// returns at once all the same.
TEST(ViewFeed, FullRingDropsForTheViewAndCountsIt) {
    Feed feed(10'000, Scale{10.0, 0.0}, 32, 8);
    const auto blocks = Rounds(0, 100, 32, 0.0f);
    feed.Offer(blocks.data(), blocks.size());  // one batch far larger than the ring
    const Counts c = feed.GetCounts();
    EXPECT_EQ(c.framesReceived, 3200u);
    EXPECT_EQ(c.viewDropped, 3200u - 8);
    EXPECT_EQ(c.framesLost, 0u);
}

TEST(ViewFeed, RoundsMissingFromAChannelCountAsLost) {
    Feed feed(10'000, Scale{10.0, 0.0}, 2);
    std::vector<acquire::Block> blocks;
    for (const auto& b : Rounds(0, 10, 2, 0.0f))
        if (!(b.channel == 2 && (b.round == 3 || b.round == 4)) &&
            !(b.channel == 1 && b.round == 0))
            blocks.push_back(b);
    feed.Offer(blocks.data(), blocks.size());
    EXPECT_EQ(feed.GetCounts().framesLost, 3u);  // channel 1's first round counts too
}

TEST(ViewFeed, SilenceWhileSamplingIsOneStall) {
    Feed feed(10'000, Scale{10.0, 0.0}, 1, 64, 0.2);
    EXPECT_EQ(feed.GetCounts().stalls, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(feed.GetCounts().stalls, 0u) << "not sampling yet: no stall";
    const auto blocks = Rounds(0, 3, 1, 0.0f);
    feed.Offer(blocks.data(), 1);
    auto waitStalls = [&](std::uint64_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (feed.GetCounts().stalls < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return feed.GetCounts().stalls;
    };
    EXPECT_EQ(waitStalls(1), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(feed.GetCounts().stalls, 1u) << "one silence, one stall";
    feed.Offer(blocks.data() + 1, 1);
    EXPECT_EQ(waitStalls(2), 2u);
    // A source that has ended is silent, not stalled.
    feed.Offer(blocks.data() + 2, 1);
    feed.Ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(feed.GetCounts().stalls, 2u);
}

// While nobody watches, blocks are counted and kept but not reduced; once
// someone does, the kept ones show at once.
TEST(ViewFeed, NothingIsReducedWhileNobodyWatches) {
    Feed feed(10'000, Scale{10.0, 0.0}, 2);
    feed.SetWatched(false);
    auto blocks = Rounds(0, 11, 2, 1.0f);
    feed.Offer(blocks.data(), blocks.size());
    EXPECT_FALSE(feed.WaitEnd(500, 200));
    EXPECT_EQ(feed.End(), 0u);
    EXPECT_EQ(feed.GetCounts().framesReceived, 22u);
    feed.SetWatched(true);
    ASSERT_TRUE(feed.WaitEnd(10 * 500, 10'000));
    blocks = Rounds(11, 21, 2, 1.0f);
    feed.Offer(blocks.data(), blocks.size());
    ASSERT_TRUE(feed.WaitEnd(20 * 500, 10'000));
    std::vector<Column> cols;
    feed.Reduce({1}, 1.0, 20, &cols, nullptr);
    for (unsigned i = 0; i < 20; ++i) EXPECT_FALSE(cols[i].Empty()) << i;
    EXPECT_EQ(feed.GetCounts().viewDropped, 0u);
}

// Streams showing the same window share one reduction per update, and an
// update with nothing new reduces nothing.
TEST(ViewFrames, EachWindowIsReducedOncePerUpdate) {
    Feed feed(10'000, Scale{10.0, 0.0}, 3);
    auto blocks = Rounds(0, 11, 3, 1.0f);
    feed.Offer(blocks.data(), blocks.size());
    ASSERT_TRUE(feed.WaitEnd(10 * 500, 10'000));
    StreamRequest a{100, 1.0, {1, 2}}, b{100, 1.0, {2, 1}}, c{200, 1.0, {1, 2}};
    Frames frames(feed);
    frames.Update();
    const Frame& first = frames.Of(FrameKey(a));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames.Of(FrameKey(a)).text, first.text);
    EXPECT_EQ(frames.Reductions(), 1u);
    EXPECT_EQ(first.end, 10u * 500);
    frames.Of(FrameKey(b));  // another order is another frame
    frames.Of(FrameKey(c));
    EXPECT_EQ(frames.Reductions(), 3u);
    frames.Sweep();

    frames.Update();  // nothing new
    frames.Of(FrameKey(a));
    frames.Of(FrameKey(b));
    EXPECT_EQ(frames.Reductions(), 3u);
    frames.Sweep();  // c was not asked for: forgotten

    blocks = Rounds(11, 12, 3, 1.0f);
    feed.Offer(blocks.data(), blocks.size());
    ASSERT_TRUE(feed.WaitEnd(11 * 500, 10'000));
    frames.Update();
    EXPECT_EQ(frames.Of(FrameKey(a)).end, 11u * 500);
    frames.Of(FrameKey(a));
    EXPECT_EQ(frames.Reductions(), 4u);
    frames.Of(FrameKey(c));
    EXPECT_EQ(frames.Reductions(), 5u);
    EXPECT_NE(frames.Of(FrameKey(a)).text->find("\"seq\":2,"), std::string::npos);
}

}  // namespace
}  // namespace korvat::view
