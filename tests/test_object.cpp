// The driver object without an endpoint: defaults, copies, the send step.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "driver/impl.h"
#include "support/capture.h"

namespace {

using korvat::detail::Impl;
using korvat::test::SendCapture;

// Drives a CKorvat with no socket open: reply bytes go straight into Impl::Receive, and outgoing
// frames are picked up by a SendCapture. The tests cover the state of a new object, which callback
// and user pointer a reply reaches, assignment, the send limit, and shutdown with nothing running.
// No receive thread is involved, so each effect is checked right after the call that causes it.
// These four empty functions are never called; the assignment test only compares their addresses.
void Connected(void*, unsigned short) {}
void DIData(void*, unsigned short) {}
void IPSetted(void*) {}
void AIData(void*, unsigned short, float*, unsigned short) {}

TEST(Object, FreshDefaults) {
    auto k = std::make_unique<CKorvat>();
    EXPECT_EQ(k->GetUdpPkgCnt(), 0u);
    EXPECT_EQ(k->GetUdpPkgTimerMark(), 0u);
    EXPECT_EQ(k->m_AIRange, 1);
    EXPECT_EQ(k->m_nCodeFormat, 0);
    EXPECT_EQ(k->m_bSampling, 0);
    EXPECT_EQ(k->m_bBrdConnected, 0);
    EXPECT_EQ(k->m_bBrdIPSetted, 0);
    EXPECT_EQ(k->m_wBrdDIData, 0);
    EXPECT_EQ(k->m_nAddrLen, 0);
    EXPECT_EQ(k->m_nWsaResult, 0);
    EXPECT_EQ(k->m_Socket, korvat::net::kInvalidSocket);
    EXPECT_EQ(k->m_hRcvThread, nullptr);
    for (const auto& c : k->m_nChPkgCnt) EXPECT_EQ(c, 0u);
    for (const auto* gains : {k->m_AIGain1, k->m_AIGain2, k->m_AIGain3, k->m_AIGain4})
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(gains[i], 1);
    // ASSERT ends the test at the first wrong sample; EXPECT would print a failure for each of
    // thousands of elements.
    for (const auto& row : k->m_fAIVolt)
        for (std::size_t s = 0; s < 500; ++s) ASSERT_EQ(row[s], 0.0f);
    for (const auto* codes : {k->m_AICode1, k->m_AICode2, k->m_AICode3, k->m_AICode4})
        for (std::size_t r = 0; r < 8; ++r)
            for (std::size_t s = 0; s < 500; ++s) ASSERT_EQ(codes[r][s], 0);
    EXPECT_EQ(k->m_pfnBrdConnected, nullptr);
    EXPECT_EQ(k->m_pfnBrdGetDIData, nullptr);
    EXPECT_EQ(k->m_pfnBrdIPSetted, nullptr);
    EXPECT_EQ(k->m_pfnBrdAIGetData, nullptr);
    EXPECT_STREQ(k->GetUdpLastError().szReason, "");
    EXPECT_FALSE(Impl::HasEndpoint(*k));
}

// Each registered pair is raised by its own event with its own user value;
// registering again replaces only that pair, and a null function raises
// nothing while the state still changes.
struct Calls {
    // Entries stay in call order. Each Calls object has its own log, so the log an entry lands in
    // shows which user pointer the driver passed.
    std::vector<std::string> log;
    static Calls* Of(void* user) { return static_cast<Calls*>(user); }
    static void Connected(void* u, unsigned short v) {
        Of(u)->log.push_back("connected " + std::to_string(v));
    }
    static void DIData(void* u, unsigned short v) {
        Of(u)->log.push_back("di " + std::to_string(v));
    }
    static void IPSetted(void* u) { Of(u)->log.push_back("ip"); }
};

TEST(Object, EventsRaiseTheirRegisteredPairs) {
    CKorvat k;
    Calls a;
    Calls b;
    // Replies as the board sends them (connect 1, connect 0, address set, DI 0x1234).
    const auto connect1 = korvat::test::Hex("AB A5 00 00 04 00 CC AA 01 00 DF 53");
    const auto connect0 = korvat::test::Hex("AB A5 00 00 04 00 CC AA 00 00 DE C3");
    const auto ipSet = korvat::test::Hex("AB A5 00 00 04 00 A5 00 01 00 E2 EF");
    // Words are sent low byte first, so 34 12 is 0x1234, logged in decimal as "di 4660". The last
    // two bytes are the CRC over the rest; a changed value needs a new one, or the frame is
    // dropped.
    const auto di = korvat::test::Hex("AB A5 00 00 04 00 DD AA 34 12 4D 32");
    // No board address has been set on this object, and a sender address of 0 is accepted in that
    // state.
    const auto board = korvat::net::MakeAddr(0, 9);
    auto receive = [&](const std::vector<std::uint8_t>& bytes) {
        Impl::Receive(k, bytes.data(), bytes.size(), board);
    };

    // Connect and DI go to a, address set goes to b, so a mixed-up user pointer would put an entry
    // in the wrong log.
    k.SetCallBackBrdConnected(&Calls::Connected, &a);
    k.SetCallBackBrdGetDIData(&Calls::DIData, &a);
    k.SetCallBackBrdIPSetted(&Calls::IPSetted, &b);
    receive(connect1);
    receive(di);
    receive(ipSet);
    EXPECT_EQ(a.log, (std::vector<std::string>{"connected 1", "di 4660"}));
    EXPECT_EQ(b.log, (std::vector<std::string>{"ip"}));

    a.log.clear();
    b.log.clear();
    k.SetCallBackBrdConnected(&Calls::Connected, &b);  // the same function, another user
    // The user pointer is valid here on purpose: the null function alone must keep the event
    // silent.
    k.SetCallBackBrdGetDIData(nullptr, &b);
    receive(connect0);
    receive(di);
    // An empty log for a shows that neither of its two earlier registrations is still in use.
    EXPECT_EQ(a.log, std::vector<std::string>{});
    EXPECT_EQ(b.log, (std::vector<std::string>{"connected 0"}));
    EXPECT_EQ(k.m_bBrdConnected.load(), 0);
    EXPECT_EQ(k.m_wBrdDIData.load(), 0x1234) << "a null function still updates the state";
}

// Members get values unlike those of a new object, so one left out of the assignment shows up in
// b. Add a line to both halves when CKorvat gains a member.
TEST(Object, CopyAssignmentCopiesEveryMember) {
    auto a = std::make_unique<CKorvat>();
    auto b = std::make_unique<CKorvat>();
    int user = 0;
    a->SetCallBackBrdConnected(&Connected, &user);
    a->SetCallBackBrdGetDIData(&DIData, &user);
    a->SetCallBackBrdIPSetted(&IPSetted, &user);
    a->SetCallBackBrdAIGetData(&AIData, &user);
    a->m_LocalAddr.port = 0x1234;
    a->m_RemoteAddr.addr = 0x0100007F;
    a->m_nWsaResult = 5;
    a->m_nAddrLen = 16;
    // The bytes count up from 0, so a shifted or partial copy fails the memcmp below.
    std::iota(std::begin(a->m_SendBuf), std::end(a->m_SendBuf), 0);
    a->m_bBrdConnected = 1;
    a->m_bBrdIPSetted = 1;
    a->m_wBrdDIData = 0xBEEF;
    a->m_RcvBuf[2999] = 9;
    a->m_bSampling = 1;
    a->m_IPData[11] = 7;
    // Setting the last element of an array catches a copy that stops early.
    a->m_fAIVolt[31][499] = 2.5f;
    a->m_nCodeFormat = 1;
    a->m_nUdpPkgTimerMark = 100;
    // 65538 is 65536 + 2, so a copy through 16 bits would come back as 2.
    a->m_nUdpPkgCnt = 65538;
    a->m_nChPkgCnt[31] = 3;
    a->m_AIRange = 2;
    a->m_AICode1[0][0] = -1;
    a->m_AICode4[7][499] = 32767;
    a->m_AIGain2[3] = 40;
    a->m_AIGain4[7] = 65535;

    *b = *a;
    EXPECT_EQ(b->m_pfnBrdConnected, &Connected);
    EXPECT_EQ(b->m_pBrdConnectedUser, &user);
    EXPECT_EQ(b->m_pfnBrdGetDIData, &DIData);
    EXPECT_EQ(b->m_pfnBrdIPSetted, &IPSetted);
    EXPECT_EQ(b->m_pfnBrdAIGetData, &AIData);
    EXPECT_EQ(b->m_pBrdAIGetDataUser, &user);
    EXPECT_EQ(b->m_LocalAddr.port, 0x1234);
    EXPECT_EQ(b->m_RemoteAddr.addr, 0x0100007Fu);
    EXPECT_EQ(b->m_nWsaResult, 5);
    EXPECT_EQ(b->m_nAddrLen, 16);
    EXPECT_EQ(std::memcmp(b->m_SendBuf, a->m_SendBuf, sizeof a->m_SendBuf), 0);
    EXPECT_EQ(b->m_bBrdConnected, 1);
    EXPECT_EQ(b->m_bBrdIPSetted, 1);
    EXPECT_EQ(b->m_wBrdDIData, 0xBEEF);
    EXPECT_EQ(b->m_RcvBuf[2999], 9);
    EXPECT_EQ(b->m_bSampling, 1);
    EXPECT_EQ(b->m_IPData[11], 7);
    EXPECT_EQ(b->m_fAIVolt[31][499], 2.5f);
    EXPECT_EQ(b->m_nCodeFormat, 1);
    EXPECT_EQ(b->GetUdpPkgTimerMark(), 100u);
    EXPECT_EQ(b->GetUdpPkgCnt(), 65538u);
    EXPECT_EQ(b->m_nChPkgCnt[31], 3u);
    EXPECT_EQ(b->m_AIRange, 2);
    EXPECT_EQ(b->m_AICode1[0][0], -1);
    EXPECT_EQ(b->m_AICode4[7][499], 32767);
    EXPECT_EQ(b->m_AIGain2[3], 40);
    EXPECT_EQ(b->m_AIGain4[7], 65535);

    *b = *b;  // self-assignment leaves everything as it was
    EXPECT_EQ(b->m_AIGain4[7], 65535);
}

// The send step refuses frames longer than the send buffer.
TEST(Object, SendStepLimit) {
    CKorvat k;
    SendCapture cap(k);
    // Longer than both sends below, so even the 257-byte one stays inside the array.
    unsigned char frame[300];
    std::iota(std::begin(frame), std::end(frame), 0);
    // 256 bytes is the longest frame accepted. The 257-byte one is dropped whole, not cut to 256,
    // which is why exactly one frame is captured.
    Impl::SendTo(k, frame, 256);
    Impl::SendTo(k, frame, 257);
    const auto sent = cap.Frames();
    // Must be an ASSERT, because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, std::vector<unsigned char>(frame, frame + 256));
}

TEST(Object, DeInitWithoutInitIsHarmless) {
    CKorvat k;
    k.UdpServerDeInit();
    // The repeat checks that the first call left the object in a state that can be shut down
    // again.
    k.UdpServerDeInit();
    EXPECT_EQ(k.m_Socket, korvat::net::kInvalidSocket);
    EXPECT_EQ(k.m_hRcvThread, nullptr);
    k.SetPellixBrdConnect();  // no socket: the frame reaches nobody
}

}  // namespace
