// The view's triggered windows: what a stream asks for, and the window the
// feed captures around the detector's event, reduced on the event's grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "view/feed.h"
#include "view/trigger_request.h"

namespace korvat::view {
namespace {

TEST(ViewTriggerRequest, TakesWhatThePageSendsAndRefusesTheRest) {
    const std::vector<unsigned> offered{1, 2, 5};
    struct Case {
        const char* query;
        const char* error;  // "" for a good one
    };
    for (const Case c : {
             Case{"", ""},
             Case{"trigger=off", ""},
             Case{"trigger=normal&tch=5&edge=falling&level=-2.5&hyst=0.1&pre=0.25", ""},
             Case{"trigger=auto&tch=1", ""},
             Case{"trigger=single&tch=2&level=%2B3.&pre=1", ""},
             Case{"trigger=sometimes&tch=1", "trigger must be"},
             Case{"trigger=normal", "tch"},
             Case{"trigger=normal&tch=3", "not offered"},
             Case{"trigger=normal&tch=1&edge=up", "edge must be"},
             Case{"trigger=normal&tch=1&level=1e3", "level must be"},
             Case{"trigger=normal&tch=1&level=nan", "level must be"},
             Case{"trigger=normal&tch=1&level=10", ""},
             Case{"trigger=normal&tch=1&level=-10.001", "level must be volts within the range"},
             Case{"trigger=normal&tch=1&level=1001", "level must be"},
             Case{"trigger=normal&tch=1&hyst=20", ""},
             Case{"trigger=normal&tch=1&hyst=20.5", "range's width 20"},
             Case{"trigger=normal&tch=1&level=-", "level must be"},
             Case{"trigger=normal&tch=1&hyst=-0.5", "hyst must be"},
             Case{"trigger=normal&tch=1&pre=1.5", "pre must be"},
             Case{"trigger=normal&tch=1&pre=", "pre must be"},
         }) {
        Target t;
        ASSERT_TRUE(ParseTarget(std::string("/api/stream?") + c.query, &t)) << c.query;
        std::optional<TriggerRequest> r;
        const std::string error = ParseTriggerRequest(t, offered, -10, 10, &r);
        if (*c.error == '\0') {
            EXPECT_EQ(error, "") << c.query;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.query << ": " << error;
            EXPECT_FALSE(r) << c.query;
        }
    }
    Target t;
    ASSERT_TRUE(
        ParseTarget("/api/stream?trigger=normal&tch=5&edge=falling&level=-2.5&pre=0.25", &t));
    std::optional<TriggerRequest> r;
    ASSERT_EQ(ParseTriggerRequest(t, offered, -10, 10, &r), "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, TriggerMode::kNormal);
    EXPECT_EQ(r->channel, 5u);
    EXPECT_EQ(r->edge, acquire::Edge::kFalling);
    EXPECT_EQ(r->level, -2.5);
    EXPECT_EQ(r->hysteresis, 0.0);
    EXPECT_EQ(r->pre, 0.25);
}

constexpr double kRate = 10'000;
constexpr float kLow = -1, kHigh = 1;

// Rounds [from, to) of two channels: channel 1 at 0.5 V, channel 2 low but
// for two pulses of 300 samples, at `rise` and at 3100. lostRound: channel
// 2's block of that round does not come.
std::vector<acquire::Block> Signal(std::uint64_t from, std::uint64_t to, std::uint64_t rise,
                                   std::uint64_t lostRound) {
    std::vector<acquire::Block> v;
    for (std::uint64_t r = from; r < to; ++r)
        for (unsigned c = 1; c <= 2; ++c) {
            if (c == 2 && r == lostRound) continue;
            acquire::Block b;
            b.channel = static_cast<std::uint16_t>(c);
            b.round = r;
            for (unsigned i = 0; i < acquire::kSamplesPerBlock; ++i) {
                const std::uint64_t s = r * acquire::kSamplesPerBlock + i;
                const bool high = (s >= rise && s < rise + 300) || (s >= 3100 && s < 3400);
                b.volts[i] = c == 1 ? 0.5f : (high ? kHigh : kLow);
            }
            v.push_back(b);
        }
    return v;
}

CaptureKey Key() {
    CaptureKey k;
    k.width = 100;
    k.window = 0.1;  // 1000 samples, 10 a column
    k.channels = {2, 1};
    k.channel = 2;
    k.edge = acquire::Edge::kRising;
    k.level = 0;
    k.pre = 0.25;  // 250 samples
    return k;
}

TEST(ViewCapture, TheWindowSitsOnTheEventsGrid) {
    struct Case {
        const char* what;
        std::uint64_t rise, lostRound, sample;
    };
    for (const Case c : {
             Case{"inside a block", 2345, ~0ull, 2345},
             Case{"a block's first sample", 2000, ~0ull, 2000},
             Case{"inside a lost block: the next one", 2345, 4, 3100},
         }) {
        SCOPED_TRACE(c.what);
        Feed feed(kRate, Scale{10.0, 0.0}, 2);
        const auto capture = feed.AddCapture(Key());
        const std::uint64_t needed = c.sample - 250 + 1000;  // the window's end
        const std::uint64_t lastRound = needed / 500 + 1;    // End() passes it with this round
        auto before = Signal(0, lastRound, c.rise, c.lostRound);
        feed.Offer(before.data(), before.size());
        ASSERT_TRUE(feed.WaitEnd((lastRound - 1) * 500, 10'000));
        Captured got;
        EXPECT_FALSE(feed.Latest(*capture, 0, &got)) << "complete before its rounds came";
        auto last = Signal(lastRound, lastRound + 1, c.rise, c.lostRound);
        feed.Offer(last.data(), last.size());
        ASSERT_TRUE(feed.WaitEnd(lastRound * 500, 10'000));
        ASSERT_TRUE(feed.Latest(*capture, 0, &got));
        EXPECT_EQ(got.seq, 1u);
        EXPECT_EQ(got.sample, c.sample);
        EXPECT_EQ(got.first, c.sample - 250);
        EXPECT_EQ(got.samples, 1000u);
        EXPECT_EQ(got.preSamples, 250u);
        ASSERT_EQ(got.columns.size(), 200u);
        const Scale s{10.0, 0.0};
        // Channel 2 first: low for the 25 columns before the event, high from
        // its column on (the pulse lasts 30 columns).
        for (unsigned i = 0; i < 25; ++i) EXPECT_EQ(got.columns[i].max, s.Code(kLow)) << i;
        for (unsigned i = 25; i < 55; ++i) EXPECT_EQ(got.columns[i].min, s.Code(kHigh)) << i;
        EXPECT_EQ(got.columns[100].min, s.Code(0.5f));
        EXPECT_EQ(got.columns[199].max, s.Code(0.5f));
        EXPECT_FALSE(feed.Latest(*capture, got.seq, &got)) << "nothing newer";
        feed.RemoveCapture(capture);
    }
}

// A window longer than the raw history holds comes from the reducer's
// levels: the event's column is still where it belongs, give or take one.
TEST(ViewCapture, ALongWindowFromTheLevels) {
    Feed feed(kRate, Scale{10.0, 0.0}, 2);
    CaptureKey k = Key();
    k.window = 10;  // 100000 samples, 1000 a column
    const auto capture = feed.AddCapture(k);
    const auto blocks = Signal(0, 257, 52'345, ~0ull);
    feed.Offer(blocks.data(), blocks.size());
    ASSERT_TRUE(feed.WaitEnd(256 * 500, 10'000));
    Captured got;
    ASSERT_TRUE(feed.Latest(*capture, 0, &got));
    EXPECT_EQ(got.sample, 52'345u);
    EXPECT_EQ(got.first, 52'345u - 25'000);
    const Scale s{10.0, 0.0};
    for (unsigned i = 0; i < 100; ++i) {
        if (i >= 24 && i <= 26) continue;
        EXPECT_EQ(got.columns[i].max, s.Code(kLow)) << i;
    }
    EXPECT_EQ(std::max({got.columns[24].max, got.columns[25].max, got.columns[26].max}),
              s.Code(kHigh));
    feed.RemoveCapture(capture);
}

}  // namespace
}  // namespace korvat::view
