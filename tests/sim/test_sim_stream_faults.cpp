// The simulated board's stream faults as a plain loopback host sees them on
// the wire: outlier and restarted packet counts, flat signals, silence for a
// while and for good.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "protocol/frame.h"
#include "sim/simulator.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using namespace korvat::frame;
using Clock = std::chrono::steady_clock;
using Codes = std::array<std::int16_t, sim::kSamplesPerBlock>;

struct DataFrame {
    std::uint16_t channel;
    std::uint32_t pkgCnt;
    std::uint32_t timerMark;
    Codes codes;
    Clock::time_point at;
};

// Stands where the driver would: starts the board, acknowledges its frames
// and keeps what arrives.
class Host {
  public:
    explicit Host(const sim::Config& cfg) : board_(cfg) {
        std::string why;
        if (!board_.Start(&why)) throw std::runtime_error(why);
    }
    sim::Simulator& Board() { return board_; }

    void Command(std::uint16_t addr, std::uint16_t cmd, std::vector<std::uint16_t> payload = {}) {
        std::uint8_t buf[kSendBufSize];
        const std::size_t n = BuildCommand(buf, addr, cmd, payload.data(), payload.size());
        peer_.SendTo(buf, n, board_.Port(), board_.Address().c_str());
    }
    void Start() { Command(ADDR_SAMPLING, CMD_START_SAMPLE); }

    // Takes datagrams until `frames` data frames have come or nothing comes
    // for quietMs.
    void Collect(std::size_t frames, int quietMs = 3000) {
        std::uint8_t buf[kRcvBufSize];
        while (data.size() < frames) {
            const auto n = peer_.ReceiveInto(buf, sizeof buf, quietMs);
            if (!n) return;
            const auto at = Clock::now();
            if (*n == kDataFrameSize && ReadWord(buf, kPosSync) == SYNC_FRAME) {
                ASSERT_TRUE(CrcMatches(buf, DataCrcPos(ReadWord(buf, kPosLen))));
                DataFrame f{ReadWord(buf, kPosAddr),
                            ReadSplit32(buf, kPosPkgCntHi),
                            ReadSplit32(buf, kPosTimerMarkHi),
                            {},
                            at};
                for (unsigned s = 0; s < sim::kSamplesPerBlock; ++s)
                    f.codes[s] = ReadSample(buf, s);
                data.push_back(f);
                std::uint8_t ack[kSendBufSize];
                const std::size_t len = BuildAck(ack, f.channel);
                peer_.SendTo(ack, len, board_.Port(), board_.Address().c_str());
            } else if (*n >= kReplyFrameSize && ReadWord(buf, kPosSync) == SYNC_REPLY) {
                replies.push_back(ReadWord(buf, kPosCmd));
            }
        }
    }

    std::vector<DataFrame> data;
    std::vector<std::uint16_t> replies;

  private:
    sim::Simulator board_;
    Peer peer_;
};

sim::Config AckPaced(std::uint64_t rounds) {
    sim::Config c;
    c.pacing = sim::Pacing::kAcknowledged;
    c.rounds = rounds;
    c.ackTimeoutMs = 2000;
    c.diPeriodMs = 0;
    c.record = true;
    return c;
}

Codes Expected(const sim::Config& cfg, unsigned channel, std::uint64_t round) {
    Codes c{};
    sim::BlockCodes(cfg.signalSeed, channel, cfg.rangeCode, cfg.rateCode, round, c.data(),
                    cfg.flat);
    return c;
}

constexpr std::uint64_t kNever = sim::StreamFaults::kNever;

struct CountCase {
    const char* name;
    sim::StreamFaults faults;
    bool flat;
    // Per round: what channel 1 carries, what the others carry (timer marks
    // follow the others' count).
    std::vector<std::uint32_t> channel1, others;
};

class StreamCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(StreamCounts, FramesCarryTheCountsAndTheRoundsCodes) {
    const CountCase& c = GetParam();
    const std::uint64_t rounds = c.others.size();
    sim::Config cfg = AckPaced(rounds);
    cfg.stream = c.faults;
    cfg.flat = c.flat;
    Host host(cfg);
    host.Start();
    host.Collect(rounds * 32);
    ASSERT_EQ(host.data.size(), rounds * 32);
    const auto record = host.Board().Record();
    ASSERT_EQ(record.size(), rounds * 32);
    for (std::uint64_t r = 0; r < rounds; ++r) {
        for (unsigned ch = 1; ch <= 32; ++ch) {
            SCOPED_TRACE(testing::Message() << "round " << r << ", channel " << ch);
            const std::size_t i = r * 32 + ch - 1;
            const DataFrame& f = host.data[i];
            ASSERT_EQ(f.channel, ch);
            const std::uint32_t count = ch == 1 ? c.channel1[r] : c.others[r];
            EXPECT_EQ(f.pkgCnt, count);
            EXPECT_EQ(f.timerMark, sim::TimerMark(cfg.rateCode, c.others[r]));
            // The signal goes on whatever the count says.
            EXPECT_EQ(f.codes, Expected(cfg, ch, r));
            EXPECT_EQ(record[i].round, r);
            EXPECT_EQ(record[i].pkgCnt, count);
            if (c.flat && r > 0) {
                EXPECT_EQ(f.codes, host.data[i - 32].codes);  // every block of a channel alike
                EXPECT_NE(f.codes, host.data[ch == 1 ? i + 1 : i - 1].codes);  // channels differ
            }
        }
    }
}

sim::StreamFaults Jump(std::uint64_t at, std::uint32_t to, std::uint64_t restartAt = kNever) {
    sim::StreamFaults f;
    f.jumpAt = at;
    f.jumpTo = to;
    f.restartAt = restartAt;
    return f;
}

sim::StreamFaults Restart(std::uint64_t at) {
    sim::StreamFaults f;
    f.restartAt = at;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, StreamCounts,
    ::testing::Values(
        CountCase{"none", {}, false, {0, 1, 2, 3}, {0, 1, 2, 3}},
        CountCase{"jump", Jump(2, 1082), false, {0, 1, 1082, 3, 4}, {0, 1, 2, 3, 4}},
        CountCase{"jump_to_the_top", Jump(1, 0xFFFFFFFFu), false, {0, 0xFFFFFFFFu, 2}, {0, 1, 2}},
        CountCase{"restart", Restart(3), false, {0, 1, 2, 0, 1, 2}, {0, 1, 2, 0, 1, 2}},
        CountCase{"restart_at_0", Restart(0), false, {0, 1, 2}, {0, 1, 2}},
        CountCase{"jump_after_restart", Jump(3, 7, 2), false, {0, 1, 0, 7, 2}, {0, 1, 0, 1, 2}},
        CountCase{"flat", {}, true, {0, 1, 2}, {0, 1, 2}},
        CountCase{"flat_with_jump", Jump(1, 50), true, {0, 50, 2}, {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each stream fault happens once in the simulator's life: a board that was
// restarted once does not restart at every start.
TEST(SimStreamFaults, HappenOnceAcrossStarts) {
    sim::Config cfg = AckPaced(4);
    cfg.stream = Jump(3, 900, 1);
    Host host(cfg);
    for (int start = 0; start < 2; ++start) {
        host.data.clear();
        host.Start();
        host.Collect(4 * 32);
        ASSERT_EQ(host.data.size(), 4u * 32);
        ASSERT_TRUE(host.Board().WaitStreamDone(10000));
        std::vector<std::uint32_t> counts;
        for (const auto& f : host.data)
            if (f.channel == 1) counts.push_back(f.pkgCnt);
        EXPECT_EQ(counts, (start == 0 ? std::vector<std::uint32_t>{0, 0, 1, 900}
                                      : std::vector<std::uint32_t>{0, 1, 2, 3}))
            << "start " << start;
    }
}

// Paced by acknowledgements, a stall holds the stream: nothing is lost, the
// next round comes after the silence. A command sent meanwhile is not heard.
TEST(SimStreamFaults, AckPacedStallResumesWithTheNextRound) {
    sim::Config cfg = AckPaced(4);
    cfg.stream.stallAt = 2;
    // The stall begins with the first acknowledgement; the connect has to be
    // heard within it. Milliseconds do that; the rest is room for a loaded
    // machine.
    cfg.stream.stallSeconds = 2;
    Host host(cfg);
    const auto started = Clock::now();
    host.Start();
    host.Collect(2 * 32);
    ASSERT_EQ(host.data.size(), 2u * 32);
    ASSERT_TRUE(WaitFor([&] { return host.Board().GetState().stalled; }, 10000));
    host.Command(ADDR_BOARD, CMD_BRD_CONNECT);
    // Every datagram sent heard or not: the start, 64 acks and the connect.
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto c = host.Board().GetCounters();
            return c.commands + c.unheard == 66;
        },
        10000));
    // Still stalled, so the connect came within the stall.
    ASSERT_TRUE(host.Board().GetState().stalled) << "the host was too slow for the stall";
    host.Collect(4 * 32, 30000);
    ASSERT_EQ(host.data.size(), 4u * 32);
    EXPECT_GE(host.data[2 * 32].at - started, std::chrono::seconds(2));
    for (std::size_t i = 0; i < host.data.size(); ++i) {
        EXPECT_EQ(host.data[i].channel, i % 32 + 1) << i;
        EXPECT_EQ(host.data[i].pkgCnt, i / 32) << i;
    }
    EXPECT_TRUE(host.replies.empty());  // the connect was lost, not answered late
    EXPECT_FALSE(host.Board().GetState().stalled);
    EXPECT_EQ(host.Board().GetCounters().silencedRounds, 0u);
}

// In real time the board samples on through a stall: the rounds due
// meanwhile are never sent, and the count resumes where the clock is.
TEST(SimStreamFaults, RealTimeStallSkipsTheRoundsDueMeanwhile) {
    sim::Config cfg;
    cfg.rateCode = 1;  // a round every 50 ms
    cfg.diPeriodMs = 0;
    cfg.rounds = 20;
    cfg.stream.stallAt = 3;
    cfg.stream.stallSeconds = 0.4;
    Host host(cfg);
    host.Start();
    host.Collect(20 * 32, 1500);  // ends 1.5 s after the last frame
    ASSERT_TRUE(host.Board().WaitStreamDone(20000));
    const auto c = host.Board().GetCounters();
    // Eight rounds were due within the 0.4 s; a board thread held up for
    // long on a loaded machine skips ahead, and so silences fewer.
    if (c.overruns == 0) {
        EXPECT_EQ(c.silencedRounds, 8u);
    }
    EXPECT_GE(c.silencedRounds, 1u);
    EXPECT_LE(c.silencedRounds, 8u);
    EXPECT_EQ(c.rounds + c.silencedRounds, 20u);
    ASSERT_EQ(host.data.size(), c.rounds * 32);
    std::vector<std::uint32_t> counts;
    for (const auto& f : host.data)
        if (f.channel == 1) counts.push_back(f.pkgCnt);
    std::vector<std::uint32_t> want = {0, 1, 2};
    for (std::uint64_t r = 3 + c.silencedRounds; r < 20; ++r)
        want.push_back(static_cast<std::uint32_t>(r));
    EXPECT_EQ(counts, want);
    for (const auto& f : host.data)
        EXPECT_EQ(f.codes, Expected(cfg, f.channel, f.pkgCnt)) << f.channel << "/" << f.pkgCnt;
}

// A dead board sends nothing more: no data, no answer, no digital-input
// report; what it receives is not heard.
TEST(SimStreamFaults, DeadBoardIsSilentForGood) {
    sim::Config cfg = AckPaced(0);
    cfg.diPeriodMs = 20;
    cfg.stream.dieAt = 2;
    Host host(cfg);
    host.Start();
    host.Collect(2 * 32);
    ASSERT_EQ(host.data.size(), 2u * 32);
    ASSERT_TRUE(host.Board().WaitStreamDone(5000));  // the stream is over
    EXPECT_TRUE(host.Board().GetState().dead);
    host.Collect(2 * 32 + 1, 200);  // a report sent before it died may still be on its way
    ASSERT_EQ(host.data.size(), 2u * 32);
    host.replies.clear();
    host.Command(ADDR_BOARD, CMD_BRD_CONNECT);
    host.Start();
    // Every datagram sent so far (two starts, the acks, the connect) has
    // reached the board before its silence is judged.
    const std::uint64_t sent = 2 + 2 * 32 + 1;
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto c = host.Board().GetCounters();
            return c.commands + c.badDatagrams + c.unheard >= sent;
        },
        20000));
    host.Collect(2 * 32 + 1, 300);
    EXPECT_EQ(host.data.size(), 2u * 32);
    EXPECT_TRUE(host.replies.empty());
    EXPECT_GE(host.Board().GetCounters().unheard, 2u);
    EXPECT_EQ(host.Board().GetCounters().rounds, 2u);
}

// A replay on the wire: the recorded channels' codes, code 0 on the others,
// nothing for a lost block, no frame at all for a round lost whole (the
// count steps past it), and with loop the recording again, the count going
// on. The host's range command changes nothing played.
TEST(SimReplay, PlaysTheRecordingsCodesAndItsLosses) {
    constexpr float kLost = std::numeric_limits<float>::quiet_NaN();
    auto volts = [](int code) {  // as the host computes them in range 2
        return static_cast<float>(static_cast<float>(code / 32768.0) * 10.0 - 10.0);
    };
    // Channels 3 and 1; round 1 lost whole, channel 3's block of round 2 lost.
    sim::ReplayBuilder b({3, 1}, 2, 10'000);
    for (std::uint64_t n = 0; n < 4 * 500; ++n) {
        const auto round = n / 500;
        const auto k = static_cast<int>(n);
        const float row[2] = {round == 1 || round == 2 ? kLost : volts(-k),
                              round == 1 ? kLost : volts(k - 30000)};
        ASSERT_TRUE(b.AddRow(n, row)) << n << ": " << b.Error();
    }
    const auto replay = b.Finish();
    ASSERT_TRUE(replay) << b.Error();

    sim::Config cfg = AckPaced(8);
    cfg.replay = replay;
    cfg.loop = true;
    Host host(cfg);
    host.Command(ADDR_RANGE, CMD_SET_PARAM, {0});
    host.Start();
    // Rounds 0-7 play rounds 0-3 twice; rounds 1 and 5 send nothing, rounds
    // 2 and 6 lack channel 3.
    const std::size_t frames = 6 * 32 - 2;
    host.Collect(frames);
    ASSERT_EQ(host.data.size(), frames);
    ASSERT_TRUE(host.Board().WaitStreamDone(10000));
    host.Collect(frames + 1, 200);
    EXPECT_EQ(host.data.size(), frames);
    EXPECT_EQ(host.Board().GetState().rangeCode, 0u);  // answered, not played
    std::size_t i = 0;
    for (std::uint64_t r = 0; r < 8; ++r) {
        const std::uint64_t at = r % 4;
        if (at == 1) continue;
        for (unsigned ch = 1; ch <= 32; ++ch) {
            if (ch == 3 && at == 2) continue;
            SCOPED_TRACE(testing::Message() << "round " << r << ", channel " << ch);
            ASSERT_LT(i, host.data.size());
            const DataFrame& f = host.data[i++];
            ASSERT_EQ(f.channel, ch);
            EXPECT_EQ(f.pkgCnt, r);
            EXPECT_EQ(f.timerMark, r * 50'000);  // microseconds at 10 kS/s
            for (unsigned s = 0; s < 500; s += 99) {
                const int k = static_cast<int>(at * 500 + s);
                const int want = ch == 1 ? k - 30000 : ch == 3 ? -k : 0;
                EXPECT_EQ(f.codes[s], want) << s;
            }
        }
    }
}

}  // namespace
}  // namespace korvat::test
