// The C interface against a simulated board the test controls: what a lost
// frame, a restarted count, a silent or dying board and a close from another
// thread look like through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvat/korvat_c.h"
#include "sim/signal.h"
#include "sim/simulator.h"

namespace korvat::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRound = KORVAT_CHANNELS * KORVAT_SAMPLES;

std::unique_ptr<sim::Simulator> Board(sim::Config c) {
    c.pacing = sim::Pacing::kAcknowledged;
    c.diPeriodMs = 0;
    auto b = std::make_unique<sim::Simulator>(c);
    std::string why;
    if (!b->Start(&why)) throw std::runtime_error(why);
    return b;
}

// A session open on a board of c's, with room for one round.
struct Session {
    explicit Session(const sim::Config& c) : board(Board(c)) {
        EXPECT_EQ(korvat_open(board->Address().c_str(), board->Port(), 0, 2000, &s), KORVAT_OK)
            << korvat_last_error_message();
    }
    ~Session() { korvat_close(s); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    korvat_status Start(unsigned rounds) { return korvat_start(s, rounds); }
    // The next round into volts and info.
    korvat_status Read(int timeoutMs) {
        return korvat_read_round(s, volts.data(), &info, timeoutMs);
    }

    std::unique_ptr<sim::Simulator> board;
    korvat_session* s = nullptr;
    std::vector<float> volts = std::vector<float>(kRound);
    korvat_round_info info{};
};

TEST(CApi, LostFramesAreNaNAndInTheLostMaskExactlyWhereTheBoardDroppedThem) {
    sim::Config c;
    c.record = true;
    c.ackTimeoutMs = 50;
    c.faults.drop = 0.04;
    c.faults.corrupt = 0.02;
    c.faults.seed = 7;
    Session session(c);
    constexpr unsigned kRounds = 40;
    ASSERT_EQ(session.Start(kRounds), KORVAT_OK);

    std::vector<std::uint32_t> masks;
    const korvat_round_info& info = session.info;
    while (session.Read(10000) == KORVAT_OK) {
        ASSERT_EQ(info.index, masks.size());
        for (unsigned ch = 0; ch < KORVAT_CHANNELS; ++ch) {
            const float* v = session.volts.data() + ch * KORVAT_SAMPLES;
            const bool lost = (info.lost_mask >> ch) & 1u;
            for (unsigned i = 0; i < KORVAT_SAMPLES; ++i)
                ASSERT_EQ(std::isnan(v[i]), lost) << "round " << info.index << " ch " << ch + 1;
        }
        masks.push_back(info.lost_mask);
    }
    EXPECT_EQ(korvat_last_error(), KORVAT_ERROR_END) << korvat_last_error_message();
    ASSERT_EQ(masks.size(), kRounds);

    std::vector<std::uint32_t> expected(kRounds, 0);
    for (const sim::SentFrame& f : session.board->Record())
        if (f.round < kRounds && (f.fate == sim::Fate::kDropped || f.fate == sim::Fate::kCorrupted))
            expected[f.round] |= 1u << (f.channel - 1);
    EXPECT_EQ(masks, expected);
    std::uint64_t lost = 0;
    for (std::uint32_t m : expected) lost += static_cast<std::uint64_t>(std::popcount(m));
    ASSERT_GT(lost, 0u);
    korvat_stats stats{};
    ASSERT_EQ(korvat_get_stats(session.s, &stats), KORVAT_OK);
    EXPECT_EQ(stats.lost, lost);
    EXPECT_EQ(stats.frames, kRounds * KORVAT_CHANNELS - lost);
}

TEST(CApi, ACountThatRestartsBeginsAnEpochAndTheRoundsGoOn) {
    sim::Config c;
    c.stream.restartAt = 5;
    Session session(c);
    ASSERT_EQ(session.Start(20), KORVAT_OK);
    const korvat_round_info& info = session.info;
    std::vector<std::uint32_t> epochs, counts;
    std::int64_t lastTime = 0;
    while (session.Read(10000) == KORVAT_OK) {
        EXPECT_EQ(info.index, epochs.size());
        EXPECT_GE(info.receive_time_ns, lastTime);
        lastTime = info.receive_time_ns;
        epochs.push_back(info.epoch);
        counts.push_back(info.packet_count);
    }
    ASSERT_EQ(epochs.size(), 20u) << korvat_last_error_message();
    // When the library confirms the new count is its business; the rounds
    // carry its epochs as it counts them, and the board's count from 0 again.
    EXPECT_EQ(epochs.front(), 0u);
    EXPECT_TRUE(std::is_sorted(epochs.begin(), epochs.end()));
    korvat_stats stats{};
    ASSERT_EQ(korvat_get_stats(session.s, &stats), KORVAT_OK);
    EXPECT_EQ(stats.epochs, 1u);
    EXPECT_EQ(epochs.back(), 1u);
    EXPECT_EQ(counts[4], 4u);
    EXPECT_LT(counts[19], 19u);
}

TEST(CApi, ABoardThatDiesEndsTheReadingWithStalledAfterWhatCame) {
    sim::Config c;
    c.stream.dieAt = 3;
    Session session(c);
    ASSERT_EQ(session.Start(0), KORVAT_OK);
    unsigned rounds = 0;
    korvat_status st = KORVAT_OK;
    // The stall time is 3 s; the bound is generous.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        st = session.Read(1000);
        if (st == KORVAT_OK)
            ++rounds;
        else if (st != KORVAT_ERROR_TIMEOUT)
            break;
    }
    EXPECT_EQ(st, KORVAT_ERROR_STALLED) << korvat_last_error_message();
    EXPECT_EQ(rounds, 3u);
    EXPECT_NE(std::string(korvat_last_error_message()).find("stopped sending"), std::string::npos);
    EXPECT_EQ(session.Read(0), KORVAT_ERROR_STALLED);
}

TEST(CApi, ASilentBoardTimesOutAndACloseFromAnotherThreadEndsTheWait) {
    sim::Config c;
    c.stream.dieAt = 0;
    auto board = Board(c);
    korvat_session* s = nullptr;
    ASSERT_EQ(korvat_open(board->Address().c_str(), board->Port(), 0, 2000, &s), KORVAT_OK);
    ASSERT_EQ(korvat_start(s, 0), KORVAT_OK);
    std::vector<float> volts(kRound);
    EXPECT_EQ(korvat_read_round(s, volts.data(), nullptr, 200), KORVAT_ERROR_TIMEOUT);
    EXPECT_EQ(korvat_read_round(s, volts.data(), nullptr, 0), KORVAT_ERROR_TIMEOUT);

    auto reader = std::async(std::launch::async, [&] {
        return korvat_read_round(s, volts.data(), nullptr, -1);  // no limit
    });
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(korvat_close(s), KORVAT_OK);
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_NE(reader.get(), KORVAT_OK);
    EXPECT_EQ(korvat_stop(s), KORVAT_ERROR_ARGUMENT);
}

TEST(CApi, AClosedHandleStaysClosedWhileLaterSessionsOpenAndAnswerForNoneOfThem) {
    sim::Config c;
    c.stream.dieAt = 0;
    auto board = Board(c);
    // Sessions of the same size come and go: a later one's memory lands where
    // an earlier one's was, which must not bring the earlier handle back.
    std::vector<korvat_session*> closed;
    korvat_session* open = nullptr;
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(korvat_open(board->Address().c_str(), board->Port(), 0, 2000, &open), KORVAT_OK)
            << korvat_last_error_message();
        for (korvat_session* old : closed) EXPECT_NE(old, open);
        if (k < 3) {
            ASSERT_EQ(korvat_close(open), KORVAT_OK);
            closed.push_back(open);
        }
    }
    std::vector<float> volts(kRound);
    double rate = 0;
    korvat_stats stats{};
    for (korvat_session* old : closed) {
        EXPECT_EQ(korvat_close(old), KORVAT_ERROR_ARGUMENT);
        EXPECT_EQ(korvat_start(old, 1), KORVAT_ERROR_ARGUMENT);
        EXPECT_EQ(korvat_stop(old), KORVAT_ERROR_ARGUMENT);
        EXPECT_EQ(korvat_set_range(old, 0), KORVAT_ERROR_ARGUMENT);
        EXPECT_EQ(korvat_set_rate(old, 0, 0), KORVAT_ERROR_ARGUMENT);
        EXPECT_EQ(korvat_get_rate(old, &rate), KORVAT_ERROR_ARGUMENT);
        EXPECT_EQ(korvat_get_stats(old, &stats), KORVAT_ERROR_ARGUMENT);
        EXPECT_EQ(korvat_read_round(old, volts.data(), nullptr, 0), KORVAT_ERROR_ARGUMENT);
        EXPECT_EQ(korvat_simulated_volts(old, 1, 0, volts.data()), KORVAT_ERROR_ARGUMENT);
    }
    // The open one was touched by none of that: still configured, not started.
    EXPECT_EQ(korvat_set_rate(open, 2, 0), KORVAT_OK);
    EXPECT_EQ(korvat_get_rate(open, &rate), KORVAT_OK);
    EXPECT_EQ(rate, 50000.0);
    EXPECT_EQ(korvat_read_round(open, volts.data(), nullptr, 0), KORVAT_ERROR_STATE);
    EXPECT_EQ(korvat_close(open), KORVAT_OK);
}

TEST(CApi, TheGettersAnswerWhileAReadWithoutLimitWaits) {
    sim::Config c;
    c.stream.dieAt = 0;
    auto board = Board(c);
    korvat_session* s = nullptr;
    ASSERT_EQ(korvat_open(board->Address().c_str(), board->Port(), 0, 2000, &s), KORVAT_OK);
    // At 10 samples per second a silence is a stall only after 200 s: the
    // read waits until the close.
    ASSERT_EQ(korvat_set_rate(s, 0, 10.0), KORVAT_OK);
    ASSERT_EQ(korvat_start(s, 0), KORVAT_OK);
    std::vector<float> volts(kRound);
    auto reader = std::async(std::launch::async,
                             [&] { return korvat_read_round(s, volts.data(), nullptr, -1); });
    ASSERT_EQ(reader.wait_for(300ms), std::future_status::timeout);

    korvat_stats stats{};
    double rate = 0;
    auto getters = std::async(std::launch::async, [&] {
        return std::vector<korvat_status>{korvat_get_stats(s, &stats), korvat_get_rate(s, &rate)};
    });
    const bool answered = getters.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the getters waited behind the read";
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout) << "the read did not wait";
    EXPECT_EQ(korvat_close(s), KORVAT_OK);  // ends both, should the getters hang
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(getters.wait_for(30s), std::future_status::ready);
    if (answered) {
        EXPECT_EQ(getters.get(), (std::vector<korvat_status>{KORVAT_OK, KORVAT_OK}));
        EXPECT_EQ(rate, 10.0);
        EXPECT_EQ(stats.frames, 0u);
        EXPECT_GE(stats.elapsed_s, 0.2);
    }
}

TEST(CApi, NoConnectAnswerIsATimeoutAndEachThreadKeepsItsOwnLastError) {
    sim::Config c;
    c.answerConnect = false;
    auto board = Board(c);
    korvat_session* s = reinterpret_cast<korvat_session*>(&c);
    EXPECT_EQ(korvat_open(board->Address().c_str(), board->Port(), 0, 300, &s),
              KORVAT_ERROR_TIMEOUT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(korvat_last_error(), KORVAT_ERROR_TIMEOUT);

    std::thread([] {
        EXPECT_EQ(korvat_last_error(), KORVAT_OK);
        EXPECT_EQ(korvat_set_range(nullptr, 1), KORVAT_ERROR_ARGUMENT);
    }).join();
    EXPECT_EQ(korvat_last_error(), KORVAT_ERROR_TIMEOUT);
}

}  // namespace
}  // namespace korvat::test
