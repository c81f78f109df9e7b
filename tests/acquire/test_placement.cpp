// Placement against a board made by hand: a loopback peer that answers the
// connect and sends exactly the data frames each case builds (valid frames,
// correct checksums), so every recorded round can be checked against what
// was sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquire/record.h"
#include "acquire/session.h"
#include "protocol/frame.h"
#include "sim/signal.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using acquire::Block;

// Answers connects (while answering is set) and counts the starts it is
// sent; the test sends the data frames.
class HandBoard {
  public:
    HandBoard() : thread_([this] { Serve(); }) {}
    ~HandBoard() {
        done_.store(true);
        thread_.join();
    }
    std::uint16_t Port() const { return peer_.Port(); }
    unsigned Starts() const { return starts_.load(); }
    std::uint64_t Acks() const { return acks_.load(); }
    std::atomic<bool> answering{true};

    // One data frame; all 500 codes of the block are code.
    void Send(unsigned channel, std::uint32_t pkg, std::uint32_t mark, std::int16_t code) {
        std::int16_t codes[500];
        for (auto& c : codes) c = code;
        std::uint8_t f[frame::kDataFrameSize];
        const std::size_t n =
            frame::BuildDataFrame(f, static_cast<std::uint16_t>(channel), pkg, mark, codes);
        peer_.SendTo(f, n, host_.load());
    }

  private:
    void Serve() {
        std::uint8_t buf[2048];
        while (!done_.load()) {
            net::SockAddrV4 from;
            const auto n = peer_.ReceiveInto(buf, sizeof buf, 20, &from);
            if (!n || *n < frame::kPosCmd + 2) continue;
            const std::uint16_t cmd = frame::ReadWord(buf, frame::kPosCmd);
            if (cmd == frame::CMD_BRD_CONNECT && answering.load()) {
                host_.store(net::NetToHost16(from.port));
                std::uint8_t reply[frame::kReplyFrameSize];
                frame::BuildReply(reply, frame::RPL_BRD_CONNECTED, 1);
                peer_.SendTo(reply, sizeof reply, host_.load());
            } else if (cmd == frame::CMD_START_SAMPLE) {
                starts_.fetch_add(1);
            } else if (cmd == frame::CMD_DATA_ACK) {
                acks_.fetch_add(1);
            }
        }
    }

    Peer peer_{"127.0.0.1"};
    std::atomic<std::uint16_t> host_{0};
    std::atomic<unsigned> starts_{0};
    std::atomic<std::uint64_t> acks_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// One frame to send and the round it must land in (-1: dropped).
struct Sent {
    unsigned channel;
    std::uint32_t pkg;
    std::int16_t code;
    std::int64_t want;
};

std::int16_t CodeOf(unsigned channel, std::int64_t round, bool flat) {
    // Flat: every block of a channel alike. Otherwise each block its own.
    return static_cast<std::int16_t>(flat ? 100 * channel
                                          : (channel * 1000 + round * 7) % 30000 - 15000);
}

std::uint32_t MarkOf(std::uint32_t pkg) {
    return pkg * 10 + 3;
}

// Builds the frames of a case round by round.
struct Stream {
    bool flat = false;
    std::vector<Sent> frames;
    // All 32 channels of true round r, channel 1 carrying pkg.
    Stream& Round(std::int64_t r, std::uint32_t pkg) {
        for (unsigned ch = 1; ch <= 32; ++ch) frames.push_back({ch, pkg, CodeOf(ch, r, flat), r});
        return *this;
    }
    Stream& Rounds(std::int64_t from, std::int64_t to, std::uint32_t pkgFrom) {
        for (std::int64_t r = from; r < to; ++r)
            Round(r, pkgFrom + static_cast<std::uint32_t>(r - from));
        return *this;
    }
    std::size_t Find(unsigned channel, std::int64_t round) const {
        for (std::size_t k = 0; k < frames.size(); ++k)
            if (frames[k].channel == channel && frames[k].want == round) return k;
        throw std::logic_error("no such frame");
    }
    Stream& Lose(unsigned channel, std::int64_t round) {
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(Find(channel, round)));
        return *this;
    }
    // Swaps a frame with the one sent after it.
    Stream& SwapWithNext(unsigned channel, std::int64_t round) {
        const std::size_t k = Find(channel, round);
        std::swap(frames[k], frames[k + 1]);
        return *this;
    }
    // Sends a frame again right after itself; the copy is dropped.
    Stream& Repeat(unsigned channel, std::int64_t round) {
        const std::size_t k = Find(channel, round);
        Sent copy = frames[k];
        copy.want = -1;
        frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(k + 1), copy);
        return *this;
    }
    // Moves channel 1's frame of a round to after channel 1's frame of a later one.
    Stream& DelayCh1(std::int64_t round, std::int64_t after) {
        const std::size_t k = Find(1, round);
        Sent f = frames[k];
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(k));
        frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(Find(1, after) + 1), f);
        return *this;
    }
    Stream& SetPkg(unsigned channel, std::int64_t round, std::uint32_t pkg) {
        frames[Find(channel, round)].pkg = pkg;
        return *this;
    }
    Stream& Expect(unsigned channel, std::int64_t round, std::int64_t want) {
        frames[Find(channel, round)].want = want;
        return *this;
    }
};

struct Counts {
    std::uint64_t duplicates = 0, late = 0, unconfirmed = 0, ch1Gaps = 0;
};

struct EpochWant {
    std::uint64_t firstRound;
    std::uint32_t countBefore, countAfter;
};

acquire::Options OptionsFor(const HandBoard& board, double sampleRateHz = 0) {
    acquire::Options o;
    o.boardPort = board.Port();
    o.connectTimeoutMs = 5000;
    o.sampleRateHz = sampleRateHz;
    return o;
}

// Sends the frames to a started session and returns what it took, once the
// driver has seen every one of them.
std::vector<Block> SendAll(acquire::Session& s, HandBoard& board, const std::vector<Sent>& frames,
                           const std::function<void(std::size_t)>& before = nullptr) {
    s.Start();
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (before) before(k);
        const Sent& f = frames[k];
        board.Send(f.channel, f.pkg, MarkOf(f.pkg), f.code);
    }
    EXPECT_TRUE(WaitFor([&] { return s.GetStats().driverFrames == frames.size(); }, 20000))
        << s.GetStats().driverFrames << " of " << frames.size();
    std::vector<Block> got;
    Block out[64];
    while (std::size_t n = s.Next(out, 64, 0)) got.insert(got.end(), out, out + n);
    s.Stop();
    return got;
}

// The blocks taken are exactly the frames with a round, in order, each in
// its round with its own samples, channel 1's with its own count and mark.
void ExpectPlaced(const std::vector<Block>& got, const std::vector<Sent>& frames) {
    std::vector<const Sent*> want;
    for (const auto& f : frames)
        if (f.want >= 0) want.push_back(&f);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        const Block& b = got[k];
        const Sent& f = *want[k];
        ASSERT_EQ(b.channel, f.channel) << "block " << k;
        EXPECT_EQ(b.round, static_cast<std::uint64_t>(f.want)) << "channel " << f.channel;
        EXPECT_NEAR(b.volts[0], sim::DecodeCode(f.code, 1), 1e-6);
        if (b.channel == 1) {
            EXPECT_EQ(b.pkgCnt, f.pkg) << "round " << f.want;
            EXPECT_EQ(b.timerMark, MarkOf(f.pkg)) << "round " << f.want;
        }
        if (k > 0) {
            EXPECT_GE(b.receiveTimeNs, got[k - 1].receiveTimeNs);
        }
    }
}

struct Case {
    const char* name;
    std::function<Stream()> make;
    Counts counts;
    std::vector<EpochWant> epochs;
};

Stream Flat() {
    Stream s;
    s.flat = true;
    return s;
}

TEST(Placement, EveryBlockInTheRoundItWasSentIn) {
    const Case cases[] = {
        {"a gap of 5 lost rounds is filled",
         [] { return Stream{}.Rounds(0, 10, 0).Rounds(15, 20, 15); },
         {0, 0, 0, 5},
         {}},
        {"one outlier count 1080 ahead",
         [] { return Stream{}.Rounds(0, 20, 0).SetPkg(1, 10, 10 + 1080); },
         {0, 0, 1, 1},
         {}},
        {"one outlier count 2^31 - 16 ahead",
         [] { return Stream{}.Rounds(0, 20, 0).SetPkg(1, 10, 10 + 2147483632u); },
         {0, 0, 1, 1},
         {}},
        {"one outlier far behind",
         [] { return Stream{}.Rounds(0, 20, 100).SetPkg(1, 10, 5); },
         {0, 0, 1, 1},
         {}},
        {"the count restarts at 0",
         [] { return Stream{}.Rounds(0, 20, 0).Rounds(20, 30, 0); },
         {0, 0, 3, 0},
         {{20, 19, 0}}},
        {"the count jumps for good",
         [] { return Stream{}.Rounds(0, 12, 500).Rounds(12, 30, 90000); },
         {0, 0, 3, 0},
         {{12, 511, 90000}}},
        {"reordered neighbours next to a restart",
         [] {
             return Stream{}
                 .Rounds(0, 20, 0)
                 .Rounds(20, 30, 0)
                 .SwapWithNext(32, 19)   // the restart's frame before the round it ends
                 .SwapWithNext(1, 21)    // channel 2 before channel 1
                 .SwapWithNext(16, 22);  // and within a round
         },
         {0, 0, 3, 0},
         {{20, 19, 0}}},
        {"a late channel-1 frame goes into its round",
         [] { return Stream{}.Rounds(0, 12, 0).DelayCh1(5, 7); },
         {0, 0, 0, 0},
         {}},
        {"a stale channel-1 frame is dropped",
         [] {
             Stream s = Stream{}.Rounds(0, 12, 0);
             s.frames.insert(s.frames.begin() + static_cast<std::ptrdiff_t>(s.Find(1, 8)),
                             Sent{1, 4, CodeOf(1, 4, false), -1});
             return s;
         },
         {0, 1, 0, 0},
         {}},
        {"a block repeated within its round",
         [] { return Stream{}.Rounds(0, 8, 0).Repeat(9, 3).Repeat(1, 5); },
         {2, 0, 0, 0},
         {}},
        {"flat: a lost channel-1 frame",
         [] { return Flat().Rounds(0, 10, 0).Lose(1, 5); },
         {0, 0, 0, 1},
         {}},
        {"flat: a lost frame of another channel",
         [] { return Flat().Rounds(0, 10, 0).Lose(7, 5).Lose(32, 6); },
         {0, 0, 0, 0},
         {}},
        {"flat: channel 32 and the next channel 1 swapped",
         [] { return Flat().Rounds(0, 10, 0).SwapWithNext(32, 4); },
         {0, 0, 0, 0},
         {}},
        {"flat: a block repeated within its round",
         [] { return Flat().Rounds(0, 8, 0).Repeat(9, 3).Repeat(32, 6); },
         {2, 0, 0, 0},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandBoard board;
        acquire::Session s(OptionsFor(board));
        s.Connect();
        const Stream stream = c.make();
        const auto got = SendAll(s, board, stream.frames);
        ExpectPlaced(got, stream.frames);
        const auto st = s.GetStats();
        EXPECT_EQ(st.duplicates, c.counts.duplicates);
        EXPECT_EQ(st.late, c.counts.late);
        EXPECT_EQ(st.unconfirmed, c.counts.unconfirmed);
        EXPECT_EQ(st.ch1Gaps, c.counts.ch1Gaps);
        EXPECT_EQ(st.unplaced, 0u);
        EXPECT_FALSE(st.arrivalOrder);
        ASSERT_EQ(st.epochCount, c.epochs.size());
        ASSERT_EQ(st.epochs.size(), c.epochs.size());
        for (std::size_t e = 0; e < c.epochs.size(); ++e) {
            EXPECT_EQ(st.epochs[e].firstRound, c.epochs[e].firstRound);
            EXPECT_EQ(st.epochs[e].countBefore, c.epochs[e].countBefore);
            EXPECT_EQ(st.epochs[e].countAfter, c.epochs[e].countAfter);
            EXPECT_EQ(st.epochs[e].cause, acquire::EpochCause::kCountJump);
            const Block* first = nullptr;
            for (const auto& b : got)
                if (b.channel == 1 && b.round == c.epochs[e].firstRound) first = &b;
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(st.epochs[e].hostTimeNs, first->receiveTimeNs);
        }
        // Every round the frames span, and nothing lost but what was not sent.
        std::int64_t last = -1;
        std::uint64_t sent = 0;
        for (const auto& f : stream.frames) {
            last = std::max(last, f.want);
            if (f.want >= 0) ++sent;
        }
        EXPECT_EQ(st.rounds, static_cast<std::uint64_t>(last + 1));
        EXPECT_EQ(st.frames, sent);
    }
}

// A board silent for a while that kept counting: once the count is
// confirmed, the rounds the time allows are lost rounds, not an epoch. The
// frames that waited for confirmation are dropped with their rounds.
TEST(Placement, AConfirmedJumpTheTimeAllowsIsFilled) {
    HandBoard board;
    // 1000 rounds a second: the 100 rounds skipped fit in 0.3 s of silence.
    acquire::Session s(OptionsFor(board, 500000));
    s.Connect();
    Stream stream = Stream{}.Rounds(0, 5, 0).Rounds(105, 112, 105);
    const std::size_t resume = stream.Find(1, 105);
    for (std::int64_t r = 105; r < 108; ++r)
        for (unsigned ch = 1; ch <= 32; ++ch) stream.Expect(ch, r, -1);
    const auto got = SendAll(s, board, stream.frames, [&](std::size_t k) {
        if (k == resume) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    ExpectPlaced(got, stream.frames);
    const auto st = s.GetStats();
    EXPECT_EQ(st.epochCount, 0u);
    EXPECT_EQ(st.unconfirmed, 3u);
    EXPECT_EQ(st.ch1Gaps, 103u);
    EXPECT_EQ(st.rounds, 112u);
    EXPECT_EQ(st.lost, (112u - 9) * 32);
}

// A board whose count steps by 2: rounds by arrival order from then on,
// said once in the stats.
TEST(Placement, ACountThatStepsOtherwiseFallsBackToArrivalOrder) {
    HandBoard board;
    acquire::Session s(OptionsFor(board));
    s.Connect();
    Stream stream;
    for (std::int64_t r = 0; r < 30; ++r) stream.Round(r, static_cast<std::uint32_t>(2 * r));
    const auto got = SendAll(s, board, stream.frames);
    const auto st = s.GetStats();
    EXPECT_TRUE(st.arrivalOrder);
    EXPECT_EQ(st.countStep, 2);
    ASSERT_EQ(got.size(), stream.frames.size());
    // From the fall-back on, each true round is one recorded round, whole.
    std::uint64_t base = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const std::int64_t truth = stream.frames[k].want;
        if (truth < 10) continue;
        if (truth == 10 && got[k].channel == 1) base = got[k].round - 10;
        EXPECT_EQ(got[k].round, base + static_cast<std::uint64_t>(truth)) << truth;
    }
}

// Rounds [from, to) with counts from pkg, every channel in order.
void SendRounds(HandBoard& board, std::int64_t from, std::int64_t to, std::uint32_t pkg,
                const std::atomic<bool>* stop = nullptr) {
    for (std::int64_t r = from; r < to && !(stop && stop->load()); ++r, ++pkg) {
        const std::uint64_t acked = board.Acks();
        for (unsigned ch = 1; ch <= 32; ++ch)
            board.Send(ch, pkg, MarkOf(pkg), CodeOf(ch, r, false));
        // A long stream goes at the pace of the host's acknowledgements, as a
        // board's does, so that a slow (instrumented, loaded) host loses no
        // datagram in the socket's buffer.
        if (stop)
            WaitFor([&] { return board.Acks() >= acked + 32 || stop->load(); }, 2000);
    }
}

struct Recorded {
    acquire::End end;
    acquire::Stats stats;
    std::vector<Block> blocks;
    std::vector<std::string> notices;
};

Recorded RecordFrom(acquire::Session& s, std::uint64_t frames, double stall, double reconnect) {
    Recorded r;
    acquire::Hooks h;
    h.sink = [&](const Block* b, std::size_t n) { r.blocks.insert(r.blocks.end(), b, b + n); };
    h.notice = [&](const std::string& text) { r.notices.push_back(text); };
    h.stallSeconds = stall;
    h.reconnectSeconds = reconnect;
    r.end = acquire::Record(s, {0, frames}, h);
    r.stats = s.GetStats();
    return r;
}

// A board that goes silent: the recording ends with what arrived, padded
// with nothing, and says after how many rounds.
TEST(Stall, EndsTheRecordingWithWhatArrived) {
    HandBoard board;
    acquire::Session s(OptionsFor(board));
    s.Connect();
    std::thread sender([&] {
        if (WaitFor([&] { return board.Starts() >= 1; }, 20000)) SendRounds(board, 0, 10, 0);
    });
    const Recorded r = RecordFrom(s, 100, 1.0, 0);
    sender.join();
    EXPECT_EQ(r.end, acquire::End::kStalled);
    EXPECT_EQ(r.blocks.size(), 10u * 32);
    EXPECT_EQ(r.stats.rounds, 10u);
    EXPECT_EQ(r.stats.lost, 0u);
    EXPECT_EQ(r.stats.stalls, 1u);
    EXPECT_EQ(r.stats.reconnects, 0u);
    EXPECT_GT(r.stats.lastDataSeconds, 0.0);
    EXPECT_LT(r.stats.lastDataSeconds + 0.9, r.stats.elapsed);
    EXPECT_FALSE(s.LimitReached());
}

// Stalled, then reconnected: the silence becomes lost rounds by host time,
// the restarted count a new epoch, and the recording goes on to its limit.
TEST(Stall, ReconnectGoesOnToTheLimit) {
    HandBoard board;
    acquire::Session s(OptionsFor(board));
    s.Connect();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        if (!WaitFor([&] { return board.Starts() >= 1; }, 20000)) return;
        SendRounds(board, 0, 10, 0);
        // The reconnect: connect answered, then a start, and counts from 0.
        if (WaitFor([&] { return board.Starts() >= 2 || stop.load(); }, 60000))
            SendRounds(board, 1000, 1000 + 400, 0, &stop);
    });
    constexpr std::uint64_t kLimit = 200;
    const Recorded r = RecordFrom(s, kLimit, 1.0, 30);
    stop.store(true);
    sender.join();
    ASSERT_EQ(r.end, acquire::End::kLimit);
    const auto& st = r.stats;
    EXPECT_EQ(st.stalls, 1u);
    EXPECT_EQ(st.reconnects, 1u);
    ASSERT_EQ(st.epochCount, 1u);
    const acquire::Epoch& e = st.epochs.at(0);
    EXPECT_EQ(e.cause, acquire::EpochCause::kReconnect);
    EXPECT_EQ(e.countBefore, 9u);
    EXPECT_EQ(e.countAfter, 0u);
    // At least the stall time's rounds at 20 rounds a second.
    EXPECT_GE(e.firstRound, 10u + 19);
    ASSERT_LT(e.firstRound, kLimit) << "the machine took very long to reconnect";
    EXPECT_EQ(st.rounds, kLimit);
    EXPECT_EQ(st.lost, (e.firstRound - 10) * 32);
    for (const Block& b : r.blocks) {
        ASSERT_TRUE(b.round < 10 || b.round >= e.firstRound) << b.round;
        const std::int64_t truth = b.round < 10
                                       ? static_cast<std::int64_t>(b.round)
                                       : static_cast<std::int64_t>(b.round - e.firstRound) + 1000;
        EXPECT_NEAR(b.volts[0], sim::DecodeCode(CodeOf(b.channel, truth, false), 1), 1e-6)
            << b.channel << "/" << b.round;
        if (b.round >= e.firstRound) {
            EXPECT_EQ(b.epoch, 1u);
            EXPECT_EQ(b.pkgCnt, b.round - e.firstRound);
        }
    }
    EXPECT_EQ(r.blocks.size(), (10 + kLimit - e.firstRound) * 32);
    ASSERT_FALSE(r.notices.empty());
    EXPECT_NE(r.notices[0].find("stopped sending after 10 rounds"), std::string::npos)
        << r.notices[0];
}

TEST(Stall, AReconnectThatFindsNoBoardEndsTheRecording) {
    HandBoard board;
    acquire::Session s(OptionsFor(board));
    s.Connect();
    std::thread sender([&] {
        if (!WaitFor([&] { return board.Starts() >= 1; }, 20000)) return;
        board.answering.store(false);
        SendRounds(board, 0, 10, 0);
    });
    const Recorded r = RecordFrom(s, 100, 1.0, 1.5);
    sender.join();
    EXPECT_EQ(r.end, acquire::End::kStalled);
    EXPECT_EQ(r.stats.rounds, 10u);
    EXPECT_EQ(r.stats.reconnects, 0u);
    EXPECT_EQ(r.stats.lost, 0u);
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_NE(r.notices[1].find("no connect answer"), std::string::npos) << r.notices[1];
}

// Interrupt ends a reconnect's attempts and pauses at once.
TEST(Stall, InterruptEndsAReconnect) {
    HandBoard board;
    acquire::Session s(OptionsFor(board));
    s.Connect();
    s.Start();
    board.answering.store(false);
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.Interrupt();
    });
    const auto from = std::chrono::steady_clock::now();
    try {
        s.Reconnect(120);
        ADD_FAILURE() << "reconnected to a board that does not answer";
    } catch (const acquire::Error& e) {
        EXPECT_EQ(e.Kind(), acquire::ErrorKind::kInterrupted) << e.what();
    }
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(60));
    EXPECT_TRUE(s.Ended());
    EXPECT_EQ(s.GetStats().reconnects, 0u);
}

// A board silent for less than the stall time resumes: its count either
// paused (nothing lost) or ran on (the rounds it skipped are lost rounds).
TEST(Stall, ABoardThatResumesBeforeTheStallTimeGoesOn) {
    struct Resume {
        const char* name;
        std::uint32_t countAfter;  // of the first round after the silence
        std::uint64_t lost;
    } cases[] = {{"count paused", 10, 0}, {"count ran on", 20, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandBoard board;
        acquire::Session s(OptionsFor(board));
        s.Connect();
        std::thread sender([&] {
            if (!WaitFor([&] { return board.Starts() >= 1; }, 20000)) return;
            SendRounds(board, 0, 10, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            SendRounds(board, c.countAfter, c.countAfter + 10, c.countAfter);
        });
        const Recorded r = RecordFrom(s, c.countAfter + 10, 10.0, 0);
        sender.join();
        EXPECT_EQ(r.end, acquire::End::kLimit);
        EXPECT_EQ(r.stats.stalls, 0u);
        EXPECT_EQ(r.stats.epochCount, 0u);
        EXPECT_EQ(r.stats.lost, c.lost * 32);
        EXPECT_EQ(r.blocks.size(), 20u * 32);
        for (const Block& b : r.blocks)
            EXPECT_NEAR(
                b.volts[0],
                sim::DecodeCode(CodeOf(b.channel, static_cast<std::int64_t>(b.round), false), 1),
                1e-6);
    }
}

// Start resets the ring while another thread may be in Next: that Next
// hands out whole blocks of one start or none (the sanitizer runs check the
// rest).
TEST(SessionRing, StartWhileAnotherThreadReads) {
    HandBoard board;
    acquire::Session s(OptionsFor(board));
    s.Connect();
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> bad{0}, read{0};
    std::thread consumer([&] {
        Block out[16];
        while (!done.load()) {
            const std::size_t n = s.Next(out, 16, 5);
            for (std::size_t k = 0; k < n; ++k) {
                const Block& b = out[k];
                const bool ok =
                    b.channel >= 1 && b.channel <= 32 && b.round < 3 &&
                    std::abs(b.volts[0] -
                             sim::DecodeCode(
                                 CodeOf(b.channel, static_cast<std::int64_t>(b.round), false), 1)) <
                        1e-6;
                if (!ok) bad.fetch_add(1);
            }
            read.fetch_add(n);
        }
    });
    for (int cycle = 0; cycle < 20; ++cycle) {
        s.Start();
        const std::uint64_t acked = board.Acks();
        SendRounds(board, 0, 3, 0);
        // Every frame taken before the next start: what is checked here is
        // the ring's reset, not how long a loaded host may leave frames
        // unread in its socket buffer after a stop.
        WaitFor([&] { return board.Acks() >= acked + 3 * 32; }, 20000);
    }
    s.Stop();
    done.store(true);
    consumer.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(read.load(), 0u);
}

}  // namespace
}  // namespace korvat::test
