// The real driver against the simulated board over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "protocol/socket.h"
#include "rig.h"
#include "support/loopback.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using sim::Fate;

// A stream of a fixed number of rounds, paced by the driver's acknowledgements and recorded frame
// by frame, so that tests can compare both ends exactly. Periodic digital input replies are off,
// so any word in DiWords has another cause.
sim::Config AckPaced(std::uint64_t rounds) {
    sim::Config c;
    c.pacing = sim::Pacing::kAcknowledged;
    c.rounds = rounds;
    // 64 frames are two rounds of 32 channels.
    c.window = 64;
    c.ackTimeoutMs = 2000;  // a loaded machine may stall the host that long
    c.record = true;
    c.diPeriodMs = 0;
    return c;
}

// Starts, waits for the board to finish its rounds and for the driver to
// have handled every frame that should arrive; stops.
void Stream(Rig& rig) {
    rig.Driver().StartSample();
    // A fatal failure here returns from Stream only; the calling test goes on with its own checks.
    ASSERT_TRUE(rig.Board().WaitStreamDone(20000));
    const auto c = rig.Board().GetCounters();
    std::uint64_t deliverable = 0;
    // The board has finished, so these counters no longer grow. Dropped and corrupted frames are
    // not in the sum, while a duplicated one counts twice. Waiting for at least this many leaves a
    // surplus for the tests to find.
    for (const auto& ch : c.channel) deliverable += ch.Deliverable();
    EXPECT_TRUE(WaitFor([&] { return rig.DeliveredCount() >= deliverable; }, 5000));
    rig.Driver().StopSample();
}

using Key = std::pair<std::uint16_t, std::uint64_t>;  // channel, hash

TEST(SimDriver, AckPacedStreamArrivesExactlyOnceAndIntact) {
    constexpr std::uint64_t kRounds = 150;
    Rig rig(AckPaced(kRounds));
    Stream(rig);

    const auto c = rig.Board().GetCounters();
    const auto record = rig.Board().Record();
    const auto blocks = rig.Blocks();
    // 150 rounds of 32 channels make 4800 frames. The sizes must agree before the loop below may
    // index both lists with the same k.
    ASSERT_EQ(record.size(), kRounds * 32);
    ASSERT_EQ(blocks.size(), record.size());
    const auto delivered = rig.PerChannel();
    for (unsigned ch = 1; ch <= 32; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(c.channel[ch - 1].generated, kRounds);
        EXPECT_EQ(c.channel[ch - 1].sent, kRounds);
        EXPECT_EQ(delivered[ch - 1], kRounds);
    }
    // Loopback keeps the order: block k is sent frame k, bit for bit.
    for (std::size_t k = 0; k < record.size(); ++k) {
        ASSERT_EQ(blocks[k].channel, record[k].channel) << k;
        ASSERT_EQ(blocks[k].hash, record[k].hash) << k;
        if (blocks[k].channel == 1) {
            ASSERT_EQ(blocks[k].pkgCnt, record[k].pkgCnt) << k;
        }
    }
    // Packet counts start at 0, so the last of 150 rounds carries 149.
    EXPECT_EQ(rig.Driver().GetUdpPkgCnt(), kRounds - 1);
    EXPECT_EQ(rig.Driver().GetUdpPkgTimerMark(), sim::TimerMark(1, kRounds - 1));
    // Every frame was acknowledged once (the last acks may still be on the way).
    EXPECT_TRUE(WaitFor([&] {
        const auto now = rig.Board().GetCounters();
        for (const auto& ch : now.channel)
            if (ch.acks != kRounds) return false;
        return true;
    }));
}

TEST(SimDriver, FaultyStreamLosesExactlyTheDroppedAndCorruptedFrames) {
    sim::Config cfg = AckPaced(120);
    const bool strays = DistinctLoopbackSources();
    // Stray datagrams need a second loopback source that can be told apart from the board; where
    // there is none, their share is 0 and the check on c.foreign is skipped.
    cfg.faults = {0.05, 0.05, 0.03, 0.03, strays ? 0.05 : 0.0, 7};
    Rig rig(cfg);
    Stream(rig);

    const auto c = rig.Board().GetCounters();
    const auto record = rig.Board().Record();
    // Counts by channel and hash instead of comparing position by position, so the order of
    // arrival does not matter but the number of copies does.
    std::map<Key, int> expected;
    std::size_t fates[5] = {};
    for (const auto& f : record) {
        ++fates[static_cast<int>(f.fate)];
        switch (f.fate) {
            case Fate::kDropped:
                break;
            case Fate::kCorrupted:
                // The damage starts at bit 48 or later, so the first six bytes of the frame are
                // left as they were.
                EXPECT_GE(f.burstBit, 48u);
                EXPECT_TRUE(f.burstLen >= 1 && f.burstLen <= 16);
                break;
            case Fate::kDuplicated:
                expected[{f.channel, f.hash}] += 2;
                break;
            default:
                expected[{f.channel, f.hash}] += 1;
                break;
        }
    }
    // With a fault that never occurred, the comparison below would say nothing about it. Fate 0 is
    // left out.
    for (int fate = 1; fate < 5; ++fate) EXPECT_GT(fates[fate], 0u) << "fate " << fate;
    if (strays) {
        EXPECT_GT(c.foreign, 0u);
    }

    std::map<Key, int> got;
    for (const auto& b : rig.Blocks()) got[{b.channel, b.hash}] += 1;
    // Map equality works both ways: it fails on a missing block, on an extra copy and on a block
    // whose hash was never sent.
    EXPECT_EQ(got, expected);
    const auto delivered = rig.PerChannel();
    for (unsigned ch = 1; ch <= 32; ++ch) {
        EXPECT_EQ(delivered[ch - 1], c.channel[ch - 1].Deliverable()) << ch;
    }
    // The stray connect and DI replies from the foreign address changed nothing.
    EXPECT_EQ(rig.Driver().m_bBrdConnected.load(), 1);
    // No output was set and the periodic replies are off, so any word here could only come from a
    // stray.
    EXPECT_TRUE(rig.DiWords().empty());
}

TEST(SimDriver, VoltsAreTheSignalWithinOneCodeInEveryRange) {
    for (unsigned range = 0; range < 3; ++range) {
        SCOPED_TRACE(range);
        Rig rig(AckPaced(2));
        rig.Driver().SetAnalogInputRange(static_cast<unsigned short>(range));
        rig.Driver().SetSampleRate(3);
        // The two settings are not answered, so the board's state is polled. Streaming before both
        // have arrived could produce blocks at the old range or rate.
        ASSERT_TRUE(WaitFor([&] {
            const auto s = rig.Board().GetState();
            return s.rangeCode == range && s.rateCode == 3;
        }));
        Stream(rig);
        // One step of a 16-bit signed code: a scale of 10 would give 10 / 32768, about 0.0003
        // volts.
        const double code = sim::RangeOf(range).scale / 32768.0;
        for (unsigned ch : {1u, 5u, 6u, 8u, 17u, 32u}) {
            const auto volts = rig.LastVolts(ch);
            ASSERT_EQ(volts.size(), 500u) << ch;
            for (unsigned s = 0; s < 500; ++s) {
                // Two rounds of 500 samples were sent and the last block is the second, so its
                // sample s is number 500 + s of the signal.
                const double want = sim::SignalVolts(1, ch, range, 3, 500 + s);
                ASSERT_NEAR(volts[s], want, code) << "channel " << ch << " sample " << s;
            }
        }
    }
}

TEST(SimDriver, DriverFollowsTheBoardsAddressMove) {
    KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES();
    Rig rig(AckPaced(20));
    // A free port on the new address.
    std::uint32_t addr = 0;
    ASSERT_TRUE(net::ParseIpv4("127.0.0.9", &addr));
    std::uint16_t port = 0;
    {
        // Port 0 lets the system choose one. The socket closes with this block, before the board
        // is told to move there.
        net::UdpSocket probe;
        net::Failure f;
        ASSERT_TRUE(probe.Open(0, 0, &f, addr)) << f.what;
        port = probe.LocalPort();
    }
    // An array and not a literal, because the driver's call is given a writable char pointer.
    char ip[] = "127.0.0.9";
    rig.Driver().SetPellixBrdLocalIPAddress(ip, port);
    ASSERT_TRUE(WaitFor([&] { return rig.IpSetted() == 1; }));
    EXPECT_EQ(rig.Driver().m_bBrdIPSetted.load(), 1);
    EXPECT_EQ(rig.Board().Address(), "127.0.0.9");
    EXPECT_EQ(rig.Board().Port(), port);
    EXPECT_EQ(rig.Board().GetCounters().moves, 1u);

    // Everything else now travels to and from the new address.
    Stream(rig);
    EXPECT_EQ(rig.Blocks().size(), 20u * 32);
    // Channel 32 is the last of each round. Its 20 acknowledgements show that the driver sends to
    // the new address as well as receiving from it.
    EXPECT_TRUE(WaitFor([&] { return rig.Board().GetCounters().channel[31].acks == 20; }));
}

TEST(SimDriver, DigitalOutputComesBackAsDigitalInput) {
    Rig rig(AckPaced(0));
    // Each value differs from the one before, so each causes one reply, and the three words
    // counted at the end are exact. The final 0x00 shows that clearing the output is reported too.
    for (unsigned char value : {0x5A, 0x80, 0x00}) {
        rig.Driver().SetPellixBrdDOOutput(0, value);
        ASSERT_TRUE(WaitFor([&] {
            const auto di = rig.DiWords();
            return !di.empty() && di.back() == value;
        })) << int(value);
        EXPECT_EQ(rig.Driver().m_wBrdDIData.load(), value);
        EXPECT_EQ(rig.Board().GetState().digitalOutput, value);
    }
    EXPECT_EQ(rig.DiWords().size(), 3u);
}

TEST(SimDriver, RealTimeStreamCountsUpAndStopsOnStop) {
    sim::Config cfg;
    cfg.rateCode = 2;
    cfg.diPeriodMs = 0;
    Rig rig(cfg);
    rig.Driver().StartSample();
    ASSERT_TRUE(WaitFor([&] { return rig.Driver().GetUdpPkgCnt() >= 10; }));
    rig.Driver().StopSample();
    ASSERT_TRUE(WaitFor([&] { return !rig.Board().GetState().sampling; }));
    // Taken once sampling is off; a board that still made rounds would have moved on after the
    // sleep.
    const auto atStop = rig.Board().GetCounters().rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.Board().GetCounters().rounds, atStop);

    // Channel 1's packet count rises round by round.
    std::int64_t last = -1;
    // Only a rise is required, not steps of one, so a lost frame does not fail the test. The
    // signed 64-bit start of -1 lets the first count be 0; compared as unsigned, -1 would be
    // larger than any count.
    for (const auto& b : rig.Blocks()) {
        if (b.channel != 1) continue;
        EXPECT_GT(static_cast<std::int64_t>(b.pkgCnt), last);
        last = b.pkgCnt;
    }
    EXPECT_GE(last, 10);
}

}  // namespace
}  // namespace korvat::test
