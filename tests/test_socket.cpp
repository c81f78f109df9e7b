// The socket layer on its own: what a failed open reports, a second Open of
// one socket, and datagrams handed out from a receive batch.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/socket.h"

namespace {

namespace net = korvat::net;

bool PortIsFree(std::uint16_t port) {
    net::UdpSocket s;
    net::Failure f;
    return s.Open(port, 0, &f);
}

TEST(Socket, TakenPortIsReportedByKind) {
    net::UdpSocket first;
    net::Failure f;
    ASSERT_TRUE(first.Open(0, 0, &f));
    net::UdpSocket second;
    EXPECT_FALSE(second.Open(first.LocalPort(), 0, &f));
    EXPECT_EQ(f.kind, net::FailureKind::kPortInUse);
    EXPECT_NE(f.sysError, 0);
    EXPECT_EQ(second.Handle(), net::kInvalidSocket);
}

// A second Open replaces the first socket: its port is free again and a
// failed second Open leaves nothing open either.
TEST(Socket, SecondOpenClosesTheFirst) {
    net::UdpSocket s;
    net::Failure f;
    ASSERT_TRUE(s.Open(0, 0, &f));
    const std::uint16_t first = s.LocalPort();
    ASSERT_TRUE(s.Open(0, 0, &f));
    EXPECT_NE(s.LocalPort(), first);
    EXPECT_TRUE(PortIsFree(first));

    net::UdpSocket holder;
    ASSERT_TRUE(holder.Open(0, 0, &f));
    const std::uint16_t second = s.LocalPort();
    EXPECT_FALSE(s.Open(holder.LocalPort(), 0, &f));
    EXPECT_EQ(s.Handle(), net::kInvalidSocket);
    EXPECT_TRUE(PortIsFree(second));
}

std::uint32_t Loopback() {
    std::uint32_t a = 0;
    net::ParseIpv4("127.0.0.1", &a);
    return a;
}

// Every datagram of the batch in arrival order with its own source, the
// over-long one a failed receive, and nothing after a Wake.
TEST(Socket, BatchHandsOutInArrivalOrder) {
    net::Failure f;
    net::UdpSocket rx, a, b;
    ASSERT_TRUE(rx.Open(0, 1 << 20, &f));
    ASSERT_TRUE(a.Open(0, 0, &f, Loopback()));
    ASSERT_TRUE(b.Open(0, 0, &f, Loopback()));
    const net::SockAddrV4 to = net::MakeAddr(Loopback(), rx.LocalPort());
    struct Sent {
        net::UdpSocket* from;
        std::size_t size;
        long expect;
    };
    const Sent sent[] = {{&a, 10, 10},
                         {&b, 3001, net::UdpSocket::kFailed},
                         {&a, 3000, 3000},
                         {&b, 0, 0},
                         {&a, 5, 5}};
    std::vector<std::uint8_t> bytes(3001);
    for (std::size_t i = 0; i < std::size(sent); ++i) {
        std::memset(bytes.data(), static_cast<int>(i + 1), bytes.size());
        sent[i].from->SendTo(bytes.data(), sent[i].size, to);
    }
    auto batch = std::make_unique<net::ReceiveBatch>();
    for (std::size_t i = 0; i + 1 < std::size(sent); ++i) {
        SCOPED_TRACE(i);
        const std::uint8_t* data = nullptr;
        net::SockAddrV4 source;
        const long n = rx.ReceiveNext(*batch, &data, &source);
        ASSERT_EQ(n, sent[i].expect);
        if (n < 0) continue;
        EXPECT_EQ(net::NetToHost16(source.port), sent[i].from->LocalPort());
        EXPECT_EQ(source.addr, Loopback());
        for (long j = 0; j < n; ++j) ASSERT_EQ(data[j], i + 1);
    }
    rx.Wake();
    const std::uint8_t* data = nullptr;
    net::SockAddrV4 source;
    EXPECT_EQ(rx.ReceiveNext(*batch, &data, &source), net::UdpSocket::kClosed);
}

}  // namespace
