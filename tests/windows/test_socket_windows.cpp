// Winsock behind the socket layer: the start-up record and its pairing with
// clean-up, the 3000-byte receive limit and the wake-up of a blocked receive.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "driver/impl.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "support/peer.h"

namespace {

using korvat::net::UdpSocket;
using korvat::test::Peer;

// Whether anything in the process still holds the sockets library.
bool LibraryHeld() {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // WSANOTINITIALISED is the one error that means nobody has started the library; a socket
    // refused for another reason still shows that it is held.
    if (s == INVALID_SOCKET) return ::WSAGetLastError() != WSANOTINITIALISED;
    ::closesocket(s);
    return true;
}

TEST(WinsockLifetime, InitStartsVersion22AndDeInitReleasesIt) {
    // Start-ups are counted for the whole process, so a hold left by something else would outlast
    // UdpServerDeInit and spoil the last check.
    ASSERT_FALSE(LibraryHeld());
    auto k = std::make_unique<CKorvat>();
    char ip[] = "127.0.0.1";
    ASSERT_EQ(k->UdpServerInit(0, 9, ip), 1);
    WSADATA record;
    // Copied out as bytes, which avoids reading the driver's member through a pointer of another
    // type.
    std::memcpy(&record, k->m_WsaData, sizeof record);
    EXPECT_EQ(k->m_nWsaResult, 0);
    EXPECT_EQ(record.wVersion, MAKEWORD(2, 2));
    EXPECT_TRUE(LibraryHeld());
    k->UdpServerDeInit();
    EXPECT_FALSE(LibraryHeld());
}

TEST(WinsockLifetime, SocketsWorkWithoutTheDriverAndReleaseOnClose) {
    ASSERT_FALSE(LibraryHeld());
    {
        // The inner scope destroys s before the last check; no explicit close is called, so the
        // destructor has to release the library.
        UdpSocket s;
        korvat::net::Failure f;
        ASSERT_TRUE(s.Open(0, 0, &f)) << f.what << " " << f.sysError;
        // Port 0 was asked for, so a nonzero one is the system's choice.
        EXPECT_NE(s.LocalPort(), 0);
    }
    EXPECT_FALSE(LibraryHeld());
}

class ReceiveLimit : public ::testing::Test {
  protected:
    // Binds to the loopback address on a port the system picks; SendAndReceive asks the socket for
    // that port each time.
    void SetUp() override {
        std::uint32_t loopback = 0;
        ASSERT_TRUE(korvat::net::ParseIpv4("127.0.0.1", &loopback));
        korvat::net::Failure f;
        ASSERT_TRUE(socket_.Open(0, 0, &f, loopback)) << f.what;
    }
    long SendAndReceive(std::size_t size) {
        peer_.SendTo(std::vector<std::uint8_t>(size, 0x5A), socket_.LocalPort());
        // Without this wait a datagram that never came would block the test in Receive; -100 makes
        // the size comparison fail instead.
        if (!socket_.WaitReadable(2000)) return -100;
        return socket_.Receive(buf_, sizeof buf_, &source_);
    }
    UdpSocket socket_;
    Peer peer_;
    std::uint8_t buf_[korvat::frame::kRcvBufSize];
    korvat::net::SockAddrV4 source_;
};

TEST_F(ReceiveLimit, ADatagramOver3000BytesIsAFailedReceive) {
    // 3000 bytes fill buf_ exactly. With one byte more Winsock fills the buffer, discards the rest
    // and reports an error, which has to come out as kFailed and not as a shortened datagram of
    // 3000.
    EXPECT_EQ(SendAndReceive(3000), 3000);
    // The source port is kept in network order, so the peer's port is converted before the
    // comparison.
    EXPECT_EQ(source_.port, korvat::net::HostToNet16(peer_.Port()));
    EXPECT_EQ(SendAndReceive(3001), UdpSocket::kFailed);
    EXPECT_EQ(SendAndReceive(12), 12);  // nothing of the long one is left behind
}

TEST_F(ReceiveLimit, WakeEndsABlockedReceiveForGood) {
    auto blocked = std::async(std::launch::async,
                              [this] { return socket_.Receive(buf_, sizeof buf_, &source_); });
    // A timeout here shows that Receive does not return by itself, so its later end can be put
    // down to Wake.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    socket_.Wake();
    if (blocked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The future of std::async waits for its thread when destroyed, so leaving with Receive
        // still blocked would hang the test. Any datagram releases it.
        peer_.SendTo(std::vector<std::uint8_t>(4, 0),
                     socket_.LocalPort());  // unblock it to fail cleanly
        FAIL() << "Wake left the receive blocked";
    }
    EXPECT_EQ(blocked.get(), UdpSocket::kClosed);
    // Even with a datagram waiting.
    peer_.SendTo(std::vector<std::uint8_t>(4, 0), socket_.LocalPort());
    // The woken state outranks waiting data, so traffic cannot keep a receive loop alive after
    // Wake.
    EXPECT_EQ(socket_.Receive(buf_, sizeof buf_, &source_), UdpSocket::kClosed);
}

// Through the driver: an over-long datagram from the board's own address,
// which would be a valid connect reply if cut to 3000 bytes, is not handled.
TEST(DriverReceiveLimit, OverlongDatagramIsDroppedWholeAndTheLoopGoesOn) {
    Peer board;
    Peer sameHost;  // also 127.0.0.1, another port: would become the destination
    auto k = std::make_unique<CKorvat>();
    std::atomic<int> connected{0};
    std::atomic<int> di{-1};
    k->SetCallBackBrdConnected(
        [](void* u, unsigned short) { ++*static_cast<std::atomic<int>*>(u); }, &connected);
    k->SetCallBackBrdGetDIData(
        [](void* u, unsigned short v) { static_cast<std::atomic<int>*>(u)->store(v); }, &di);
    // UdpServerInit takes a plain char pointer, so the address goes into a writable copy with its
    // own terminator.
    std::vector<char> ip(board.Ip().begin(), board.Ip().end());
    ip.push_back('\0');
    ASSERT_EQ(k->UdpServerInit(0, board.Port(), ip.data()), 1);
    const std::uint16_t port = korvat::detail::Impl::LocalPort(*k);

    // The reply sits at the front and zeros fill the rest. If it were handled, connected would go
    // up and the destination port would move to that of sameHost.
    std::vector<std::uint8_t> overlong(3001, 0);
    korvat::frame::BuildReply(overlong.data(), korvat::frame::RPL_BRD_CONNECTED, 1);
    sameHost.SendTo(overlong, port);
    std::vector<std::uint8_t> reply(korvat::frame::kReplyFrameSize);
    korvat::frame::BuildReply(reply.data(), korvat::frame::RPL_DI_DATA, 0x1234);
    // Sent after the over-long datagram, this reply marks the point where that one has been dealt
    // with. Once 0x1234 arrives, a connected count of 0 means dropped, not still on its way.
    board.SendTo(reply, port);

    EXPECT_TRUE(korvat::test::WaitFor([&] { return di.load() == 0x1234; }));
    EXPECT_EQ(connected.load(), 0);
    EXPECT_EQ(k->m_bBrdConnected.load(), 0);
    EXPECT_EQ(k->m_RemoteAddr.port, korvat::net::HostToNet16(board.Port()));
    k->UdpServerDeInit();
}

}  // namespace
