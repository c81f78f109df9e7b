// The Linux socket layer: a socket holds its own descriptors and its wake
// pipe's, and gives them all back; one fill takes every datagram waiting,
// each with the time the system took it in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "protocol/socket.h"

namespace {

namespace net = korvat::net;

// Counts the process's descriptors through /proc/self/fd to check what UdpSocket holds across
// Open, Wake and destruction, then checks how ReceiveNext fills a batch. The directory walk's own
// descriptor is in every count, so only differences between counts mean anything.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(SocketDescriptors, ReopenAndCloseLeakNone) {
    const std::size_t before = OpenDescriptors();
    {
        net::UdpSocket s;
        net::Failure f;
        ASSERT_TRUE(s.Open(0, 0, &f));
        const std::size_t open = OpenDescriptors();
        EXPECT_GT(open, before);
        // A reopen that kept its old descriptors would raise the count on each pass.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Open(0, 0, &f));
        EXPECT_EQ(OpenDescriptors(), open);
        // Reopening must also work, and leak nothing, after a wake has been signalled.
        s.Wake();
        ASSERT_TRUE(s.Open(0, 0, &f));
        EXPECT_EQ(OpenDescriptors(), open);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SocketBatch, OneFillTakesWhatIsWaitingUpToABatch) {
    std::uint32_t loopback = 0;
    ASSERT_TRUE(net::ParseIpv4("127.0.0.1", &loopback));
    net::Failure f;
    net::UdpSocket rx, tx;
    ASSERT_TRUE(rx.Open(0, 1 << 20, &f));
    ASSERT_TRUE(tx.Open(0, 0, &f, loopback));
    const net::SockAddrV4 to = net::MakeAddr(loopback, rx.LocalPort());
    auto batch = std::make_unique<net::ReceiveBatch>();
    const std::uint8_t byte = 7;
    // With kSlots + 3 waiting, the first fill takes kSlots and the rest need another.
    for (const std::size_t waiting :
         {std::size_t{1}, std::size_t{5}, net::ReceiveBatch::kSlots + 3}) {
        SCOPED_TRACE(waiting);
        for (std::size_t i = 0; i < waiting; ++i) tx.SendTo(&byte, 1, to);
        const std::uint8_t* data = nullptr;
        net::SockAddrV4 source;
        std::size_t got = 0;
        while (got < waiting) {
            ASSERT_EQ(rx.ReceiveNext(*batch, &data, &source), 1);
            // Only the first call is sure to start a fill; later ones may hand out datagrams
            // already in the batch.
            if (got++ == 0) {
                EXPECT_EQ(batch->count, std::min(waiting, net::ReceiveBatch::kSlots));
            }
        }
        EXPECT_EQ(batch->next, batch->count);
    }
}

}  // namespace

// Datagrams read in one batch keep the times they came in, not the time of
// the read.
TEST(SocketBatch, EachDatagramKeepsTheSystemsReceiveStamp) {
    std::uint32_t loopback = 0;
    ASSERT_TRUE(net::ParseIpv4("127.0.0.1", &loopback));
    net::Failure f;
    net::UdpSocket rx, tx;
    ASSERT_TRUE(rx.Open(0, 1 << 20, &f));
    ASSERT_TRUE(tx.Open(0, 0, &f, loopback));
    const net::SockAddrV4 to = net::MakeAddr(loopback, rx.LocalPort());
    auto batch = std::make_unique<net::ReceiveBatch>();
    const auto steadyNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const std::uint8_t byte = 7;
    const std::int64_t before = steadyNs();
    tx.SendTo(&byte, 1, to);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::int64_t between = steadyNs();
    tx.SendTo(&byte, 1, to);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(rx.WaitReadable(5000));
    const std::uint8_t* data = nullptr;
    net::SockAddrV4 source;
    std::int64_t first = 0, second = 0;
    ASSERT_EQ(rx.ReceiveNext(*batch, &data, &source, &first), 1);
    ASSERT_EQ(rx.ReceiveNext(*batch, &data, &source, &second), 1);
    const std::int64_t after = steadyNs();
    ASSERT_EQ(batch->count, 2u);
    EXPECT_GE(first, before);
    EXPECT_LT(first, between);
    EXPECT_GE(second, between);
    EXPECT_LT(second, after - 25'000'000);  // not the time of the read
}
