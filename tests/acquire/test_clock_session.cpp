// The clock model against the simulated board over loopback: a board whose
// clock runs off by a known ppm behind a jittery link, its timer mark at a
// rate of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "acquire/clock_model.h"
#include "acquire/record.h"
#include "acquire/session.h"
#include "receive_stamps.h"
#include "sim/simulator.h"
#include "support/sim_boards.h"

namespace korvat::acquire {
namespace {

TEST(ClockSession, FindsTheSimulatedBoardsDriftAndMarkThroughTheJitter) {
    sim::Config cfg;
    cfg.diPeriodMs = 0;
    cfg.clock.ppm = 800;
    cfg.clock.jitterMs = 2;
    cfg.clock.timerMarkHz = 1048576;
    sim::Simulator board(cfg);
    std::string why;
    ASSERT_TRUE(board.Start(&why)) << why;
    Options o;
    o.boardIp = board.Address();
    o.boardPort = board.Port();
    o.rateCode = 2;  // 50 kS/s: 100 rounds a second
    Session s(o);
    s.Connect();
    ClockModel model(s.SampleRate());
    std::uint64_t outOfOrder = 0, lastCh = 0, lastRound = 0;
    // Three seconds of pairs in one segment. Without kernel receive stamps a
    // stalled host is a step in the least delay and begins a new segment, so
    // the run goes on, within a generous bound, until one segment has them.
    constexpr std::size_t kPairs = 300;
    std::atomic<bool> enough{false};
    Hooks hooks;
    hooks.cancel = &enough;
    hooks.sink = [&](const Block* b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // The jitter keeps the board's order: channels 1 to 32, round by round.
            const std::uint64_t at = b[i].round * 32 + b[i].channel;
            if (at <= lastRound * 32 + lastCh) ++outOfOrder;
            lastRound = b[i].round;
            lastCh = b[i].channel;
            if (b[i].channel == 1)
                model.Add(b[i].round * kSamplesPerBlock, b[i].receiveTimeNs, b[i].timerMark,
                          b[i].epoch);
        }
        if (model.Estimate().pairs >= kPairs) enough.store(true);
    };
    const End end = Record(s, {30, 0}, hooks);
    if (const std::string missed = korvat::test::PaceMissed(board); !missed.empty())
        GTEST_SKIP() << missed;
    EXPECT_EQ(end, End::kCancelled) << "no segment of " << kPairs << " pairs";
    model.Refit();
    const Stats st = s.GetStats();
    EXPECT_EQ(st.lost, 0u);
    EXPECT_EQ(st.late, 0u);
    EXPECT_EQ(outOfOrder, 0u);
    const ClockEstimate& e = model.Estimate();
    EXPECT_NEAR(e.driftPpm, 800, test::DriftBoundPpm())
        << "segment " << e.segment << " of " << e.pairs << " pairs";
    EXPECT_GT(e.jitterNs, 200'000);
    ASSERT_TRUE(e.markLinear);
    EXPECT_NEAR(e.markTicksPerSample, 1048576.0 / 50'000, 1e-4);
}

}  // namespace
}  // namespace korvat::acquire
