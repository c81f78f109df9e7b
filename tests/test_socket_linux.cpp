// Descriptors of the Linux socket layer: a socket holds its own and its wake
// pipe's, and gives them all back.
#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/socket.h"

namespace {

namespace net = korvat::net;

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
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Open(0, 0, &f));
        EXPECT_EQ(OpenDescriptors(), open);
        s.Wake();
        ASSERT_TRUE(s.Open(0, 0, &f));
        EXPECT_EQ(OpenDescriptors(), open);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
