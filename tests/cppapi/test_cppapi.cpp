// The public C++ API against a simulated board the test controls: whole
// rounds with exactly the volts the board sent, the internal failures as
// korvat::Error of the right kind, and the waits that end.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvat/acquire.h"
#include "sim/signal.h"
#include "sim/simulator.h"

namespace korvat::test {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<sim::Simulator> Board(sim::Config c) {
    c.pacing = sim::Pacing::kAcknowledged;
    c.diPeriodMs = 0;
    auto b = std::make_unique<sim::Simulator>(c);
    std::string why;
    if (!b->Start(&why)) throw std::runtime_error(why);
    return b;
}

Options On(const sim::Simulator& board) {
    Options o;
    o.boardIp = board.Address();
    o.boardPort = board.Port();
    return o;
}

TEST(CppApi, RoundsComeInOrderWithTheVoltsTheBoardSentThenTheReadingEnds) {
    sim::Config c;
    c.faults.drop = 0.05;
    c.faults.seed = 3;
    c.ackTimeoutMs = 50;
    auto board = Board(c);
    Session s(On(*board));
    s.SetRange(0);
    s.SetRate(2);
    EXPECT_EQ(s.SampleRate(), 50000.0);
    constexpr unsigned kRounds = 10;
    s.Start(kRounds);
    auto round = std::make_unique<Round>();
    std::vector<std::int16_t> codes(kSamples);
    std::uint64_t lost = 0;
    for (std::uint64_t r = 0; r < kRounds; ++r) {
        ASSERT_EQ(s.Read(*round, 10000), ReadResult::kRound);
        ASSERT_EQ(round->info.index, r);
        for (unsigned ch = 1; ch <= kChannels; ++ch) {
            const float* v = round->Channel(ch);
            if ((round->info.lostMask >> (ch - 1)) & 1u) {
                ++lost;
                for (unsigned i = 0; i < kSamples; ++i) ASSERT_TRUE(std::isnan(v[i]));
                continue;
            }
            sim::BlockCodes(c.signalSeed, ch, 0, 2, r, codes.data());
            for (unsigned i = 0; i < kSamples; ++i)
                ASSERT_EQ(v[i], static_cast<float>(sim::DecodeCode(codes[i], 0)))
                    << "round " << r << " channel " << ch << " sample " << i;
        }
    }
    EXPECT_EQ(s.Read(*round, 2000), ReadResult::kEnd);
    const Stats st = s.GetStats();
    EXPECT_EQ(st.rounds, kRounds);
    EXPECT_EQ(st.lost, lost);
    EXPECT_EQ(st.frames + st.lost, std::uint64_t{kRounds} * kChannels);
}

TEST(CppApi, FailuresAreErrorsOfTheirKind) {
    sim::Config quiet;
    quiet.answerConnect = false;
    auto silent = Board(quiet);
    auto board = Board({});
    struct Case {
        const char* what;
        std::function<void()> call;
        ErrorKind kind;
    };
    Options notAnAddress = On(*board);
    notAnAddress.boardIp = "not an address";
    Options noAnswer = On(*silent);
    noAnswer.connectTimeoutMs = 200;
    Options badRange = On(*board);
    badRange.rangeCode = 3;
    Options badTimeout = On(*board);
    badTimeout.connectTimeoutMs = 0;
    Session open(On(*board));
    const std::vector<Case> cases = {
        {"an address that is not IPv4", [&] { Session{notAnAddress}; }, ErrorKind::kAddress},
        {"no connect answer", [&] { Session{noAnswer}; }, ErrorKind::kTimeout},
        {"a range code out of bounds", [&] { Session{badRange}; }, ErrorKind::kOutOfBounds},
        {"a time-out out of bounds", [&] { Session{badTimeout}; }, ErrorKind::kOutOfBounds},
        {"a rate code out of bounds", [&] { open.SetRate(4); }, ErrorKind::kOutOfBounds},
        {"a read before the start",
         [&] {
             auto r = std::make_unique<Round>();
             open.Read(*r, 0);
         },
         ErrorKind::kState},
        {"a moved-from session",
         [&] {
             Session moved(std::move(open));
             open.Start(1);
         },
         ErrorKind::kState},
    };
    for (const Case& k : cases) {
        try {
            k.call();
            ADD_FAILURE() << k.what << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.Kind(), k.kind) << k.what << ": " << e.what();
            EXPECT_STRNE(e.what(), "") << k.what;
        }
    }
}

TEST(CppApi, InterruptEndsAReadWithoutLimitWhileTheStatsAnswer) {
    sim::Config c;
    c.stream.dieAt = 0;
    auto board = Board(c);
    Session s(On(*board));
    s.SetRate(0, 10.0);  // a silence is a stall only after 200 s
    s.Start(0);
    auto round = std::make_unique<Round>();
    auto reader = std::async(std::launch::async, [&] { return s.Read(*round, -1); });
    ASSERT_EQ(reader.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(s.GetStats().frames, 0u);
    EXPECT_EQ(s.SampleRate(), 10.0);
    s.Interrupt();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), ReadResult::kInterrupted);
}

}  // namespace
}  // namespace korvat::test
