// How the session hands blocks to its consumer: a round at a time. Blocks go
// straight into the driver's frame tap (as the receive thread raises it);
// a loopback peer answers only the connect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "acquire/session.h"
#include "protocol/frame.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using acquire::Block;

// A session connected to a peer that says yes, started, with nothing on the wire.
struct Fed {
    Fed() {
        std::thread answer([this] {
            for (int k = 0; k < 50; ++k) {
                const auto d = peer.Receive(200);
                if (!d || d->bytes.size() < frame::kPosCmd + 2 ||
                    frame::ReadWord(d->bytes.data(), frame::kPosCmd) != frame::CMD_BRD_CONNECT)
                    continue;
                std::uint8_t reply[frame::kReplyFrameSize];
                frame::BuildReply(reply, frame::RPL_BRD_CONNECTED, 1);
                peer.SendTo(reply, sizeof reply, net::NetToHost16(d->source.port));
                return;
            }
        });
        acquire::Options o;
        o.boardPort = peer.Port();
        o.connectTimeoutMs = 5000;
        session = std::make_unique<acquire::Session>(o);
        session->Connect();
        answer.join();
        session->Start();
        volts.assign(frame::kSamplesPerFrame, 0.5f);
    }
    // Channel ch of a round whose channel 1 carries count `round`.
    void Feed(std::uint32_t round, unsigned ch) {
        driver::TapFrame f;
        f.channel = static_cast<std::uint16_t>(ch);
        f.pkgCnt = round;
        f.timerMark = round;
        f.volts = volts.data();
        f.received = std::chrono::steady_clock::now();
        session->DriverCore().Frames()(f);
    }
    Peer peer;
    std::unique_ptr<acquire::Session> session;
    std::vector<float> volts;
};

// A consumer waiting without a time-out wakes once the round is whole: at its
// channel 32, or, when that block is lost, at the first block of the next
// round; never block by block.
TEST(SessionHandOver, AWaitingConsumerWakesOncePerWholeRound) {
    struct Case {
        const char* name;
        unsigned lastChannel;  // of round 0
        bool nextRound;        // then channel 1 of round 1
        std::size_t expected;  // blocks the first wake hands over
    };
    const Case cases[] = {
        {"whole round", 32, false, 32},
        {"channel 32 lost", 31, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fed fed;
        std::atomic<std::size_t> got{0};
        std::vector<Block> out(64);
        std::thread consumer([&] { got = fed.session->Next(out.data(), out.size(), -1); });
        for (unsigned ch = 1; ch <= c.lastChannel - 1; ++ch) fed.Feed(0, ch);
        // Time for a consumer woken too early to show it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(got.load(), 0u);
        fed.Feed(0, c.lastChannel);
        if (c.nextRound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(got.load(), 0u);
            fed.Feed(1, 1);
        }
        consumer.join();
        EXPECT_EQ(got.load(), c.expected);
        EXPECT_EQ(out[0].round, 0u);
        EXPECT_EQ(out[c.lastChannel - 1].channel, c.lastChannel);
    }
}

// A round still under way is handed over at the consumer's time-out, so
// nothing waits longer than the consumer asked.
TEST(SessionHandOver, ARoundUnderWayComesAtTheTimeOut) {
    Fed fed;
    for (unsigned ch = 1; ch <= 10; ++ch) fed.Feed(0, ch);
    std::vector<Block> out(64);
    acquire::Wait why{};
    EXPECT_EQ(fed.session->Next(out.data(), out.size(), 20, &why), 10u);
    EXPECT_EQ(why, acquire::Wait::kBlocks);
    EXPECT_EQ(fed.session->Next(out.data(), out.size(), 0, &why), 0u);
    EXPECT_EQ(why, acquire::Wait::kTimeout);
    // A stop hands over at once what came.
    fed.Feed(0, 11);
    fed.session->Stop();
    EXPECT_EQ(fed.session->Next(out.data(), out.size(), -1, &why), 1u);
    EXPECT_EQ(fed.session->Next(out.data(), out.size(), -1, &why), 0u);
    EXPECT_EQ(why, acquire::Wait::kEnd);
}

}  // namespace
}  // namespace korvat::test
