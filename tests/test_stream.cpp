// A board streaming all 32 channels while the application keeps issuing
// commands, and commands issued from inside the data callback.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/frame.h"
#include "support/hex.h"
#include "support/link.h"

namespace {

using namespace korvat::frame;
using korvat::test::Hex;
using korvat::test::Link;
using Bytes = std::vector<std::uint8_t>;

Bytes DataFrame(unsigned channel, std::int16_t fill) {
    std::vector<std::int16_t> samples(kSamplesPerFrame, fill);
    Bytes b(kDataFrameSize);
    BuildDataFrame(b.data(), static_cast<std::uint16_t>(channel), 0, 0, samples.data());
    return b;
}

// What the data callback saw, per channel: frames handled in all, and those
// handled once the last StartSample had begun, or had returned.
struct Seen {
    std::atomic<bool> begun{false};
    std::atomic<bool> returned{false};
    std::array<std::atomic<unsigned>, 33> handled{};
    std::array<std::atomic<unsigned>, 33> sinceBegun{};
    std::array<std::atomic<unsigned>, 33> sinceReturned{};
    static void OnData(void* user, unsigned short channel, float*, unsigned short) {
        auto* s = static_cast<Seen*>(user);
        s->handled[channel].fetch_add(1);
        if (s->begun.load()) s->sinceBegun[channel].fetch_add(1);
        if (s->returned.load()) s->sinceReturned[channel].fetch_add(1);
    }
};

TEST(Stream, CountersUnderConcurrentCommands) {
    constexpr unsigned kRoundsBefore = 40;  // while the commands run
    constexpr unsigned kRoundsAfter = 40;   // after the last StartSample returned
    constexpr unsigned kWindow = 32;        // frames in flight, so that none is lost

    Link link;
    CKorvat& k = link.Driver();
    Seen seen;
    k.SetCallBackBrdAIGetData(&Seen::OnData, &seen);
    k.StartSample();

    std::atomic<unsigned> rounds{0};
    std::array<unsigned, 33> sent{}, acked{}, sentAfter{};
    bool streamOk = true;
    std::atomic<bool> boardDone{false};
    std::thread board([&] {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(true); }
        } done{boardDone};
        unsigned inFlight = 0;
        std::uint8_t in[64];
        // One datagram from the driver within timeoutMs; false if none came.
        auto take = [&](int timeoutMs) {
            const auto n = link.Board().ReceiveInto(in, sizeof in, timeoutMs);
            if (!n) return false;
            if (*n == kAckFrameSize && ReadWord(in, kPosCmd) == CMD_DATA_ACK) {
                ++acked[ReadWord(in, kPosAddr) % 33];
                --inFlight;
            }  // else one of the commands
            return true;
        };
        // Waits until at most limit frames are unacknowledged.
        auto waitAcks = [&](unsigned limit) {
            while (inFlight > limit)
                if (!take(2000)) return false;  // acknowledgements stopped coming
            for (int i = 0; i < 64 && take(0); ++i) {
            }  // whatever else is queued, in bounded steps
            return true;
        };
        unsigned after = 0;
        for (unsigned round = 0; after < kRoundsAfter; ++round) {
            const bool returned = seen.returned.load();
            for (unsigned ch = 1; ch <= 32; ++ch) {
                if (!waitAcks(kWindow - 1)) {
                    streamOk = false;
                    return;
                }
                link.Send(DataFrame(ch, static_cast<std::int16_t>(round)));
                ++inFlight;
                ++sent[ch];
                if (returned) ++sentAfter[ch];
            }
            if (returned) ++after;
            rounds.store(round + 1);
        }
        streamOk = waitAcks(0);
    });

    // Also ends if the board gave up, so that its failure is reported, not a hang.
    for (unsigned i = 0; rounds.load() < kRoundsBefore && !boardDone.load(); ++i) {
        k.StartSample();
        k.SetAnalogInputRange(static_cast<unsigned short>(i % 3));
        k.SetSampleRate(static_cast<unsigned short>(i % 4));
        k.SetPellixBrdDOOutput(0, static_cast<unsigned char>(i));
        k.SetPellixBrdConnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seen.begun.store(true);
    k.StartSample();
    seen.returned.store(true);
    board.join();
    ASSERT_TRUE(streamOk);
    link.Settle();  // every frame handled and counted

    for (unsigned ch = 1; ch <= 32; ++ch) {
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        EXPECT_EQ(acked[ch], sent[ch]) << "one acknowledgement per frame";
        EXPECT_EQ(seen.handled[ch].load(), sent[ch]) << "one callback per frame";
        const unsigned counted = k.m_nChPkgCnt[ch - 1];
        EXPECT_GE(sentAfter[ch], kRoundsAfter);
        // Frames handled after the last StartSample returned all count; frames
        // handled while it ran may count or not; earlier ones do not (at most
        // one frame can be between its callback and its count at the zeroing).
        EXPECT_GE(counted, seen.sinceReturned[ch].load());
        EXPECT_GE(counted, sentAfter[ch]);
        EXPECT_LE(counted, seen.sinceBegun[ch].load() + 1);
    }
}

TEST(Stream, StopSampleFromTheDataCallback) {
    Link link;
    CKorvat& k = link.Driver();
    struct Ctx {
        CKorvat* k;
        std::vector<unsigned short> channels;
    } ctx{&k, {}};
    k.SetCallBackBrdAIGetData(
        [](void* user, unsigned short channel, float*, unsigned short) {
            auto* c = static_cast<Ctx*>(user);
            c->channels.push_back(channel);
            if (channel == 3) c->k->StopSample();
        },
        &ctx);
    k.StartSample();
    EXPECT_EQ(link.NextFromDriver(), Hex("5A A5 01 00 02 00 A0 00 48 2B"));
    for (unsigned ch = 1; ch <= 5; ++ch) link.Send(DataFrame(ch, static_cast<std::int16_t>(ch)));
    link.Settle();
    EXPECT_EQ(ctx.channels, (std::vector<unsigned short>{1, 2, 3}));
    const auto sent = link.DrainFromDriver();
    ASSERT_EQ(sent.size(), 4u);
    for (unsigned ch = 1; ch <= 3; ++ch) {
        Bytes ack(kAckFrameSize);
        BuildAck(ack.data(), static_cast<std::uint16_t>(ch));
        EXPECT_EQ(sent[ch - 1], ack);
    }
    EXPECT_EQ(sent[3], Hex("5A A5 01 00 02 00 B0 00 45 EB"));
    EXPECT_EQ(k.m_bSampling, 0);
    EXPECT_EQ(k.m_nChPkgCnt[2], 1u) << "the frame whose callback stopped sampling still counts";
    EXPECT_EQ(k.m_nChPkgCnt[3], 0u);
}

}  // namespace
