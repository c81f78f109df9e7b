// Start-up failure, trace and message box on Windows, through the host
// layer's sinks (a real message box would block the test).
#include <gtest/gtest.h>
#include <winsock2.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/impl.h"
#include "module/entry.h"
#include "module/host.h"
#include "protocol/socket.h"

namespace {

using korvat::detail::Impl;

struct Sinks : ::testing::Test {
    std::vector<std::string> boxes;
    std::vector<std::wstring> traces;

    void SetUp() override {
        korvat::host::SetMessageBoxSink(
            [](void* user, const char* text) {
                static_cast<Sinks*>(user)->boxes.emplace_back(text);
            },
            this);
        korvat::host::SetTraceSink(
            [](void* user, const wchar_t* text) {
                static_cast<Sinks*>(user)->traces.emplace_back(text);
            },
            this);
    }
    void TearDown() override {
        korvat::net::InjectStartupFailure(0);
        korvat::host::SetMessageBoxSink(nullptr, nullptr);
        korvat::host::SetTraceSink(nullptr, nullptr);
    }
};

TEST_F(Sinks, FailedStartupShowsTheMessageAndInitFails) {
    korvat::net::InjectStartupFailure(WSASYSNOTREADY);
    auto k = std::make_unique<CKorvat>();
    char ip[] = "127.0.0.1";
    EXPECT_EQ(k->UdpServerInit(0, 9, ip), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"Error at WSAStartup()\n"});
    EXPECT_EQ(k->m_nWsaResult, WSASYSNOTREADY);
    EXPECT_EQ(k->GetUdpLastError().nSysError, WSASYSNOTREADY);
    EXPECT_FALSE(Impl::HasEndpoint(*k));
    k->UdpServerDeInit();  // nothing to close

    // Once the library starts again, so does the endpoint, without a message.
    korvat::net::InjectStartupFailure(0);
    EXPECT_EQ(k->UdpServerInit(0, 9, ip), 1);
    EXPECT_EQ(k->m_nWsaResult, 0);
    EXPECT_EQ(boxes.size(), 1u);
    k->UdpServerDeInit();
}

TEST_F(Sinks, EntryTracesLoadAndUnloadOnly) {
    using namespace korvat::module;
    EXPECT_EQ(ModuleEntry(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_EQ(ModuleEntry(nullptr, kThreadAttach, nullptr), 1);
    EXPECT_EQ(ModuleEntry(nullptr, kThreadDetach, nullptr), 1);
    EXPECT_EQ(ModuleEntry(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_EQ(traces, (std::vector<std::wstring>{L"Korvat.DLL Initializing!\n",
                                                 L"Korvat.DLL Terminating!\n"}));
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
