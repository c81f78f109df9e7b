// The clock model on synthetic pairs: a board whose clock runs off by a known
// number of ppm, behind a network that delays each block by a least delay
// plus a random jitter, with a delay that steps, epochs, and timer marks that
// are and are not linear.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "acquire/clock_model.h"

namespace korvat::acquire {
namespace {

constexpr double kNominal = 100'000;  // the top rate: 200 blocks a second
constexpr std::uint64_t kBlock = 500;

// A board and a network that make pairs.
struct Link {
    double ppm = 0;
    double jitterMs = 0;
    double leastDelayNs = 50'000;
    std::int64_t offsetNs = 1'000'000'000;
    double markHz = 1e6;          // ticks per second of the board's own clock
    std::uint32_t markStart = 0;  // the mark at sample 0
    std::uint64_t seed = 7;
    double TrueRate() const { return kNominal * (1 + ppm * 1e-6); }
    // Least-delayed arrival of the block starting at sample: once it is whole.
    double EnvelopeNs(std::uint64_t sample) const {
        return static_cast<double>(offsetNs) +
               static_cast<double>(sample + kBlock) * 1e9 / TrueRate() + leastDelayNs;
    }
    std::uint32_t Mark(std::uint64_t sample) const {
        const double ticks = static_cast<double>(sample) * markHz / kNominal;
        return markStart + static_cast<std::uint32_t>(std::llround(std::fmod(ticks, 4294967296.0)));
    }
};

struct Feed {
    Link link;
    std::mt19937_64 rng{link.seed};
    explicit Feed(Link l) : link(l), rng(l.seed) {}
    void Blocks(ClockModel& m, std::uint64_t fromBlock, std::uint64_t blocks, double extraNs = 0,
                std::uint32_t epoch = 0) {
        std::uniform_real_distribution<double> jitter(0, link.jitterMs * 1e6);
        for (std::uint64_t b = fromBlock; b < fromBlock + blocks; ++b) {
            const std::uint64_t s = b * kBlock;
            const double t = link.EnvelopeNs(s) + extraNs + (link.jitterMs > 0 ? jitter(rng) : 0);
            m.Add(s, static_cast<std::int64_t>(std::llround(t)), link.Mark(s), epoch);
        }
        m.Refit();
    }
};

struct FitCase {
    std::string name;
    Link link;
    std::uint64_t blocks;
    double ppmWithin;       // drift estimate's bound
    double envelopeWithin;  // ns, the envelope at the latest block against the true one
};

class ClockFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(ClockFit, FindsDriftEnvelopeAndJitter) {
    const FitCase& c = GetParam();
    ClockModel m(kNominal);
    Feed(c.link).Blocks(m, 0, c.blocks);
    const ClockEstimate& e = m.Estimate();
    ASSERT_TRUE(e.valid);
    EXPECT_EQ(e.segment, 0u);
    EXPECT_NEAR(e.driftPpm, c.link.ppm, c.ppmWithin);
    const std::uint64_t last = (c.blocks - 1) * kBlock;
    EXPECT_NEAR(m.EnvelopeNs(last), c.link.EnvelopeNs(last), c.envelopeWithin);
    // Uniform delays up to J spread by J / sqrt(12).
    const double spread = c.link.jitterMs * 1e6 / std::sqrt(12.0);
    EXPECT_NEAR(e.jitterNs, spread, 0.1 * spread + 100);
    EXPECT_TRUE(e.markLinear);
    EXPECT_NEAR(e.markRateHz, c.link.markHz * (1 + c.link.ppm * 1e-6), c.link.markHz * 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ClockFit,
    ::testing::Values(
        FitCase{"exact_fast", {.ppm = 50}, 400, 0.01, 50},
        FitCase{"jitter2ms_slow", {.ppm = -100, .jitterMs = 2}, 4096, 1, 20'000},
        FitCase{"jitter2ms_fast", {.ppm = 100, .jitterMs = 2, .seed = 3}, 4096, 1, 20'000},
        // Past the history: the oldest pairs leave, the fit stays.
        FitCase{"beyond_history", {.ppm = 30, .jitterMs = 1}, 10'000, 1, 20'000}),
    [](const auto& info) { return info.param.name; });

TEST(ClockModel, FollowsADriftThatChangesOnceTheHistoryHasPassed) {
    ClockModel m(kNominal);
    Feed before(Link{.ppm = 20, .jitterMs = 1});
    before.Blocks(m, 0, 4096);
    EXPECT_NEAR(m.Estimate().driftPpm, 20, 1);
    // The clock now runs at 60 ppm, going on from where it was.
    Link after{.ppm = 60, .jitterMs = 1};
    const double at = before.link.EnvelopeNs(4096 * kBlock);
    after.offsetNs = 0;
    after.offsetNs = static_cast<std::int64_t>(at - after.EnvelopeNs(4096 * kBlock));
    Feed(after).Blocks(m, 4096, 4096 + 100);
    EXPECT_NEAR(m.Estimate().driftPpm, 60, 1);
    EXPECT_EQ(m.Estimate().segment, 0u);
}

struct StepCase {
    std::string name;
    double stepNs;             // change of the least delay after 2000 blocks
    std::uint32_t epochAfter;  // epoch of the blocks after it
    std::uint32_t segments;    // segments begun
};

class ClockSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(ClockSteps, BeginANewSegmentThatFitsTheNewDelay) {
    const StepCase& c = GetParam();
    Link link{.ppm = -40, .jitterMs = 2};
    ClockModel m(kNominal);
    Feed feed(link);
    feed.Blocks(m, 0, 2000);
    feed.Blocks(m, 2000, 2000, c.stepNs, c.epochAfter);
    const ClockEstimate& e = m.Estimate();
    EXPECT_EQ(e.segment, c.segments);
    EXPECT_EQ(e.epoch, c.epochAfter);
    EXPECT_NEAR(e.driftPpm, -40, 1);
    const std::uint64_t last = 3999 * kBlock;
    EXPECT_NEAR(m.EnvelopeNs(last), link.EnvelopeNs(last) + c.stepNs, 20'000);
}

INSTANTIATE_TEST_SUITE_P(Delays, ClockSteps,
                         ::testing::Values(StepCase{"delay_up_20ms", 20e6, 0, 1},
                                           StepCase{"delay_down_20ms", -20e6, 0, 1},
                                           StepCase{"delay_up_2ms", 2e6, 0, 1},
                                           // An epoch is a segment whatever the times say.
                                           StepCase{"epoch_same_delay", 0, 1, 1},
                                           StepCase{"epoch_and_jump", 3e9, 2, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(ClockModel, EstimatesTheTimerMarkRateFromTheDataAcrossItsWrap) {
    // 2^20 ticks a second: a non-integral 10.48576 ticks per sample, starting
    // just before the 32-bit wrap.
    Link link{.ppm = 10, .markHz = 1048576, .markStart = 4294967000U};
    ClockModel m(kNominal);
    Feed(link).Blocks(m, 0, 1000);
    const ClockEstimate& e = m.Estimate();
    ASSERT_TRUE(e.markLinear);
    EXPECT_NEAR(e.markTicksPerSample, 10.48576, 1e-5);
    EXPECT_NEAR(e.markRateHz, 1048576 * (1 + 10e-6), 1);
}

TEST(ClockModel, SaysWhenTheTimerMarkIsNotLinearAndFitsWithoutIt) {
    struct MarkCase {
        const char* name;
        std::uint32_t (*mark)(std::uint64_t block);
    };
    const MarkCase cases[] = {
        {"constant", [](std::uint64_t) { return 7U; }},
        {"random",
         [](std::uint64_t b) {
             std::uint64_t z = (b + 1) * 0x9E3779B97F4A7C15ULL;
             z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
             return static_cast<std::uint32_t>(z ^ (z >> 31));
         }},
        {"restarts_every_100",
         [](std::uint64_t b) { return static_cast<std::uint32_t>(b % 100) * 5000; }},
        {"runs_back",
         [](std::uint64_t b) { return static_cast<std::uint32_t>(1'000'000 - b * 5000); }},
        // Each step agrees with the one before, yet the middle lies 60 ticks
        // off the line from the first pair to the last.
        {"bends",
         [](std::uint64_t b) { return static_cast<std::uint32_t>(b * 5000 + b * b / 1000); }},
    };
    for (const MarkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link link{.ppm = 25};
        ClockModel m(kNominal);
        for (std::uint64_t b = 0; b < 500; ++b) {
            const std::uint64_t s = b * kBlock;
            m.Add(s, static_cast<std::int64_t>(link.EnvelopeNs(s)), c.mark(b), 0);
        }
        m.Refit();
        EXPECT_FALSE(m.Estimate().markLinear);
        EXPECT_EQ(m.Estimate().markRateHz, 0);
        // At most the pairs before a mark that looked linear proved otherwise.
        EXPECT_LE(m.Estimate().markRejected, kClockRules.markRejectRun - 1);
        EXPECT_NEAR(m.Estimate().driftPpm, 25, 0.01);
    }
}

TEST(ClockModel, KeepsABlockWhoseMarkDisagreesWithItsRoundOutOfTheFit) {
    Link link{.ppm = 0};
    ClockModel m(kNominal);
    Feed feed(link);
    feed.Blocks(m, 0, 100);
    ASSERT_TRUE(m.Estimate().markLinear);
    // Block 102's frame placed as round 100's: its time and mark are 102's.
    const std::uint64_t real = 102 * kBlock;
    m.Add(100 * kBlock, static_cast<std::int64_t>(link.EnvelopeNs(real)), link.Mark(real), 0);
    m.Refit();
    EXPECT_EQ(m.Estimate().markRejected, 1u);
    EXPECT_EQ(m.Estimate().pairs, 100u);
    feed.Blocks(m, 101, 100);
    EXPECT_NEAR(m.Estimate().driftPpm, 0, 0.01);
}

TEST(ClockModel, IgnoresPairsThatDoNotMoveForwardAndStartsFromOne) {
    ClockModel m(kNominal);
    EXPECT_FALSE(m.Estimate().valid);
    m.Add(1000, 5'000'000, 0, 0);
    EXPECT_FALSE(m.Estimate().valid);
    // One pair: the nominal rate from it.
    EXPECT_DOUBLE_EQ(m.EnvelopeNs(1000 + 100'000), 5'000'000 + 1e9);
    m.Add(1000, 4'000'000, 0, 0);
    m.Add(500, 4'000'000, 0, 0);
    EXPECT_EQ(m.Estimate().pairs, 1u);
    m.Add(1500, 10'000'000, 0, 0);
    EXPECT_TRUE(m.Estimate().valid);
    EXPECT_DOUBLE_EQ(m.Estimate().rateHz, 500 / 5e-3);
}

}  // namespace
}  // namespace korvat::acquire
