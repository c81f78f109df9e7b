// The socket layer on its own: what a failed open reports, and a second Open
// of one socket.
#include <gtest/gtest.h>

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

}  // namespace
