// A failed sockets start-up on Windows, injected through the socket layer:
// the message box goes through its sink (a real one would block the test).
#include <gtest/gtest.h>
#include <winsock2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/impl.h"
#include "module/host.h"
#include "protocol/socket.h"
#include "support/seams.h"

namespace {

using korvat::detail::Impl;

struct StartupFailure : ::testing::Test {
    std::vector<std::string> boxes;
    std::optional<korvat::test::StartupFails> fails;

    void SetUp() override {
        korvat::host::SetMessageBoxSink(
            [](void* user, const char* text) {
                static_cast<StartupFailure*>(user)->boxes.emplace_back(text);
            },
            this);
    }
    void TearDown() override {
        fails.reset();
        korvat::host::SetMessageBoxSink(nullptr, nullptr);
    }
};

TEST_F(StartupFailure, ShowsTheMessageAndInitFails) {
    fails.emplace(WSASYSNOTREADY);
    auto k = std::make_unique<CKorvat>();
    char ip[] = "127.0.0.1";
    EXPECT_EQ(k->UdpServerInit(0, 9, ip), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"Error at WSAStartup()\n"});
    EXPECT_EQ(k->m_nWsaResult, WSASYSNOTREADY);
    EXPECT_EQ(k->GetUdpLastError().nSysError, WSASYSNOTREADY);
    EXPECT_FALSE(Impl::HasEndpoint(*k));
    k->UdpServerDeInit();  // nothing to close

    // Once the library starts again, so does the endpoint, without a message.
    fails.reset();
    EXPECT_EQ(k->UdpServerInit(0, 9, ip), 1);
    EXPECT_EQ(k->m_nWsaResult, 0);
    EXPECT_EQ(boxes.size(), 1u);
    k->UdpServerDeInit();
}

}  // namespace
