// The acquisition library against the simulated board over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "acquire/record.h"
#include "acquire/session.h"
#include "protocol/frame.h"
#include "sim/simulator.h"
#include "support/loopback.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using acquire::Block;

struct Board {
    explicit Board(const sim::Config& cfg) : sim(cfg) {
        std::string why;
        if (!sim.Start(&why)) throw std::runtime_error(why);
    }
    acquire::Options Options() const {
        acquire::Options o;
        o.boardIp = sim.Address();
        o.boardPort = sim.Port();
        o.connectTimeoutMs = 2000;
        return o;
    }
    sim::Simulator sim;
};

sim::Config AckPaced(std::uint64_t rounds) {
    sim::Config c;
    c.pacing = sim::Pacing::kAcknowledged;
    c.rounds = rounds;
    c.ackTimeoutMs = 2000;  // a loaded machine may stall the host that long
    c.record = true;
    c.diPeriodMs = 0;
    return c;
}

// The board's own codes for a block, converted as the host does.
bool IsBlock(const Block& b, std::uint64_t round, unsigned range, unsigned rate) {
    std::int16_t codes[500];
    sim::BlockCodes(1, b.channel, range, rate, round, codes);
    for (unsigned s = 0; s < 500; ++s)
        if (std::abs(b.volts[s] - sim::DecodeCode(codes[s], range)) > 1e-6) return false;
    return true;
}

TEST(AcquireSession, RecordsExactlyTheRoundsAskedForWithTheirCountsAndMarks) {
    Board board(AckPaced(0));
    auto opt = board.Options();
    opt.rangeCode = 0;
    opt.rateCode = 2;
    acquire::Session s(opt);
    s.Connect();
    const auto blocks = acquire::RecordAll(s, {0, 40});
    ASSERT_EQ(blocks.size(), 40u * 32);
    std::map<std::pair<unsigned, std::uint64_t>, int> seen;
    double lastTime = 0;
    for (const auto& b : blocks) {
        ++seen[{b.channel, b.round}];
        ASSERT_LT(b.round, 40u);
        EXPECT_EQ(b.pkgCnt, b.round);  // the board counts from 0 at every start
        EXPECT_EQ(b.timerMark, sim::TimerMark(2, b.round));
        EXPECT_GE(b.hostTime, lastTime);
        lastTime = b.hostTime;
        ASSERT_TRUE(IsBlock(b, b.round, 0, 2)) << b.channel << "/" << b.round;
    }
    EXPECT_EQ(seen.size(), 40u * 32);
    const auto st = s.GetStats();
    EXPECT_EQ(st.frames, 40u * 32);
    EXPECT_EQ(st.lost, 0u);
    EXPECT_EQ(st.rounds, 40u);
    EXPECT_EQ(st.ch1Gaps, 0u);
    for (unsigned c = 0; c < 32; ++c) {
        EXPECT_EQ(st.channel[c].frames, 40u);
        EXPECT_LE(st.channel[c].min, st.channel[c].mean);
        EXPECT_LE(st.channel[c].mean, st.channel[c].max);
        EXPECT_GE(st.channel[c].min, -5.0);
        EXPECT_LT(st.channel[c].max, 5.0);
    }
    // The session stopped the board by itself.
    EXPECT_TRUE(WaitFor([&] { return !board.sim.GetState().sampling; }));
    EXPECT_EQ(board.sim.GetState().rangeCode, 0u);
    EXPECT_EQ(board.sim.GetState().rateCode, 2u);
}

// Range and rate change on a connected session: sent at once, used by the
// next start and by the rate's prediction of the blocks due.
TEST(AcquireSession, RangeAndRateChangeWithoutANewSession) {
    Board board(AckPaced(4));
    acquire::Session s(board.Options());
    s.Connect();
    s.SetRange(2);
    s.SetRate(3);
    EXPECT_TRUE(WaitFor([&] {
        const auto st = board.sim.GetState();
        return st.rangeCode == 2 && st.rateCode == 3;
    }));
    EXPECT_EQ(s.SampleRate(), 100000.0);
    for (const auto& b : acquire::RecordAll(s, {0, 4})) {
        EXPECT_EQ(b.timerMark, sim::TimerMark(3, b.round));
        ASSERT_TRUE(IsBlock(b, b.round, 2, 3)) << b.channel << "/" << b.round;
    }
    const auto st = s.GetStats();
    EXPECT_EQ(st.frames, 4u * 32);
    EXPECT_DOUBLE_EQ(st.expectedByRate, st.elapsed * 100000.0 / 500);
    s.SetRate(0, 1234.0);  // what the code means on another board
    EXPECT_EQ(s.SampleRate(), 1234.0);
    EXPECT_TRUE(WaitFor([&] { return board.sim.GetState().rateCode == 0; }));

    EXPECT_THROW(s.SetRange(3), acquire::Error);
    EXPECT_THROW(s.SetRate(4), acquire::Error);
    EXPECT_THROW(s.SetRate(1, -1.0), acquire::Error);
    EXPECT_THROW(s.SetRate(1, std::nan("")), acquire::Error);
    // Nothing out of bounds was taken.
    EXPECT_EQ(s.GetOptions().rangeCode, 2u);
    EXPECT_EQ(s.GetOptions().rateCode, 0u);
    EXPECT_EQ(s.SampleRate(), 1234.0);
}

// Lost frames are counted per channel and in channel 1's packet counts;
// duplicates are dropped. Blocks are placed by channel 1's packet count: a
// block lands in its own round unless, since the last channel-1 frame that
// arrived, a block of its own channel was lost too (then nothing on the wire
// tells the two apart).
TEST(AcquireSession, CountsLossAndPlacesBlocksUnderFaults) {
    constexpr std::uint64_t kRounds = 100;
    sim::Config cfg = AckPaced(kRounds);
    cfg.faults = {0.04, 0.03, 0.03, 0, DistinctLoopbackSources() ? 0.02 : 0.0, 3};
    Board board(cfg);
    acquire::Session s(board.Options());
    s.Connect();
    std::vector<Block> blocks;
    acquire::Hooks hooks;
    hooks.sink = [&](const Block* b, std::size_t n) { blocks.insert(blocks.end(), b, b + n); };
    hooks.stallSeconds = 1.0;  // the board's rounds are over
    EXPECT_EQ(acquire::Record(s, {}, hooks), acquire::End::kStalled);

    const auto c = board.sim.GetCounters();
    const auto st = s.GetStats();
    std::map<std::pair<unsigned, std::uint64_t>, sim::Fate> fate;
    for (const auto& f : board.sim.Record()) fate[{f.channel, f.pkgCnt}] = f.fate;
    auto lost = [&](unsigned ch, std::uint64_t round) {
        const auto f = fate.at({ch, round});
        return f == sim::Fate::kDropped || f == sim::Fate::kCorrupted;
    };
    std::uint64_t duplicates = 0;
    for (unsigned ch = 1; ch <= 32; ++ch) {
        const auto& cc = c.channel[ch - 1];
        duplicates += cc.duplicated;
        EXPECT_EQ(st.channel[ch - 1].frames, cc.generated - cc.dropped - cc.corrupted) << ch;
        EXPECT_EQ(st.channel[ch - 1].lost, cc.dropped + cc.corrupted) << ch;
    }
    ASSERT_FALSE(lost(1, 0)) << "pick a seed that keeps the first channel-1 frame";
    std::uint64_t gaps = 0;
    std::uint64_t lastCh1 = 0;
    for (std::uint64_t r = 1; r < kRounds; ++r) {
        if (lost(1, r)) continue;
        gaps += r - lastCh1 - 1;
        lastCh1 = r;
    }
    EXPECT_EQ(st.duplicates, duplicates);
    EXPECT_EQ(st.rounds, kRounds);
    EXPECT_GT(st.ch1Gaps, 0u);
    EXPECT_EQ(st.ch1Gaps, gaps);

    std::size_t checked = 0;
    for (const auto& b : blocks) {
        std::uint64_t truth = kRounds;  // by content
        for (std::uint64_t r = b.round == 0 ? 0 : b.round - 1; r <= b.round + 1 && r < kRounds; ++r)
            if (IsBlock(b, r, 1, 1)) truth = r;
        ASSERT_LT(truth, kRounds) << "channel " << b.channel << " got a block the board never sent";
        std::uint64_t m = truth;
        while (lost(1, m)) --m;
        bool ambiguous = false;
        for (std::uint64_t j = m; j < truth; ++j) ambiguous = ambiguous || lost(b.channel, j);
        if (ambiguous) continue;
        EXPECT_EQ(b.round, truth) << "channel " << b.channel;
        ++checked;
    }
    EXPECT_GT(checked, blocks.size() * 9 / 10);
}

// The simulator's stream faults: whatever the count does, every block lands
// in the round the board sampled it in (told by its samples), and the
// counts say what happened.
TEST(AcquireSession, StreamFaultsOfTheSimulatorLeaveEveryBlockInItsRound) {
    using SF = sim::StreamFaults;
    struct Case {
        const char* name;
        std::uint64_t jumpAt = SF::kNever;
        std::uint32_t jumpTo = 0;
        std::uint64_t restartAt = SF::kNever;
        double reorder = 0;
        bool flat = false;
        double drop = 0, duplicate = 0;
        std::uint64_t unconfirmed = 0, epochs = 0;
    } cases[] = {
        {"outlier 1080 ahead", 10, 10 + 1080, SF::kNever, 0, false, 0, 0, 1, 0},
        {"outlier 2^31 - 16 ahead", 10, 10 + 2147483632u, SF::kNever, 0, false, 0, 0, 1, 0},
        {"restart at 0", SF::kNever, 0, 20, 0, false, 0, 0, 3, 1},
        {"restart among reordered frames", SF::kNever, 0, 20, 0.1, false, 0, 0, 3, 1},
        {"flat with lost frames", SF::kNever, 0, SF::kNever, 0, true, 0.03, 0, 0, 0},
        {"flat with repeated and reordered frames", SF::kNever, 0, SF::kNever, 0.05, true, 0, 0.05,
         0, 0},
    };
    constexpr std::uint64_t kRounds = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config cfg = AckPaced(kRounds);
        cfg.stream.jumpAt = c.jumpAt;
        cfg.stream.jumpTo = c.jumpTo;
        cfg.stream.restartAt = c.restartAt;
        cfg.flat = c.flat;
        cfg.faults = {c.drop, 0, c.duplicate, c.reorder, 0, 5};
        Board board(cfg);
        acquire::Session s(board.Options());
        s.Connect();
        const auto blocks = acquire::RecordAll(s, {0, kRounds});
        const auto counts = board.sim.GetCounters();
        std::uint64_t sent = 0, repeated = 0;
        for (const auto& cc : counts.channel) {
            sent += cc.generated - cc.dropped - cc.corrupted;
            repeated += cc.duplicated;
        }
        if (c.duplicate > 0) {
            EXPECT_GT(repeated, 0u) << "pick a seed that repeats frames";
        }
        const auto st = s.GetStats();
        EXPECT_EQ(st.frames, sent) << "valid blocks dropped";
        EXPECT_EQ(st.duplicates, repeated);
        EXPECT_EQ(st.unconfirmed, c.unconfirmed);
        EXPECT_EQ(st.epochCount, c.epochs);
        if (c.epochs != 0) {
            EXPECT_EQ(st.epochs.at(0).firstRound, c.restartAt);
            EXPECT_EQ(st.epochs.at(0).countAfter, 0u);
        }
        std::set<std::pair<unsigned, std::uint64_t>> seen;
        for (const auto& b : blocks) {
            EXPECT_TRUE(seen.insert({b.channel, b.round}).second) << b.channel << "/" << b.round;
            if (!c.flat) {
                ASSERT_TRUE(IsBlock(b, b.round, 1, 1)) << b.channel << "/" << b.round;
            }
            if (b.channel == 1 && c.restartAt != SF::kNever) {
                EXPECT_EQ(b.pkgCnt, b.round < c.restartAt ? b.round : b.round - c.restartAt);
            }
        }
    }
}

// A simulated board that falls silent for a while resumes within the stall
// time; one that dies ends the recording with what arrived.
TEST(AcquireSession, SimulatedSilenceResumesOrEndsTheRecording) {
    using SF = sim::StreamFaults;
    struct Case {
        const char* name;
        std::uint64_t stallAt, dieAt;
        acquire::End end;
        std::uint64_t rounds;
    } cases[] = {{"silent for 0.5 s", 10, SF::kNever, acquire::End::kLimit, 30},
                 {"silent for good", SF::kNever, 10, acquire::End::kStalled, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config cfg = AckPaced(0);
        cfg.stream.stallAt = c.stallAt;
        cfg.stream.stallSeconds = 0.5;
        cfg.stream.dieAt = c.dieAt;
        Board board(cfg);
        acquire::Session s(board.Options());
        s.Connect();
        std::vector<Block> blocks;
        acquire::Hooks hooks;
        hooks.sink = [&](const Block* b, std::size_t n) { blocks.insert(blocks.end(), b, b + n); };
        hooks.stallSeconds = 5;  // far longer than the silence that resumes
        EXPECT_EQ(acquire::Record(s, {0, 30}, hooks), c.end);
        const auto st = s.GetStats();
        EXPECT_EQ(st.rounds, c.rounds);
        EXPECT_EQ(st.lost, 0u);
        EXPECT_EQ(st.epochCount, 0u);
        ASSERT_EQ(blocks.size(), c.rounds * 32);
        for (const auto& b : blocks)
            ASSERT_TRUE(IsBlock(b, b.round, 1, 1)) << b.channel << "/" << b.round;
    }
}

// Frames the board sent before a stop are still on their way when a start
// follows at once: they belong to neither start.
TEST(AcquireSession, AStartRightAfterAStopTakesOnlyItsOwnFrames) {
    Board board(AckPaced(0));
    acquire::Session s(board.Options());
    s.Connect();
    Block out[64];
    for (int cycle = 0; cycle < 5; ++cycle) {
        s.Start();
        std::size_t got = 0;
        while (got < 20u + 17u * cycle) got += s.Next(out, 64, 2000);
        s.Stop();
        while (s.Next(out, 64, 0) != 0) {
        }
        const auto blocks = acquire::RecordAll(s, {0, 3});
        ASSERT_EQ(blocks.size(), 3u * 32) << "cycle " << cycle;
        std::set<std::pair<unsigned, std::uint64_t>> seen;
        for (const auto& b : blocks) {
            EXPECT_TRUE(seen.insert({b.channel, b.round}).second);
            ASSERT_LT(b.round, 3u);
            EXPECT_EQ(b.pkgCnt, b.round) << "cycle " << cycle;
            ASSERT_TRUE(IsBlock(b, b.round, 1, 1))
                << "cycle " << cycle << ", channel " << b.channel << "/" << b.round;
        }
        const auto st = s.GetStats();
        EXPECT_EQ(st.lost, 0u);
        EXPECT_EQ(st.duplicates + st.unplaced + st.ch1Gaps, 0u);
    }
}

// Ctrl-C in the tool: the round under way is finished, so the recording
// ends on a whole round with nothing lost.
TEST(AcquireSession, CancelFinishesTheRoundUnderWay) {
    sim::Config cfg;
    cfg.rateCode = 2;
    cfg.diPeriodMs = 0;
    Board board(cfg);
    auto opt = board.Options();
    opt.rateCode = 2;
    acquire::Session s(opt);
    s.Connect();
    std::atomic<bool> cancel{false};
    std::vector<Block> blocks;
    acquire::Hooks hooks;
    hooks.cancel = &cancel;
    hooks.sink = [&](const Block* b, std::size_t n) {
        blocks.insert(blocks.end(), b, b + n);
        // Mid-round, once a few rounds are in.
        if (blocks.size() >= 3 * 32 + 5) cancel.store(true);
    };
    EXPECT_EQ(acquire::Record(s, {60, 0}, hooks), acquire::End::kCancelled);
    const auto st = s.GetStats();
    ASSERT_GE(st.rounds, 4u);
    EXPECT_LT(st.rounds, 3000u);  // not the whole minute
    EXPECT_EQ(st.lost, 0u);
    EXPECT_EQ(blocks.size(), st.rounds * 32);
    EXPECT_EQ(blocks.back().channel, 32);
    EXPECT_EQ(blocks.back().round, st.rounds - 1);
}

TEST(AcquireSession, FullRingDropsAndCountsInsteadOfGrowing) {
    Board board(AckPaced(10));
    auto opt = board.Options();
    opt.ringBlocks = 8;
    acquire::Session s(opt);
    s.Connect();
    s.Start();
    ASSERT_TRUE(board.sim.WaitStreamDone(10000));
    ASSERT_TRUE(WaitFor([&] { return s.GetStats().frames + s.GetStats().overflow == 320; }));
    s.Stop();
    Block out[16];
    EXPECT_EQ(s.Next(out, 16, 0), 8u);
    // The first eight blocks, in order.
    for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(out[k].channel, k + 1);
    acquire::Wait why{};
    EXPECT_EQ(s.Next(out, 16, 0, &why), 0u);
    EXPECT_EQ(why, acquire::Wait::kEnd);
    const auto st = s.GetStats();
    EXPECT_EQ(st.overflow, 312u);
    EXPECT_EQ(st.lost, 312u);
    // Each channel's share: what a file of some channels misses for it.
    for (unsigned c = 1; c <= 32; ++c) {
        EXPECT_EQ(st.channel[c - 1].overflow, c <= 8 ? 9u : 10u) << "channel " << c;
        EXPECT_EQ(st.channel[c - 1].lost, st.channel[c - 1].overflow) << "channel " << c;
    }
}

// A consumer stuck in its sink: the ring keeps what it can hold, the rest is
// counted as overflow, and the notice says so once, while recording.
TEST(AcquireSession, ASinkThatFallsBehindIsToldOnceAndLosesOnlyWhatTheRingCouldNotHold) {
    Board board(AckPaced(20));
    auto opt = board.Options();
    opt.ringBlocks = acquire::SpoolBlocks(0, 1);  // the least: two rounds
    acquire::Session s(opt);
    s.Connect();
    std::vector<Block> blocks;
    std::vector<std::string> notices;
    acquire::Hooks hooks;
    hooks.sink = [&](const Block* b, std::size_t n) {
        // Held, as a writer that blocks, until the ring has overflowed.
        if (blocks.empty()) {
            ASSERT_TRUE(WaitFor([&] { return s.Overflow() > 0; }, 30000));
        }
        blocks.insert(blocks.end(), b, b + n);
    };
    hooks.notice = [&](const std::string& line) { notices.push_back(line); };
    EXPECT_EQ(acquire::Record(s, {0, 20}, hooks), acquire::End::kLimit);
    const auto st = s.GetStats();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("the host cannot keep up"), std::string::npos) << notices[0];
    EXPECT_GT(st.overflow, 0u);
    EXPECT_EQ(blocks.size(), st.frames);
    EXPECT_EQ(blocks.size() + st.overflow, 20u * 32);
    std::uint64_t perChannel = 0;
    for (const auto& cs : st.channel) perChannel += cs.overflow;
    EXPECT_EQ(perChannel, st.overflow);
    EXPECT_EQ(st.lost, st.overflow);
}

TEST(AcquireSession, SpoolBlocksHoldTheSecondsOfAllChannelsAtTheRate) {
    struct {
        double seconds, rate;
        std::size_t blocks;
    } const cases[] = {
        {10, 100000, 64000},  // the top rate: 200 rounds a second
        {10, 10000, 6400},
        {0.5, 1000, 64},  // one round: raised to the least, two rounds
        {0, 0, 64},
        {1.01, 1000, 96},               // a part round holds its whole round
        {1e300, 100000, 320000000000},  // bounded, never an undefined cast
    };
    for (const auto& c : cases)
        EXPECT_EQ(acquire::SpoolBlocks(c.seconds, c.rate), c.blocks)
            << c.seconds << " s at " << c.rate;
}

TEST(AcquireSession, NextTimesOutAndCanBeInterruptedFromAnotherThread) {
    Board board(AckPaced(0));
    acquire::Session s(board.Options());
    s.Connect();
    Block b;
    acquire::Wait why{};
    EXPECT_EQ(s.Next(&b, 1, 20, &why), 0u);
    EXPECT_EQ(why, acquire::Wait::kTimeout);

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s.Interrupt();
    });
    EXPECT_EQ(s.Next(&b, 1, -1, &why), 0u);  // would wait for ever
    EXPECT_EQ(why, acquire::Wait::kInterrupted);
    waker.join();
    // An interrupt is taken once.
    EXPECT_EQ(s.Next(&b, 1, 0, &why), 0u);
    EXPECT_EQ(why, acquire::Wait::kTimeout);
}

// Interrupt from another thread ends whatever the session waits for; with
// nothing under way, the next wait.
TEST(AcquireSession, InterruptEndsEveryWait) {
    using acquire::ErrorKind;
    auto interrupted = [](acquire::Session& s, const std::function<void()>& wait) {
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            s.Interrupt();
        });
        std::optional<ErrorKind> kind;
        try {
            wait();
        } catch (const acquire::Error& e) {
            kind = e.Kind();
        }
        waker.join();
        return kind;
    };
    constexpr int kLong = 20000;  // the test's own time-out ends it first

    Peer silent("127.0.0.1");
    acquire::Options q;
    q.boardPort = silent.Port();
    q.connectTimeoutMs = kLong;
    acquire::Session never(q);
    EXPECT_EQ(interrupted(never, [&] { never.Connect(); }), ErrorKind::kInterrupted);

    // A board that answers the connect and nothing else.
    Peer mute("127.0.0.1");
    std::atomic<bool> done{false};
    std::thread answer([&] {
        while (!done.load()) {
            auto d = mute.Receive(20);
            if (!d || frame::ReadWord(d->bytes.data(), frame::kPosCmd) != frame::CMD_BRD_CONNECT)
                continue;
            std::uint8_t reply[frame::kReplyFrameSize];
            frame::BuildReply(reply, frame::RPL_BRD_CONNECTED, 1);
            mute.SendTo(reply, sizeof reply, net::NetToHost16(d->source.port));
        }
    });
    acquire::Options o;
    o.boardPort = mute.Port();
    acquire::Session s(o);
    s.Connect();
    EXPECT_EQ(interrupted(s, [&] { s.ReadDigitalInput(kLong); }), ErrorKind::kInterrupted);
    EXPECT_EQ(interrupted(s, [&] { s.SetServerAddress("127.0.0.1", 7000, kLong); }),
              ErrorKind::kInterrupted);
    EXPECT_EQ(interrupted(s, [&] { s.SetBoardAddress("127.0.0.1", mute.Port(), kLong); }),
              ErrorKind::kInterrupted);

    s.Interrupt();  // nothing waits: the next wait ends at once
    try {
        s.ReadDigitalInput(kLong);
        ADD_FAILURE() << "a digital input from a board that sends none";
    } catch (const acquire::Error& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::kInterrupted) << e.what();
    }
    s.Interrupt();
    s.ClearInterrupt();
    Block b;
    acquire::Wait why{};
    EXPECT_EQ(s.Next(&b, 1, 0, &why), 0u);
    EXPECT_EQ(why, acquire::Wait::kTimeout);
    done.store(true);
    answer.join();
}

// Each failure carries its kind (front ends sort them by it) and a reason.
TEST(AcquireSession, ConnectFailuresSayWhy) {
    // Nobody answers.
    Peer silent("127.0.0.1");
    acquire::Options o;
    o.boardPort = silent.Port();
    o.connectTimeoutMs = 300;
    try {
        acquire::Session s(o);
        s.Connect();
        ADD_FAILURE() << "connected to nobody";
    } catch (const acquire::Error& e) {
        EXPECT_EQ(e.Kind(), acquire::ErrorKind::kTimeout);
        EXPECT_NE(std::string(e.what()).find("no connect answer from 127.0.0.1:"),
                  std::string::npos)
            << e.what();
    }

    // The board says no.
    silent.Drain(10);
    std::thread refuse([&] {
        for (int k = 0; k < 20; ++k) {
            auto d = silent.Receive(100);
            if (!d || frame::ReadWord(d->bytes.data(), frame::kPosCmd) != frame::CMD_BRD_CONNECT)
                continue;
            std::uint8_t reply[frame::kReplyFrameSize];
            frame::BuildReply(reply, frame::RPL_BRD_CONNECTED, 0);
            silent.SendTo(reply, sizeof reply, net::NetToHost16(d->source.port));
            return;
        }
    });
    o.connectTimeoutMs = 2000;
    try {
        acquire::Session s(o);
        s.Connect();
        ADD_FAILURE() << "a refused connection succeeded";
    } catch (const acquire::Error& e) {
        EXPECT_EQ(e.Kind(), acquire::ErrorKind::kRefused);
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    refuse.join();

    // The local port is taken.
    Peer squatter("127.0.0.1");
    o.localPort = squatter.Port();
    try {
        acquire::Session s(o);
        s.Connect();
        ADD_FAILURE() << "bound a port in use";
    } catch (const acquire::Error& e) {
        EXPECT_EQ(e.Kind(), acquire::ErrorKind::kPortInUse);
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
        EXPECT_NE(e.SysError(), 0);
    }

    // Options it cannot take are refused before anything opens.
    struct Bad {
        const char* ip;
        unsigned range, rate;
        double hz;
        acquire::ErrorKind kind;
    } bad[] = {{"127.0.0.1", 3, 1, 0, acquire::ErrorKind::kOutOfBounds},
               {"127.0.0.1", 1, 4, 0, acquire::ErrorKind::kOutOfBounds},
               {"127.0.0.1", 1, 1, -5, acquire::ErrorKind::kOutOfBounds},
               {"127.0.0.256", 1, 1, 0, acquire::ErrorKind::kAddress},
               {"localhost", 1, 1, 0, acquire::ErrorKind::kAddress}};
    for (const auto& c : bad) {
        acquire::Options b;
        b.boardIp = c.ip;
        b.rangeCode = c.range;
        b.rateCode = c.rate;
        b.sampleRateHz = c.hz;
        acquire::Session s(b);
        try {
            s.Connect();
            ADD_FAILURE() << c.ip << " " << c.range << "/" << c.rate << " taken";
        } catch (const acquire::Error& e) {
            EXPECT_EQ(e.Kind(), c.kind) << e.what();
        }
    }
    // A session that never connected has nothing to start.
    acquire::Session idle{acquire::Options{}};
    try {
        idle.Start();
        ADD_FAILURE() << "started without a board";
    } catch (const acquire::Error& e) {
        EXPECT_EQ(e.Kind(), acquire::ErrorKind::kOther) << e.what();
    }
}

TEST(AcquireBoard, OneShotCommandsReachTheBoard) {
    KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES();
    sim::Config cfg;
    cfg.diPeriodMs = 50;
    Board board(cfg);
    acquire::Session s(board.Options());
    s.Connect();
    s.SetDigitalOutput(0x3C);
    EXPECT_TRUE(WaitFor([&] { return board.sim.GetState().digitalOutput == 0x3C; }));
    // A periodic report the board made just before the change may still be on
    // its way; the reports after it carry the new word.
    EXPECT_TRUE(WaitFor([&] { return s.ReadDigitalInput(1000) == 0x3C; }));
    s.SetServerAddress("127.0.0.1", 7000, 1000);
    EXPECT_EQ(board.sim.GetState().serverAddress, "127.0.0.1");
    EXPECT_EQ(board.sim.GetState().serverPort, 7000);

    std::uint16_t port = 0;
    {
        Peer probe("127.0.0.21");
        port = probe.Port();
    }
    s.SetBoardAddress("127.0.0.21", port, 1000);
    EXPECT_EQ(board.sim.Address(), "127.0.0.21");
    // And the session still talks to it there.
    EXPECT_EQ(s.ReadDigitalInput(1000), 0x3C);

    auto kindOf = [](const std::function<void()>& call) -> std::optional<acquire::ErrorKind> {
        try {
            call();
        } catch (const acquire::Error& e) {
            return e.Kind();
        }
        return std::nullopt;
    };
    using acquire::ErrorKind;
    EXPECT_EQ(kindOf([&] { s.SetBoardAddress("nonsense", 1, 100); }), ErrorKind::kAddress);
    EXPECT_EQ(kindOf([&] { s.SetServerAddress("127.0.0", 1, 100); }), ErrorKind::kAddress);
    // A port taken on its own address: the board stays and says no from
    // there, where the driver still hears it.
    Peer squatter("127.0.0.21");
    EXPECT_EQ(kindOf([&] { s.SetBoardAddress("127.0.0.21", squatter.Port(), 1000); }),
              ErrorKind::kRefused);
    // A board that reports its digital input only on a change.
    Board still(AckPaced(0));
    acquire::Session t(still.Options());
    t.Connect();
    EXPECT_EQ(kindOf([&] { t.ReadDigitalInput(50); }), ErrorKind::kTimeout);
}

}  // namespace
}  // namespace korvat::test
