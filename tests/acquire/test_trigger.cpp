// The trigger detector on hand-made signals whose crossings are known, fed
// in blocks as placed rounds bring them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "acquire/trigger.h"

namespace korvat::test {
namespace {

using acquire::Edge;
using acquire::TriggerDetector;
using acquire::TriggerSpec;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A signal of constant stretches: {samples, volts}, ...
std::vector<float> Steps(std::initializer_list<std::pair<std::size_t, float>> parts) {
    std::vector<float> s;
    for (const auto& [n, v] : parts) s.insert(s.end(), n, v);
    return s;
}

// Lost samples [from, from + n).
struct Gap {
    std::uint64_t from = 0;
    std::uint64_t n = 0;
};

struct Result {
    std::vector<std::uint64_t> events;
    std::uint64_t suppressed = 0;
};

// Feeds the signal from index 0 in blocks of `block` samples, leaving out
// the gaps (the detector sees the jump).
Result Detect(const TriggerSpec& spec, const std::vector<float>& signal, std::size_t block = 500,
              const std::vector<Gap>& gaps = {}) {
    TriggerDetector d(spec);
    Result r;
    auto lost = [&](std::uint64_t i) {
        for (const Gap& g : gaps)
            if (i >= g.from && i < g.from + g.n) return true;
        return false;
    };
    for (std::size_t at = 0; at < signal.size(); at += block) {
        const std::size_t n = std::min(block, signal.size() - at);
        if (lost(at)) continue;  // gaps cover whole blocks here
        d.Scan(at, signal.data() + at, n, 1, [&](std::uint64_t s) { r.events.push_back(s); });
    }
    r.suppressed = d.Suppressed();
    EXPECT_EQ(d.Events(), r.events.size());
    return r;
}

TriggerSpec Spec(Edge edge, double level, double hysteresis = 0, std::uint64_t pre = 0,
                 std::uint64_t capture = 0, std::uint64_t holdoff = 0) {
    TriggerSpec s;
    s.edge = edge;
    s.level = level;
    s.hysteresis = hysteresis;
    s.preSamples = pre;
    s.captureSamples = capture;
    s.holdoffSamples = holdoff;
    return s;
}

struct Case {
    const char* name;
    TriggerSpec spec;
    std::vector<float> signal;
    std::vector<std::uint64_t> events;
    std::uint64_t suppressed = 0;
    std::size_t block = 500;
    std::vector<Gap> gaps = {};
};

class TriggerCases : public ::testing::TestWithParam<Case> {};

TEST_P(TriggerCases, FiresWhereExpected) {
    const Case& c = GetParam();
    const Result r = Detect(c.spec, c.signal, c.block, c.gaps);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.suppressed, c.suppressed);
}

// A step from -1 V to +1 V at sample 700 and back at 1500.
const std::vector<float> kPulse = Steps({{700, -1.f}, {800, 1.f}, {500, -1.f}});
// A rise at 100 that bounces around 0 V (+-0.1 V, 200 samples) before it
// settles high.
const std::vector<float> kChatter = [] {
    std::vector<float> s = Steps({{100, -1.f}});
    for (int k = 0; k < 200; ++k) s.push_back(k % 2 ? -0.1f : 0.1f);
    s.insert(s.end(), 100, 1.f);
    return s;
}();
// Without hysteresis each bounce fires: 100, 102, ..., 298, and 300.
const std::vector<std::uint64_t> kEveryBounce = [] {
    std::vector<std::uint64_t> e;
    for (std::uint64_t s = 100; s <= 300; s += 2) e.push_back(s);
    return e;
}();

INSTANTIATE_TEST_SUITE_P(
    Detector, TriggerCases,
    ::testing::Values(
        Case{"rising_fires_at_the_first_sample_at_or_above",
             Spec(Edge::kRising, 0.5),
             kPulse,
             {700}},
        Case{"rising_at_exactly_the_level", Spec(Edge::kRising, 1.0), kPulse, {700}},
        Case{"falling_fires_where_the_pulse_ends", Spec(Edge::kFalling, 0.0), kPulse, {1500}},
        Case{"falling_at_exactly_the_level", Spec(Edge::kFalling, -1.0), kPulse, {1500}},
        Case{"either_takes_both_edges", Spec(Edge::kEither, 0.0), kPulse, {700, 1500}},
        Case{"a_level_never_reached_never_fires", Spec(Edge::kRising, 1.5), kPulse, {}},
        // Starting high: no arming sample before the fall, so the rise at
        // 300 is the first event, not sample 0.
        Case{"starting_above_needs_a_sample_below_first",
             Spec(Edge::kRising, 0.0),
             Steps({{100, 1.f}, {200, -1.f}, {100, 1.f}}),
             {300}},
        Case{"chatter_without_hysteresis_fires_each_time",
             Spec(Edge::kRising, 0.0),
             Steps({{2, -1.f}, {1, 1.f}, {1, -1.f}, {1, 1.f}}),
             {2, 4}},
        Case{"chatter_without_hysteresis_fires_at_each_bounce", Spec(Edge::kRising, 0.0), kChatter,
             kEveryBounce},
        Case{"hysteresis_ignores_chatter_inside_the_band",
             Spec(Edge::kRising, 0.0, 0.5),
             kChatter,
             {100}},
        Case{"hysteresis_band_edge_does_not_arm", Spec(Edge::kRising, 0.0, 1.0), kPulse, {}},
        Case{"falling_with_hysteresis_ignores_chatter",
             Spec(Edge::kFalling, 0.0, 0.5),
             Steps({{100, 1.f}, {1, -0.1f}, {1, 0.1f}, {1, -0.1f}, {50, -1.f}}),
             {100}},
        // Pre-trigger window of 1000 samples: the rise at 700 comes before
        // it is full and fires nothing; the fall at 1500 still does.
        Case{"a_crossing_before_the_window_is_full_does_not_fire",
             Spec(Edge::kEither, 0.0, 0, 1000),
             kPulse,
             {1500}},
        // The first sample that can arm is index pre: armed at 10, fires at 11.
        Case{"the_arming_sample_can_be_the_first_after_the_window",
             Spec(Edge::kRising, 0.0, 0, 10),
             Steps({{11, -1.f}, {5, 1.f}}),
             {11}},
        Case{"an_arming_sample_inside_the_window_does_not_count",
             Spec(Edge::kRising, 0.0, 0, 10),
             Steps({{10, -1.f}, {5, 1.f}}),
             {}},
        // Block edges: the trigger sample first of a block, the arming one last.
        Case{"trigger_sample_first_of_a_block",
             Spec(Edge::kRising, 0.0),
             Steps({{500, -1.f}, {500, 1.f}}),
             {500}},
        Case{"trigger_sample_last_of_a_block",
             Spec(Edge::kRising, 0.0),
             Steps({{499, -1.f}, {501, 1.f}}),
             {499}},
        Case{"odd_block_sizes_change_nothing", Spec(Edge::kEither, 0.0), kPulse, {700, 1500}, 0, 7},
        // Lost samples neither arm nor fire: armed in block 0, block 1 lost,
        // high from then on: nothing, as nobody knows where it rose.
        Case{"a_lost_block_disarms",
             Spec(Edge::kRising, 0.0),
             Steps({{500, -1.f}, {1000, 1.f}}),
             {},
             0,
             500,
             {{500, 500}}},
        Case{"the_crossing_inside_a_lost_block_is_not_placed_after_it",
             Spec(Edge::kRising, 0.0),
             Steps({{700, -1.f}, {800, 1.f}}),
             {},
             0,
             500,
             {{500, 500}}},
        Case{"arming_again_after_a_lost_block",
             Spec(Edge::kRising, 0.0),
             Steps({{1200, -1.f}, {300, 1.f}}),
             {1200},
             0,
             500,
             {{500, 500}}},
        Case{"a_lost_block_before_the_arming_one_changes_nothing",
             Spec(Edge::kRising, 0.0),
             Steps({{700, -1.f}, {300, 1.f}}),
             {700},
             0,
             500,
             {{0, 500}}},
        Case{"nan_disarms_like_a_lost_sample",
             Spec(Edge::kRising, 0.0),
             Steps({{5, -1.f}, {1, kNaN}, {5, 1.f}}),
             {}},
        // Repeats: a square wave, period 100 (low 50, high 50), rising edges
        // at 50, 150, 250, ...; without capture or holdoff each one fires.
        Case{"every_edge_without_capture_or_holdoff",
             Spec(Edge::kRising, 0.0),
             Steps({{50, -1.f}, {50, 1.f}, {50, -1.f}, {50, 1.f}, {50, -1.f}, {50, 1.f}}),
             {50, 150, 250}},
        // A capture of 120 samples from 50 hides the edge at 150 (counted);
        // arming again from 170 on, the edge at 250 fires.
        Case{"a_capture_suppresses_and_counts",
             Spec(Edge::kRising, 0.0, 0, 0, 120),
             Steps({{50, -1.f}, {50, 1.f}, {50, -1.f}, {50, 1.f}, {50, -1.f}, {50, 1.f}}),
             {50, 250},
             1},
        // Capture 50 and holdoff 160: quiet until 260, so 150 and 250 are
        // suppressed and 350 fires.
        Case{"holdoff_after_the_capture",
             Spec(Edge::kRising, 0.0, 0, 0, 50, 160),
             Steps({{50, -1.f},
                    {50, 1.f},
                    {50, -1.f},
                    {50, 1.f},
                    {50, -1.f},
                    {50, 1.f},
                    {50, -1.f},
                    {50, 1.f}}),
             {50, 350},
             2},
        // The quiet time ends at 150, the edge: the low samples before it
        // armed nothing that lasts, so 150 does not fire and 250 does.
        Case{"re_armed_only_by_a_sample_after_the_quiet_time",
             Spec(Edge::kRising, 0.0, 0, 0, 100),
             Steps({{50, -1.f}, {50, 1.f}, {50, -1.f}, {50, 1.f}, {50, -1.f}, {50, 1.f}}),
             {50, 250}},
        Case{"a_pre_window_does_not_delay_the_next_arming",
             Spec(Edge::kRising, 0.0, 0, 40, 60),
             Steps({{50, -1.f}, {50, 1.f}, {50, -1.f}, {50, 1.f}}),
             {50, 150}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TriggerDetector, SamplesFedTwiceOrLateAreIgnored) {
    TriggerDetector d(Spec(Edge::kRising, 0.0));
    const std::vector<float> low(500, -1.f), high(500, 1.f);
    int events = 0;
    auto count = [&](std::uint64_t) { ++events; };
    d.Scan(0, low.data(), 500, 1, count);
    d.Scan(500, high.data(), 500, 1, count);
    d.Scan(500, low.data(), 500, 1, count);  // the same round again
    d.Scan(0, low.data(), 500, 1, count);    // an older one
    d.Scan(1000, high.data(), 500, 1, count);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(d.Next(), 1500u);
}

TEST(TriggerDetector, ScanRowsReadsItsColumnAndTakesAMissingBlockAsLost) {
    // Two columns; the trigger channel is column 1.
    std::vector<float> values(2 * 500);
    for (std::size_t s = 0; s < 500; ++s) {
        values[2 * s] = s == 100 ? 5.f : -5.f;      // column 0 would fire at 100
        values[2 * s + 1] = s >= 300 ? 1.f : -1.f;  // column 1 at 300
    }
    acquire::Rows rows;
    rows.round = 4;
    rows.columns = 2;
    rows.values = values.data();
    TriggerDetector d(Spec(Edge::kRising, 0.0));
    std::vector<std::uint64_t> events;
    auto add = [&](std::uint64_t s) { events.push_back(s); };
    d.ScanRows(rows, 1, add);
    EXPECT_EQ(events, (std::vector<std::uint64_t>{4 * 500 + 300}));

    // A round whose trigger block is missing: lost, so the next round's
    // rise is not placed at its first sample.
    TriggerDetector e(Spec(Edge::kRising, 0.0));
    events.clear();
    for (std::size_t s = 0; s < 500; ++s) values[2 * s + 1] = -1.f;
    rows.round = 0;
    e.ScanRows(rows, 1, add);  // armed
    rows.round = 1;
    rows.missingMask = 0b10;
    e.ScanRows(rows, 1, add);
    for (std::size_t s = 0; s < 500; ++s) values[2 * s + 1] = 1.f;
    rows.round = 2;
    rows.missingMask = 0;
    e.ScanRows(rows, 1, add);
    EXPECT_TRUE(events.empty());
}

TEST(TriggerDetector, ReadyFromAndArmed) {
    TriggerDetector d(Spec(Edge::kFalling, 0.0, 0.2, 100, 30, 20));
    EXPECT_EQ(d.ReadyFrom(), 100u);
    const std::vector<float> high(200, 1.f);
    d.Scan(0, high.data(), 100, 1, [](std::uint64_t) {});
    EXPECT_FALSE(d.Armed());  // the window is full, nothing has armed yet
    d.Scan(100, high.data(), 1, 1, [](std::uint64_t) {});
    EXPECT_TRUE(d.Armed());
    const float low = -1.f;
    std::uint64_t at = 0;
    d.Scan(101, &low, 1, 1, [&](std::uint64_t s) { at = s; });
    EXPECT_EQ(at, 101u);
    EXPECT_FALSE(d.Armed());
    EXPECT_EQ(d.ReadyFrom(), 101u + 30 + 20);
}

TEST(TriggerDetector, ArmFromForgetsTheArmingSoFar) {
    TriggerDetector d(Spec(Edge::kRising, 0.0));
    const std::vector<float> s = Steps({{10, -1.f}, {10, 1.f}, {10, -1.f}, {10, 1.f}});
    std::vector<std::uint64_t> events;
    d.Scan(0, s.data(), 5, 1, [&](std::uint64_t e) { events.push_back(e); });
    d.ArmFrom(15);  // armed at 0-4, but nothing counts before 15
    d.Scan(5, s.data() + 5, s.size() - 5, 1, [&](std::uint64_t e) { events.push_back(e); });
    EXPECT_EQ(events, (std::vector<std::uint64_t>{30}));
}

TEST(TriggerDetector, EdgeNames) {
    for (Edge e : {Edge::kRising, Edge::kFalling, Edge::kEither}) {
        Edge back = Edge::kRising;
        ASSERT_TRUE(acquire::ParseEdge(acquire::EdgeName(e), &back));
        EXPECT_EQ(back, e);
    }
    Edge e = Edge::kFalling;
    for (const char* bad : {"", "Rising", "up", "rising "}) {
        EXPECT_FALSE(acquire::ParseEdge(bad, &e)) << bad;
        EXPECT_EQ(e, Edge::kFalling);
    }
}

}  // namespace
}  // namespace korvat::test
