// The driver's interface for its own layers, over loopback: the frame tap
// hands each accepted data frame whole, replies reach the reply tap, data
// frames after a stop are heard only while listening on, and a board move
// rolls back.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "driver/core.h"
#include "protocol/board.h"
#include "protocol/frame.h"
#include "support/loopback.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using driver::TapFrame;
using driver::TapReply;

struct Seen {
    std::uint16_t channel;
    std::uint32_t pkgCnt, timerMark;
    std::vector<std::int16_t> codes;
    std::vector<float> volts;
    std::chrono::steady_clock::time_point received;
};

// A Core opened towards a peer, with what its taps raised.
class Rig {
  public:
    explicit Rig(const char* boardIp = "127.0.0.1") : board(boardIp) {
        core.SetTaps(driver::FrameTap::Bind<&Rig::OnFrame>(this),
                     driver::ReplyTap::Bind<&Rig::OnReply>(this));
        driver::OpenFailure why;
        EXPECT_TRUE(core.Open(0, board.Port(), boardIp, &why)) << why.reason;
        // The driver's port, from its connect frame.
        core.Connect();
        const auto d = board.Receive();
        EXPECT_TRUE(d.has_value());
        if (d) port = net::NetToHost16(d->source.port);
    }

    void Data(Peer& from, std::uint16_t channel, std::uint32_t pkg, std::uint32_t mark,
              std::int16_t first, bool badCrc = false) {
        std::int16_t codes[frame::kSamplesPerFrame];
        for (std::size_t s = 0; s < frame::kSamplesPerFrame; ++s)
            codes[s] = static_cast<std::int16_t>(first + static_cast<std::int16_t>(s));
        std::uint8_t f[frame::kDataFrameSize];
        const std::size_t n = frame::BuildDataFrame(f, channel, pkg, mark, codes);
        if (badCrc) f[n - 1] ^= 1;
        from.SendTo(f, n, port, from.Ip().c_str());
    }
    // A digital input reply from a peer; once the one from the board is seen,
    // everything sent before it has been handled.
    void Reply(Peer& from, std::uint16_t value) {
        std::uint8_t r[frame::kReplyFrameSize];
        frame::BuildReply(r, frame::RPL_DI_DATA, value);
        from.SendTo(r, sizeof r, port, from.Ip().c_str());
    }
    void Settle() {
        const std::size_t seen = Markers();
        Reply(board, kMarker);
        EXPECT_TRUE(WaitFor([&] { return Markers() > seen; }));
    }
    std::size_t Markers() {
        std::lock_guard<std::mutex> g(lock);
        std::size_t n = 0;
        for (const auto& r : replies) n += r.value == kMarker ? 1 : 0;
        return n;
    }

    static constexpr std::uint16_t kMarker = 0xFEED;
    Peer board;
    driver::Core core;
    std::uint16_t port = 0;
    std::mutex lock;
    std::vector<Seen> frames;
    std::vector<TapReply> replies;

  private:
    void OnFrame(const TapFrame& f) {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back({f.channel,
                          f.pkgCnt,
                          f.timerMark,
                          {f.codes, f.codes + frame::kSamplesPerFrame},
                          {f.volts, f.volts + frame::kSamplesPerFrame},
                          f.received});
    }
    void OnReply(const TapReply& r) {
        std::lock_guard<std::mutex> g(lock);
        replies.push_back(r);
    }
};

TEST(DriverCore, TheTapHandsOnEachAcceptedDataFrameWhole) {
    Rig rig;
    rig.core.SetRange(1);
    rig.core.Start();
    const auto before = std::chrono::steady_clock::now();
    rig.Data(rig.board, 1, 0x10002, 100, 0);
    rig.Data(rig.board, 5, 7, 9, 16000, true);  // checksum wrong: not accepted
    rig.Data(rig.board, 5, 7, 9, -300);         // channels 2-32 carry the fields too
    rig.Settle();
    const auto after = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(rig.lock);
    ASSERT_EQ(rig.frames.size(), 2u);
    const struct {
        std::uint16_t channel;
        std::uint32_t pkg, mark;
        std::int16_t first;
    } want[] = {{1, 0x10002, 100, 0}, {5, 7, 9, -300}};
    const board::Range range = board::RangeOf(1);
    for (std::size_t k = 0; k < 2; ++k) {
        const Seen& s = rig.frames[k];
        EXPECT_EQ(s.channel, want[k].channel);
        EXPECT_EQ(s.pkgCnt, want[k].pkg);
        EXPECT_EQ(s.timerMark, want[k].mark);
        for (std::size_t i : {std::size_t{0}, std::size_t{499}}) {
            const auto code = static_cast<std::int16_t>(want[k].first + static_cast<int>(i));
            EXPECT_EQ(s.codes[i], code);
            EXPECT_NEAR(s.volts[i], code / board::kFormat0FullScale * range.scale + range.offset,
                        1e-5);
        }
        EXPECT_GE(s.received, before);
        EXPECT_LE(s.received, after);
    }
    EXPECT_LE(rig.frames[0].received, rig.frames[1].received);
    EXPECT_EQ(rig.core.FramesCounted(), 2u);
    // The replies with their values; the marker last.
    ASSERT_FALSE(rig.replies.empty());
    EXPECT_EQ(rig.replies.back().kind, TapReply::Kind::kDIData);
}

// Stopped, the driver drops data frames unseen, unless told to listen on.
TEST(DriverCore, DataFramesAfterAStopAreHeardOnlyWhileListeningOn) {
    Rig rig;
    rig.core.Start();
    rig.core.Stop();
    const struct {
        bool listen;
        std::size_t heard;
    } steps[] = {{false, 0}, {true, 1}, {false, 1}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.listen);
        rig.core.ListenAfterStop(step.listen);
        rig.Data(rig.board, 3, 0, 0, 0);
        rig.Settle();
        std::lock_guard<std::mutex> g(rig.lock);
        EXPECT_EQ(rig.frames.size(), step.heard);
    }
}

// A move follows the board at once; rolled back, the driver listens and
// sends where it did before. An address that is not IPv4 moves nothing.
TEST(DriverCore, ABoardMoveRollsBack) {
    KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES();
    Rig rig;
    Peer moved("127.0.0.5");
    const driver::AddressMove refused = rig.core.MoveBoard("127.0.0.", moved.Port());
    EXPECT_FALSE(refused.moved);
    EXPECT_FALSE(rig.board.Receive(100).has_value());

    const driver::AddressMove undo = rig.core.MoveBoard("127.0.0.5", moved.Port());
    EXPECT_TRUE(undo.moved);
    ASSERT_TRUE(rig.board.Receive().has_value());  // the move goes to the old address
    rig.Reply(rig.board, 1);                       // no longer heard
    rig.Reply(moved, 2);                           // heard
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(rig.lock);
        return !rig.replies.empty();
    }));
    rig.core.Connect();
    EXPECT_TRUE(moved.Receive().has_value());

    rig.core.RollBack(undo);
    rig.Reply(moved, 3);  // no longer heard
    rig.Settle();
    rig.core.Connect();
    EXPECT_TRUE(rig.board.Receive().has_value());
    EXPECT_FALSE(moved.Receive(100).has_value());
    std::lock_guard<std::mutex> g(rig.lock);
    std::vector<std::uint16_t> values;
    for (const auto& r : rig.replies) values.push_back(r.value);
    EXPECT_EQ(values, (std::vector<std::uint16_t>{2, Rig::kMarker}));
}

}  // namespace
}  // namespace korvat::test
