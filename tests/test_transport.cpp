// The endpoint over loopback: set-up and its failures, sharing by copy,
// destination rules, the receive buffer and the end of the receive loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "driver/impl.h"
#include "module/host.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "support/capture.h"
#include "support/link.h"
#include "support/loopback.h"
#include "support/seams.h"

namespace {

using namespace korvat::frame;
using korvat::detail::Impl;
using korvat::test::Hex;
using korvat::test::Link;
using korvat::test::Peer;
using korvat::test::StartupFails;
using korvat::test::ThreadCreationFails;
using korvat::test::WaitFor;
namespace net = korvat::net;
using Bytes = std::vector<std::uint8_t>;

const Bytes kConnect = Hex("5A A5 00 00 02 00 CC AA E4 85");

Bytes Reply(std::uint16_t cmd, std::uint16_t value) {
    Bytes b(kReplyFrameSize);
    BuildReply(b.data(), cmd, value);
    return b;
}

// A port no socket holds right now.
std::uint16_t FreePort() {
    net::UdpSocket s;
    net::Failure f;
    EXPECT_TRUE(s.Open(0, 0, &f));
    return s.LocalPort();
}
// True if nothing is bound to port on any local address.
bool PortIsFree(std::uint16_t port) {
    net::UdpSocket s;
    net::Failure f;
    return s.Open(port, 0, &f);
}

void ExpectNothingOpen(const CKorvat& k) {
    EXPECT_EQ(k.m_Socket, net::kInvalidSocket);
    EXPECT_EQ(k.m_hRcvThread, nullptr);
    EXPECT_FALSE(Impl::HasEndpoint(k));
}
// What a failed UdpServerInit on port leaves: a reason of that kind, nothing
// open, the port free again.
void ExpectFailedInit(const CKorvat& k, std::uint16_t port, KorvatErrorKind kind) {
    EXPECT_STRNE(k.GetUdpLastError().szReason, "");
    EXPECT_EQ(k.GetUdpLastError().eKind, kind);
    ExpectNothingOpen(k);
    EXPECT_TRUE(PortIsFree(port));
}

TEST(Init, OpensTowardsTheBoard) {
    Link link;
    CKorvat& k = link.Driver();
    EXPECT_NE(k.m_Socket, net::kInvalidSocket);
    EXPECT_NE(k.m_hRcvThread, nullptr);
    EXPECT_STREQ(k.GetUdpLastError().szReason, "");
    EXPECT_EQ(k.GetUdpLastError().eKind, KorvatErrorKind::None);
    EXPECT_EQ(k.m_nAddrLen, 16);
    EXPECT_EQ(k.m_nWsaResult, 0);
    k.SetPellixBrdConnect();
    auto d = link.Board().Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, kConnect);
    EXPECT_EQ(net::NetToHost16(d->source.port), link.DriverPort());
    EXPECT_FALSE(PortIsFree(link.DriverPort()));
}

TEST(Init, LocalPortAlreadyBound) {
    Link first;
    CKorvat second;
    char ip[] = "127.0.0.1";
    EXPECT_EQ(second.UdpServerInit(first.DriverPort(), first.Board().Port(), ip), 0);
    const KorvatLastError e = second.GetUdpLastError();
    EXPECT_NE(e.nSysError, 0);
    EXPECT_STRNE(e.szReason, "");
    EXPECT_EQ(e.eKind, KorvatErrorKind::PortInUse);
    ExpectNothingOpen(second);
    // The first endpoint is untouched.
    first.Driver().SetPellixBrdConnect();
    EXPECT_EQ(first.NextFromDriver(), kConnect);
}

TEST(Init, BoardAddressMustBeDottedDecimal) {
    for (const char* text : {"", "localhost", "1.2.3", "256.0.0.1", "127.0.0.1 ", "127.1"}) {
        SCOPED_TRACE(text);
        const std::uint16_t port = FreePort();
        CKorvat k;
        std::string ip = text;
        EXPECT_EQ(k.UdpServerInit(port, 9, ip.data()), 0);
        ExpectFailedInit(k, port, KorvatErrorKind::BoardAddress);
    }
}

struct Boxes {
    std::mutex lock;
    std::vector<std::string> texts;
    static void Sink(void* user, const char* text) {
        auto* self = static_cast<Boxes*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->texts.emplace_back(text);
    }
};

TEST(Init, SocketsStartupFailure) {
    Boxes boxes;
    korvat::host::SetMessageBoxSink(&Boxes::Sink, &boxes);
    const std::uint16_t port = FreePort();
    CKorvat k;
    char ip[] = "127.0.0.1";
    int result = 0;
    {
        const StartupFails fails(10091);
        result = k.UdpServerInit(port, 9, ip);
    }
    korvat::host::SetMessageBoxSink(nullptr, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"Error at WSAStartup()\n"});
    EXPECT_EQ(k.m_nWsaResult, 10091);
    EXPECT_EQ(k.GetUdpLastError().nSysError, 10091);
    ExpectFailedInit(k, port, KorvatErrorKind::SocketsStartup);
    // The next attempt starts afresh.
    EXPECT_EQ(k.UdpServerInit(port, 9, ip), 1);
    EXPECT_STREQ(k.GetUdpLastError().szReason, "");
    EXPECT_EQ(k.GetUdpLastError().eKind, KorvatErrorKind::None);
    k.UdpServerDeInit();
}

TEST(Init, ThreadFailureClosesTheSocket) {
    const std::uint16_t port = FreePort();
    CKorvat k;
    char ip[] = "127.0.0.1";
    int result = 0;
    {
        const ThreadCreationFails fails;
        result = k.UdpServerInit(port, 9, ip);
    }
    EXPECT_EQ(result, 0);
    ExpectFailedInit(k, port, KorvatErrorKind::Thread);
}

// The receive buffer is asked for 4 MiB; the system may grant less, but the
// endpoint gets whatever a socket asking for that much gets.
TEST(Init, AsksForALargeReceiveBuffer) {
    Link link;
    net::UdpSocket asked;
    net::UdpSocket plain;
    net::Failure f;
    ASSERT_TRUE(asked.Open(0, korvat::detail::kRcvBufBytes, &f));
    ASSERT_TRUE(plain.Open(0, 0, &f));
    EXPECT_EQ(korvat::detail::kRcvBufBytes, 4 * 1024 * 1024);
    const int got = net::ReceiveBufferBytes(link.Driver().m_Socket);
    EXPECT_EQ(got, net::ReceiveBufferBytes(asked.Handle()));
    EXPECT_GE(got, net::ReceiveBufferBytes(plain.Handle()));
}

// A copy shares the running endpoint; only the object that opened it stops
// it by going away.
TEST(Sharing, CopySharesSocketAndThread) {
    Link link;
    CKorvat& owner = link.Driver();
    auto copy = std::make_unique<CKorvat>();
    *copy = owner;
    EXPECT_EQ(copy->m_Socket, owner.m_Socket);
    EXPECT_EQ(copy->m_hRcvThread, owner.m_hRcvThread);
    copy->SetPellixBrdConnect();
    auto d = link.Board().Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, kConnect);
    EXPECT_EQ(net::NetToHost16(d->source.port), link.DriverPort());

    copy.reset();  // a copy going away leaves the endpoint open
    owner.SetPellixBrdConnect();
    EXPECT_EQ(link.NextFromDriver(), kConnect);
    link.Send(Reply(RPL_DI_DATA, 3));
    EXPECT_EQ(link.Settle().size(), 1u);
}

TEST(Sharing, DeInitOnACopyStopsItForAll) {
    Link link;
    CKorvat& owner = link.Driver();
    auto copy = std::make_unique<CKorvat>();
    *copy = owner;
    copy->UdpServerDeInit();
    EXPECT_TRUE(PortIsFree(link.DriverPort()));
    owner.SetPellixBrdConnect();  // a stopped endpoint sends nothing
    copy->SetPellixBrdConnect();
    EXPECT_FALSE(link.Board().Receive(100));
}

TEST(Sharing, OwnerGoingAwayStopsIt) {
    Peer board;
    auto owner = std::make_unique<CKorvat>();
    char ip[] = "127.0.0.1";
    ASSERT_EQ(owner->UdpServerInit(0, board.Port(), ip), 1);
    const std::uint16_t port = Impl::LocalPort(*owner);
    auto copy = std::make_unique<CKorvat>();
    *copy = *owner;
    owner.reset();
    // The socket is closed; a new one may get the same descriptor number, and
    // the copy must not send through it.
    net::UdpSocket reuse;
    net::Failure f;
    ASSERT_TRUE(reuse.Open(port, 0, &f));
    copy->SetPellixBrdConnect();
    copy->UdpServerDeInit();
    EXPECT_FALSE(board.Receive(100));
}

TEST(Sharing, AssigningOverARunningOwnerStopsIt) {
    Peer board;
    auto owner = std::make_unique<CKorvat>();
    char ip[] = "127.0.0.1";
    ASSERT_EQ(owner->UdpServerInit(0, board.Port(), ip), 1);
    const std::uint16_t port = Impl::LocalPort(*owner);
    CKorvat fresh;
    *owner = fresh;
    EXPECT_TRUE(PortIsFree(port));
    ExpectNothingOpen(*owner);
}

TEST(Destination, FollowsEveryDatagramFromTheBoardAddress) {
    Link link;
    CKorvat& k = link.Driver();
    Peer otherPort("127.0.0.1");
    const auto onPort = [&](std::uint16_t port) {
        return WaitFor([&] { return net::NetToHost16(Impl::Destination(k).port) == port; });
    };
    // Not a frame at all, yet the destination follows its sender.
    otherPort.SendTo(Hex("01 02 03"), link.DriverPort());
    ASSERT_TRUE(onPort(otherPort.Port()));
    k.SetPellixBrdConnect();
    auto d = otherPort.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, kConnect);
    // An empty datagram counts too.
    link.Send(Bytes{});
    ASSERT_TRUE(onPort(link.Board().Port()));
    k.SetPellixBrdConnect();
    EXPECT_EQ(link.NextFromDriver(), kConnect);
    EXPECT_FALSE(otherPort.Receive(20));
}

// Only the board is listened to: another host cannot take the driver over.
TEST(Destination, DatagramsFromAnotherAddressAreIgnored) {
    KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES();
    Link link;
    CKorvat& k = link.Driver();
    Peer stranger("127.0.0.2");
    stranger.SendTo(Reply(RPL_BRD_CONNECTED, 1), link.DriverPort());
    stranger.SendTo(Reply(RPL_DI_DATA, 1), link.DriverPort());
    EXPECT_TRUE(link.Settle().empty());
    EXPECT_EQ(k.m_bBrdConnected, 0);
    k.SetPellixBrdConnect();
    EXPECT_EQ(link.NextFromDriver(), kConnect);
    EXPECT_FALSE(stranger.Receive(20));
}

// Moving the board moves whom the driver listens to.
TEST(Destination, SetLocalAddressNamesTheNewBoard) {
    KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES();
    Link link;
    CKorvat& k = link.Driver();
    Peer moved("127.0.0.2");
    char ip[] = "127.0.0.2";
    k.SetPellixBrdLocalIPAddress(ip, moved.Port());
    const Bytes frame = link.NextFromDriver();  // still to the old address
    ASSERT_EQ(frame.size(), 28u);
    EXPECT_EQ(ReadWord(frame.data(), 8), moved.Port());
    k.SetPellixBrdConnect();
    auto d = moved.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, kConnect);

    link.Send(Reply(RPL_BRD_CONNECTED, 1));  // the old address is a stranger now
    EXPECT_TRUE(link.Settle(&moved).empty());
    EXPECT_EQ(k.m_bBrdConnected, 0);
}

// A datagram over the receive limit is a failed receive: dropped unchecked,
// the destination kept. Here it is shown without a socket, where nothing
// else can move the destination in between.
TEST(Destination, FailedReceiveAndStrangersLeaveIt) {
    auto k = std::make_unique<CKorvat>();
    korvat::test::SendCapture cap(*k);
    char ip[] = "127.0.0.1";
    k->SetPellixBrdLocalIPAddress(ip, 9000);
    const KorvatSockAddr board = Impl::Destination(*k);
    std::uint32_t a = 0;
    ASSERT_TRUE(net::ParseIpv4("127.0.0.1", &a));
    const auto samePort = net::MakeAddr(a, 9000);
    const auto otherPort = net::MakeAddr(a, 9001);
    ASSERT_TRUE(net::ParseIpv4("127.0.0.2", &a));
    const auto stranger = net::MakeAddr(a, 9000);

    Bytes big = Reply(RPL_BRD_CONNECTED, 1);
    big.resize(3001);
    Impl::Receive(*k, big.data(), big.size(), otherPort);
    EXPECT_EQ(Impl::Destination(*k).port, board.port);
    EXPECT_EQ(k->m_bBrdConnected, 0);

    const Bytes reply = Reply(RPL_BRD_CONNECTED, 1);
    Impl::Receive(*k, reply.data(), reply.size(), stranger);
    EXPECT_EQ(Impl::Destination(*k).addr, board.addr);
    EXPECT_EQ(k->m_bBrdConnected, 0);

    big.resize(3000);
    Impl::Receive(*k, big.data(), big.size(), otherPort);
    EXPECT_EQ(Impl::Destination(*k).port, otherPort.port);
    EXPECT_EQ(k->m_bBrdConnected, 1);
    Impl::Receive(*k, reply.data(), 3, samePort);
    EXPECT_EQ(Impl::Destination(*k).port, samePort.port);
}

// Callback bookkeeping for the end-of-loop tests: a callback that runs once
// UdpServerDeInit has returned is a fault.
struct Watch {
    std::atomic<bool> closed{false};
    std::atomic<int> active{0};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    static void OnDI(void* user, unsigned short) {
        auto* w = static_cast<Watch*>(user);
        w->active.fetch_add(1);
        if (w->closed.load()) w->late.fetch_add(1);
        w->calls.fetch_add(1);
        std::this_thread::yield();
        w->active.fetch_sub(1);
    }
    void AfterDeInit() {
        closed.store(true);
        if (active.load() != 0) late.fetch_add(1);
    }
};

// Streams DI replies from the board to whatever port is published.
class ReplyStream {
  public:
    explicit ReplyStream(Peer& board) : board_(board), thread_([this] { Run(); }) {}
    ~ReplyStream() {
        stop_.store(true);
        thread_.join();
    }
    void Target(std::uint16_t port) { port_.store(port); }

  private:
    void Run() {
        const Bytes reply = Reply(RPL_DI_DATA, 1);
        while (!stop_.load()) {
            const std::uint16_t port = port_.load();
            if (port != 0)
                for (int i = 0; i < 8; ++i) board_.SendTo(reply, port);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    Peer& board_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint16_t> port_{0};
    std::thread thread_;
};

// Opens k towards the board the stream runs from and waits for the first DI
// reply to reach watch.
::testing::AssertionResult OpenAndHear(CKorvat& k, Watch& watch, Peer& board, ReplyStream& stream) {
    k.SetCallBackBrdGetDIData(&Watch::OnDI, &watch);
    char ip[] = "127.0.0.1";
    if (k.UdpServerInit(0, board.Port(), ip) != 1)
        return ::testing::AssertionFailure()
               << "UdpServerInit failed: " << k.GetUdpLastError().szReason;
    stream.Target(Impl::LocalPort(k));
    if (!WaitFor([&] { return watch.calls.load() > 0; }))
        return ::testing::AssertionFailure() << "no DI reply reached the callback";
    return ::testing::AssertionSuccess();
}

TEST(EndOfLoop, ManyCyclesOnFreshObjects) {
    Peer board;
    ReplyStream stream(board);
    for (int cycle = 0; cycle < 60; ++cycle) {
        SCOPED_TRACE(cycle);
        Watch watch;
        auto k = std::make_unique<CKorvat>();
        ASSERT_TRUE(OpenAndHear(*k, watch, board, stream));
        if (cycle % 2 == 0) {
            k->UdpServerDeInit();
            watch.AfterDeInit();
        }
        k.reset();  // the destructor stops what is still running
        watch.AfterDeInit();
        EXPECT_EQ(watch.late.load(), 0);
    }
}

TEST(EndOfLoop, ManyCyclesOnOneObject) {
    Peer board;
    ReplyStream stream(board);
    auto k = std::make_unique<CKorvat>();
    for (int cycle = 0; cycle < 60; ++cycle) {
        SCOPED_TRACE(cycle);
        Watch watch;
        ASSERT_TRUE(OpenAndHear(*k, watch, board, stream));
        k->UdpServerDeInit();
        watch.AfterDeInit();
        if (cycle % 3 == 0) k->UdpServerDeInit();  // a second one is harmless
        EXPECT_EQ(watch.late.load(), 0);
        ExpectNothingOpen(*k);
    }
}

// DeInit from inside a callback stops the endpoint without deadlock; a later
// DeInit from the application waits until that callback has returned.
TEST(EndOfLoop, DeInitFromACallback) {
    struct State {
        CKorvat* k;
        std::atomic<int> calls{0};
        std::atomic<bool> deinitDone{false};
        std::atomic<bool> returned{false};
    } st;
    Link link;
    CKorvat& k = link.Driver();
    st.k = &k;
    k.SetCallBackBrdGetDIData(
        [](void* user, unsigned short) {
            auto* s = static_cast<State*>(user);
            if (s->calls.fetch_add(1) != 0) return;
            s->k->UdpServerDeInit();
            s->deinitDone.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s->returned.store(true);
        },
        &st);
    link.Send(Reply(RPL_DI_DATA, 1));
    link.Send(Reply(RPL_DI_DATA, 2));
    ASSERT_TRUE(WaitFor([&] { return st.deinitDone.load(); }));
    k.UdpServerDeInit();
    EXPECT_TRUE(st.returned.load()) << "DeInit returned while a callback was still running";
    EXPECT_TRUE(PortIsFree(link.DriverPort()));
    EXPECT_EQ(st.calls.load(), 1);

    // Initialising again works: new socket, new thread.
    k.SetCallBackBrdGetDIData(nullptr, nullptr);
    char ip[] = "127.0.0.1";
    ASSERT_EQ(k.UdpServerInit(0, link.Board().Port(), ip), 1);
    link.Board().SendTo(Reply(RPL_BRD_CONNECTED, 1), Impl::LocalPort(k));
    EXPECT_TRUE(WaitFor([&] { return k.m_bBrdConnected.load() == 1; }));
    k.SetPellixBrdConnect();
    EXPECT_EQ(link.NextFromDriver(), kConnect);
}

// UdpServerInit from a callback is refused and changes nothing, also after
// the same callback has called UdpServerDeInit: the endpoint it would replace
// runs that very callback, which a later DeInit could not wait for.
TEST(EndOfLoop, InitFromACallbackIsRefused) {
    for (const bool deInitFirst : {false, true}) {
        SCOPED_TRACE(deInitFirst ? "after DeInit in the callback" : "on the running endpoint");
        struct State {
            CKorvat* k;
            std::uint16_t boardPort;
            bool deInitFirst;
            std::atomic<int> calls{0};
            int result = -1;
            KorvatLastError error{};
            std::atomic<bool> returned{false};
        } st;
        Link link;
        CKorvat& k = link.Driver();
        st.k = &k;
        st.boardPort = link.Board().Port();
        st.deInitFirst = deInitFirst;
        k.SetCallBackBrdGetDIData(
            [](void* user, unsigned short) {
                auto* s = static_cast<State*>(user);
                if (s->calls.fetch_add(1) != 0) return;
                if (s->deInitFirst) s->k->UdpServerDeInit();
                char ip[] = "127.0.0.1";
                s->result = s->k->UdpServerInit(0, s->boardPort, ip);
                s->error = s->k->GetUdpLastError();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                s->returned.store(true);
            },
            &st);
        const std::uint16_t port = link.DriverPort();
        link.Send(Reply(RPL_DI_DATA, 1));
        ASSERT_TRUE(WaitFor([&] { return st.calls.load() > 0; }));
        if (!deInitFirst) {
            // Still the same endpoint, still receiving and sending.
            ASSERT_TRUE(WaitFor([&] { return st.returned.load(); }));
            EXPECT_EQ(Impl::LocalPort(k), port);
            link.Send(Reply(RPL_DI_DATA, 2));
            EXPECT_TRUE(WaitFor([&] { return st.calls.load() == 2; }));
            k.SetPellixBrdConnect();
            EXPECT_EQ(link.NextFromDriver(), kConnect);
        }
        k.UdpServerDeInit();
        EXPECT_TRUE(st.returned.load()) << "DeInit returned while a callback was still running";
        EXPECT_EQ(st.result, 0);
        EXPECT_EQ(st.error.eKind, KorvatErrorKind::InCallback);
        EXPECT_STRNE(st.error.szReason, "");
        ExpectNothingOpen(k);
        EXPECT_TRUE(PortIsFree(port));
    }
}

// The application and a callback calling DeInit at about the same time.
TEST(EndOfLoop, DeInitRacingACallbackDeInit) {
    for (int round = 0; round < 20; ++round) {
        struct State {
            CKorvat* k;
            std::atomic<bool> entered{false};
        } st;
        Link link;
        CKorvat& k = link.Driver();
        st.k = &k;
        k.SetCallBackBrdGetDIData(
            [](void* user, unsigned short) {
                auto* s = static_cast<State*>(user);
                s->entered.store(true);
                s->k->UdpServerDeInit();
            },
            &st);
        link.Send(Reply(RPL_DI_DATA, 1));
        ASSERT_TRUE(WaitFor([&] { return st.entered.load(); }));
        k.UdpServerDeInit();
        EXPECT_TRUE(PortIsFree(link.DriverPort()));
    }
}

}  // namespace
