// The simulated board on the wire, spoken to by a plain loopback peer: its
// answers to each command, its address moves and refusals, its lifecycle.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "protocol/frame.h"
#include "sim/addresses.h"
#include "sim/simulator.h"
#include "support/loopback.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using namespace korvat::frame;

// A reply as NextReply decodes it. The sender is kept as text so that tests can compare it with
// Where() before and after a move.
struct Reply {
    std::uint16_t cmd;
    std::uint16_t value;
    std::string from;  // "a.b.c.d:port"
};

// Gives each test its own running board and its own peer. Tests that need another configuration
// stop this board, change cfg_ and put a new one in board_; the helpers go through board_, so they
// follow the replacement.
class SimBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        // Periodic digital input replies are off, so each reply a test reads was caused by a
        // command.
        cfg_.diPeriodMs = 0;
        board_ = std::make_unique<sim::Simulator>(cfg_);
        std::string why;
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs against
        // a board that did not start.
        ASSERT_TRUE(board_->Start(&why)) << why;
    }
    // Port and address are asked from the board at each call, so a command sent after a move goes
    // to the new place.
    void Command(std::uint16_t addr, std::uint16_t cmd, std::vector<std::uint16_t> payload = {}) {
        std::uint8_t buf[kSendBufSize];
        const std::size_t n = BuildCommand(buf, addr, cmd, payload.data(), payload.size());
        peer_.SendTo(buf, n, board_->Port(), board_->Address().c_str());
    }
    void AddressCommand(std::uint16_t cmd, const char* ip, int port) {
        std::uint8_t buf[kSendBufSize];
        const std::size_t n = BuildAddressCommand(buf, cmd, ip, port);
        peer_.SendTo(buf, n, board_->Port(), board_->Address().c_str());
    }
    // The next reply frame, skipping data frames.
    std::optional<Reply> NextReply(int timeoutMs = 2000) {
        // The time-out applies to each datagram, not to the whole call: while data frames keep
        // arriving, the wait starts again with each of them.
        while (auto d = peer_.Receive(timeoutMs)) {
            // The size is checked first, so the words read below lie inside the datagram.
            if (d->bytes.size() < kReplyFrameSize || ReadWord(d->bytes.data(), 0) != SYNC_REPLY)
                continue;
            // The CRC position follows from the frame's own length word. A mismatch fails the test
            // but still returns the reply, so the caller's checks run too.
            EXPECT_TRUE(
                CrcMatches(d->bytes.data(), ReplyCrcPos(ReadWord(d->bytes.data(), kPosLen))));
            char from[32];
            net::FormatAddr(d->source, from, sizeof from);
            return Reply{ReadWord(d->bytes.data(), kPosCmd), ReadWord(d->bytes.data(), kPosValue),
                         from};
        }
        return std::nullopt;
    }
    std::string Where() const { return board_->Address() + ":" + std::to_string(board_->Port()); }

    sim::Config cfg_;
    std::unique_ptr<sim::Simulator> board_;
    Peer peer_;
};

TEST_F(SimBoard, AnswersConnectAndServerAddress) {
    Command(ADDR_BOARD, CMD_BRD_CONNECT);
    auto r = NextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, RPL_BRD_CONNECTED);
    EXPECT_EQ(r->value, 1);
    EXPECT_EQ(r->from, Where());

    // The server address is kept and never sent to.
    AddressCommand(CMD_SET_SERVER_IP, "127.0.7.20", 9000);
    r = NextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, RPL_IP_SETTED);
    EXPECT_EQ(r->value, 1);
    const auto s = board_->GetState();
    EXPECT_EQ(s.serverAddress, "127.0.7.20");
    EXPECT_EQ(s.serverPort, 9000);
    // The board took its host from where the commands came from, not from anything inside them.
    EXPECT_EQ(s.host, peer_.Ip() + ":" + std::to_string(peer_.Port()));
}

TEST_F(SimBoard, TakesRateAndRangeCodesInItsTablesOnly) {
    // The cases build on each other: each row gives the code sent and both codes expected
    // afterwards. Rate 3 is taken while range stays at its initial 1; rate 4 and range 3 are past
    // the end of their tables and leave 3 and 2 standing; 0 is valid for both.
    struct Case {
        std::uint16_t addr, code;
        unsigned rate, range;
    } cases[] = {{ADDR_RATE, 3, 3, 1},  {ADDR_RANGE, 2, 3, 2}, {ADDR_RATE, 4, 3, 2},
                 {ADDR_RANGE, 3, 3, 2}, {ADDR_RATE, 0, 0, 2},  {ADDR_RANGE, 0, 0, 0}};
    for (const auto& c : cases) {
        Command(c.addr, CMD_SET_PARAM, {c.code});
        Command(ADDR_BOARD, CMD_BRD_CONNECT);  // its reply marks the command as handled
        ASSERT_TRUE(NextReply());
        const auto s = board_->GetState();
        EXPECT_EQ(s.rateCode, c.rate) << c.addr << "/" << c.code;
        EXPECT_EQ(s.rangeCode, c.range) << c.addr << "/" << c.code;
    }
}

TEST_F(SimBoard, MovesWithinLoopbackAndRefusesEverythingElse) {
    KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES();
    const std::string before = Where();
    struct Case {
        const char* ip;
        // One address is good but has no port, the other has a port but does not parse; either
        // defect is enough for a refusal.
        int port;
    } refused[] = {{"127.0.0.12", 0}, {"not an ip", 8000}};
    for (const auto& c : refused) {
        AddressCommand(CMD_SET_LOCAL_IP, c.ip, c.port);
        auto r = NextReply();
        ASSERT_TRUE(r) << c.ip;
        EXPECT_EQ(r->cmd, RPL_IP_SETTED);
        EXPECT_EQ(r->value, 0) << c.ip;
        // A refused move is still answered, and from the old place, so the host can go on using
        // it.
        EXPECT_EQ(r->from, before) << c.ip;
        EXPECT_EQ(Where(), before);
    }
    // A port already taken on the new address is refused too.
    Peer squatter("127.0.0.13");
    // The address itself is acceptable here; the move fails because squatter holds the port for as
    // long as the test runs.
    AddressCommand(CMD_SET_LOCAL_IP, "127.0.0.13", squatter.Port());
    auto r = NextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, 0);
    // Two refusals from the table and one from the taken port.
    EXPECT_EQ(board_->GetCounters().refusedMoves, 3u);

    // The probe finds a free port on the new address and gives it up at the end of the block. Were
    // it still open, the move would be refused like the one before.
    std::uint16_t port = 0;
    {
        Peer probe("127.0.0.14");
        port = probe.Port();
    }
    AddressCommand(CMD_SET_LOCAL_IP, "127.0.0.14", port);
    r = NextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, 1);
    const std::string after = "127.0.0.14:" + std::to_string(port);
    EXPECT_EQ(r->from, after);  // the reply comes from the new place
    EXPECT_EQ(Where(), after);
    // The old address is gone; the new one answers.
    Command(ADDR_BOARD, CMD_BRD_CONNECT);
    r = NextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->from, after);
}

TEST_F(SimBoard, DigitalOutputIsMirroredOnChangeAndPeriodically) {
    // 0x1C3 has bit 8 set as well; masked with 0xFF it leaves 0xC3, the value mirrored back.
    Command(ADDR_SAMPLING, CMD_DO_OUTPUT, {0x1C3, 0});  // only the low 8 bits are an output
    auto r = NextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, RPL_DI_DATA);
    EXPECT_EQ(r->value, 0xC3);
    Command(ADDR_SAMPLING, CMD_DO_OUTPUT, {0xC3, 0});  // no change, no reply
    // Silence is the expected result and costs the whole time-out, so the wait is short.
    EXPECT_FALSE(NextReply(100));

    board_->Stop();
    cfg_.diPeriodMs = 20;
    board_ = std::make_unique<sim::Simulator>(cfg_);
    ASSERT_TRUE(board_->Start());
    Command(ADDR_SAMPLING, CMD_DO_OUTPUT, {0x07, 0});
    // One command yields at least three replies, so at least two of them come from the period and
    // not from a change.
    for (int k = 0; k < 3; ++k) {
        r = NextReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->cmd, RPL_DI_DATA);
        EXPECT_EQ(r->value, 0x07);
    }
}

// Sends three datagrams that are wrong in different ways, then checks that each was counted as
// bad, that none was answered and that none made its sender the host.
TEST_F(SimBoard, IgnoresDatagramsThatAreNotValidCommands) {
    std::uint8_t buf[kSendBufSize];
    std::size_t n = BuildCommand(buf, ADDR_BOARD, CMD_BRD_CONNECT, nullptr, 0);
    buf[n - 1] ^= 0x01;  // bad CRC
    peer_.SendTo(buf, n, board_->Port(), board_->Address().c_str());
    BuildReply(buf, RPL_BRD_CONNECTED, 1);  // a reply is no command
    peer_.SendTo(buf, kReplyFrameSize, board_->Port(), board_->Address().c_str());
    // The first three bytes of the reply just built: too short to be a frame.
    peer_.SendTo(buf, 3, board_->Port(), board_->Address().c_str());
    EXPECT_FALSE(NextReply(100));
    EXPECT_TRUE(WaitFor([&] { return board_->GetCounters().badDatagrams == 3; }));
    EXPECT_EQ(board_->GetCounters().commands, 0u);
    EXPECT_FALSE(board_->GetState().hostKnown);
}

// Reads the datagrams straight from the peer, since NextReply would skip data frames. With
// periodic replies off, nothing else is mixed in, and the frames can be checked strictly: channels
// 1 to 32 in order, then the next round with a packet count one higher, starting at 0.
TEST_F(SimBoard, StreamsRoundsOfAllChannelsAndStopsOnStop) {
    board_->Stop();
    cfg_.rateCode = 2;
    board_ = std::make_unique<sim::Simulator>(cfg_);
    ASSERT_TRUE(board_->Start());
    Command(ADDR_SAMPLING, CMD_START_SAMPLE);
    for (std::uint32_t round = 0; round < 3; ++round) {
        for (std::uint16_t ch = 1; ch <= 32; ++ch) {
            auto d = peer_.Receive();
            ASSERT_TRUE(d);
            const std::uint8_t* b = d->bytes.data();
            ASSERT_EQ(d->bytes.size(), kDataFrameSize);
            EXPECT_EQ(ReadWord(b, kPosAddr), ch);
            EXPECT_EQ(ReadSplit32(b, kPosPkgCntHi), round);
            EXPECT_EQ(ReadSplit32(b, kPosTimerMarkHi), sim::TimerMark(2, round));
            EXPECT_TRUE(CrcMatches(b, DataCrcPos(ReadWord(b, kPosLen))));
        }
    }
    Command(ADDR_SAMPLING, CMD_STOP_SAMPLE);
    // Frames sent before the stop may still be queued at the peer. Once the board reports that
    // sampling is off, they are drained, and only then does silence prove that the stream ended.
    ASSERT_TRUE(WaitFor([&] { return !board_->GetState().sampling; }));
    peer_.Drain(20);
    EXPECT_FALSE(peer_.Receive(50));
}

// Frames dropped or corrupted on purpose are never acknowledged: paced by
// acknowledgements, the board must neither wait for them nor spin on them.
TEST(SimLifecycle, StopsWhileEveryFrameIsDroppedOrCorrupted) {
    sim::Faults all_dropped;
    all_dropped.drop = 1.0;
    sim::Faults all_corrupted;
    all_corrupted.corrupt = 1.0;
    // A fresh board for each fault, so that the counters below belong to that fault alone.
    for (const sim::Faults& faults : {all_dropped, all_corrupted}) {
        sim::Config cfg;
        cfg.pacing = sim::Pacing::kAcknowledged;
        cfg.diPeriodMs = 0;
        cfg.faults = faults;
        sim::Simulator board(cfg);
        ASSERT_TRUE(board.Start());
        Peer host;
        std::uint8_t buf[kSendBufSize];
        const std::size_t n = BuildCommand(buf, ADDR_SAMPLING, CMD_START_SAMPLE, nullptr, 0);
        host.SendTo(buf, n, board.Port(), board.Address().c_str());
        // Well past one window: it keeps making frames.
        EXPECT_TRUE(WaitFor([&] { return board.GetCounters().rounds > 3 * cfg.window / 32; }));
        board.Stop();  // returns (the test's time-out bounds it)
        EXPECT_FALSE(board.Running());
        const auto c = board.GetCounters().channel[0];
        // Read after Stop, when no more frames are made: each frame generated for channel 1 must
        // be accounted for by the one fault in force.
        EXPECT_EQ(c.generated, faults.drop > 0 ? c.dropped : c.corrupted);
    }
}

// Addresses off the host are only ever checked as values here: a board that
// took one could send to it.
TEST(SimAddresses, OnlyLoopbackTargetsWithAPortAreTaken) {
    const struct {
        const char* text;
        std::uint16_t port;
        bool taken;
    } cases[] = {
        {"127.0.0.1", 8000, true},     {"127.255.255.254", 1, true},
        {"127.0.0.12", 0, false},      {"126.255.255.255", 8000, false},
        {"128.0.0.1", 8000, false},    {"10.0.0.5", 8000, false},
        {"192.168.0.10", 8000, false}, {"0.0.0.0", 8000, false},
        {"not an ip", 8000, false},    {"", 8000, false},
    };
    for (const auto& c : cases) {
        std::uint32_t addr = 0;
        EXPECT_EQ(sim::AcceptableMove(c.text, c.port, &addr), c.taken) << c.text << ":" << c.port;
        // The output address is checked only for accepted targets; nothing is asserted about it
        // after a refusal.
        if (c.taken) {
            std::uint32_t parsed = 0;
            ASSERT_TRUE(net::ParseIpv4(c.text, &parsed));
            EXPECT_EQ(addr, parsed) << c.text;
        }
    }
    std::uint32_t a = 0;
    ASSERT_TRUE(net::ParseIpv4("10.1.2.3", &a));
    EXPECT_FALSE(sim::IsLoopback(a));
}

TEST(SimLifecycle, RefusesAddressesItCannotTakeAndRestarts) {
    // Host names are not resolved, not even localhost, and three numbers do not make an address.
    struct Case {
        const char* ip;
        const char* why;
    } bad[] = {{"localhost", "dotted-decimal"}, {"127.0.0", "dotted-decimal"}};
    for (const auto& c : bad) {
        sim::Config cfg;
        cfg.address = c.ip;
        sim::Simulator s(cfg);
        std::string why;
        // Starts at a value that would be wrong here, so finding kNone afterwards proves that
        // Start wrote it. The port case below does the same the other way round.
        net::FailureKind kind = net::FailureKind::kPortInUse;
        EXPECT_FALSE(s.Start(&why, &kind));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(kind, net::FailureKind::kNone) << "no socket call failed";
    }
    Peer squatter;
    sim::Config cfg;
    cfg.port = squatter.Port();
    sim::Simulator taken(cfg);
    std::string why;
    net::FailureKind kind = net::FailureKind::kNone;
    EXPECT_FALSE(taken.Start(&why, &kind));
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    EXPECT_EQ(kind, net::FailureKind::kPortInUse);

    sim::Simulator s;
    ASSERT_TRUE(s.Start());
    // A second Start on a running board is refused; after Stop the same object can start again.
    EXPECT_FALSE(s.Start(&why));
    s.Stop();
    EXPECT_FALSE(s.Running());
    ASSERT_TRUE(s.Start());  // and again
    EXPECT_TRUE(s.Running());
}

}  // namespace
}  // namespace korvat::test
