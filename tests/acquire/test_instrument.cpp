// Several simulated boards as one instrument over loopback: each board's
// rounds on the common timeline, its counts its own, and a board that falls
// silent leaving the others recording.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acquire/instrument.h"
#include "sim/simulator.h"
#include "support/sim_boards.h"

namespace korvat::acquire {
namespace {

// The boards' addresses as the instrument takes them.
std::vector<BoardAddress> At(const test::SimBoards& b) {
    std::vector<BoardAddress> at;
    for (const auto& board : b.boards) at.push_back({board->Address(), board->Port(), 0});
    return at;
}

Options TenKilo() {
    Options o;
    o.rateCode = 1;  // 10 kS/s: 20 rounds a second
    return o;
}

TEST(Instrument, EachBoardsRoundsLandOnTheCommonTimeline) {
    sim::Config fast, slow;
    fast.clock.ppm = 500;
    slow.clock.ppm = -500;
    test::SimBoards b({fast, slow});
    Options o;
    o.rateCode = 2;  // 50 kS/s: 100 rounds a second, a settled fit within the second
    Instrument inst(At(b), o);
    inst.Connect();
    // The first round's times, as each board's sink sees them.
    std::vector<double> first(2, NAN);
    std::vector<std::int64_t> firstArrival(2, 0);
    std::vector<Hooks> hooks(2);
    for (std::size_t k = 0; k < 2; ++k)
        hooks[k].sink = [&, k](const Block* blocks, std::size_t n) {
            EXPECT_GT(n, 0u);
            if (!std::isnan(first[k])) return;
            double t[kSamplesPerBlock];
            inst.Times(k, blocks[0].round, t);
            first[k] = t[0];
            firstArrival[k] = blocks[0].receiveTimeNs;
        };
    const std::vector<BoardResult> r = inst.Record({1.0, 0}, hooks);
    ASSERT_EQ(r.size(), 2u);
    if (const std::string missed = b.PaceMissed(); !missed.empty()) GTEST_SKIP() << missed;
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(r[k].end, End::kLimit);
        EXPECT_EQ(r[k].stats.rounds, 100u);
        EXPECT_EQ(r[k].stats.lost, 0u);
        EXPECT_EQ(r[k].firstNs, firstArrival[k]);
        // The first block's least-delayed arrival: after the start, by about
        // a round (its 500 samples' time), on the one clock the boards share.
        EXPECT_GT(first[k], 0);
        EXPECT_LT(first[k], 0.5);
        EXPECT_NEAR(first[k], 1e-9 * static_cast<double>(firstArrival[k] - inst.OriginNs()), 0.05);
        EXPECT_TRUE(r[k].clock.valid);
    }
    // The drifts found have the right sign (the bench measures how close).
    EXPECT_GT(r[0].clock.driftPpm, r[1].clock.driftPpm);
    const std::int64_t skew = std::llabs(r[0].firstNs - r[1].firstNs);
    EXPECT_EQ(inst.StartSkewNs(), skew);
    EXPECT_LT(skew, 200'000'000);
    // A round later on board 1 is later on the timeline by its own clock.
    double t0[kSamplesPerBlock], t99[kSamplesPerBlock];
    inst.Times(0, 0, t0);
    inst.Times(0, 99, t99);
    EXPECT_NEAR(t99[0] - t0[0], 99 * 500 / (50'000 * 1.0005), 2e-3);
    EXPECT_NEAR(t0[1] - t0[0], 1 / (50'000 * 1.0005), 4e-9);
}

TEST(Instrument, ABoardFallingSilentLeavesTheOthersRecording) {
    sim::Config steady, dying;
    dying.stream.dieAt = 6;
    test::SimBoards b({steady, dying, steady});
    Instrument inst(At(b), TenKilo());
    inst.Connect();
    std::vector<Hooks> hooks(3);
    for (Hooks& h : hooks) h.stallSeconds = 0.3;
    const std::vector<BoardResult> r = inst.Record({0, 30}, hooks);
    EXPECT_EQ(r[1].end, End::kStalled);
    EXPECT_EQ(r[1].stats.rounds, 6u);
    EXPECT_GE(r[1].stats.stalls, 1u);
    for (std::size_t k : {0, 2}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(r[k].end, End::kLimit);
        EXPECT_EQ(r[k].stats.rounds, 30u);
        EXPECT_EQ(r[k].stats.lost, 0u);
        EXPECT_EQ(r[k].stats.stalls, 0u);
    }
}

TEST(Instrument, ASinkThatFailsEndsEveryBoard) {
    test::SimBoards b({sim::Config{}, sim::Config{}});
    Instrument inst(At(b), TenKilo());
    inst.Connect();
    std::vector<Hooks> hooks(2);
    hooks[1].sink = [](const Block*, std::size_t) { throw std::runtime_error("disk full"); };
    try {
        inst.Record({0, 0}, hooks);  // no limit: only the failure ends it
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
}

TEST(Instrument, RefusesBoardsItCannotTellApart) {
    const std::vector<std::pair<std::vector<BoardAddress>, std::string>> cases = {
        {{}, "1 to 16 boards, not 0"},
        {std::vector<BoardAddress>(17, BoardAddress{"127.0.0.1", 9000, 0}), "not 17"},
        {{{"127.0.0.1", 9000, 0}, {"127.0.0.2", 9000, 0}, {"127.0.0.1", 9000, 0}},
         "board 127.0.0.1:9000 is given twice (boards 1 and 3)"},
        {{{"127.0.0.1", 9000, 7000}, {"127.0.0.1", 9001, 7000}},
         "local port 7000 is given to boards 1 and 2"},
    };
    for (const auto& [boards, says] : cases) {
        try {
            Instrument inst(boards, Options{});
            ADD_FAILURE() << says;
        } catch (const Error& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::kOutOfBounds);
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        }
    }
    // Two boards on the same address, other ports: two boards.
    Instrument two({{"127.0.0.1", 9000, 0}, {"127.0.0.1", 9001, 0}}, Options{});
    EXPECT_EQ(two.Size(), 2u);
}

TEST(Instrument, ABoardThatDoesNotAnswerIsNamed) {
    sim::Config quiet;
    quiet.answerConnect = false;
    test::SimBoards b({sim::Config{}, quiet});
    Options o = TenKilo();
    o.connectTimeoutMs = 300;
    Instrument inst(At(b), o);
    try {
        inst.Connect();
        ADD_FAILURE() << "connected";
    } catch (const Error& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::kTimeout);
        EXPECT_EQ(std::string(e.what()).rfind("board 2 (" + inst.Address(1) + "): ", 0), 0u)
            << e.what();
    }
}

}  // namespace
}  // namespace korvat::acquire
