// The driver object without an endpoint: what a fresh object does, what a
// copy carries on with, the send step's bound, and closing without opening.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "driver/impl.h"
#include "protocol/board.h"
#include "protocol/frame.h"
#include "support/capture.h"

namespace {

using korvat::detail::Impl;
using korvat::test::SendCapture;
namespace frame = korvat::frame;
namespace board = korvat::board;

const auto kBoard = korvat::net::MakeAddr(0, 9);  // the board of an object never opened

// A data frame whose codes run from first on.
std::vector<std::uint8_t> DataFrame(unsigned channel, std::uint32_t pkg, std::uint32_t mark,
                                    std::int16_t first) {
    std::int16_t codes[frame::kSamplesPerFrame];
    for (std::size_t s = 0; s < frame::kSamplesPerFrame; ++s)
        codes[s] = static_cast<std::int16_t>(first + static_cast<int>(s));
    std::vector<std::uint8_t> f(frame::kDataFrameSize);
    f.resize(
        frame::BuildDataFrame(f.data(), static_cast<std::uint16_t>(channel), pkg, mark, codes));
    return f;
}

void Receive(CKorvat& k, const std::vector<std::uint8_t>& bytes) {
    Impl::Receive(k, bytes.data(), bytes.size(), kBoard);
}

const short* CodeRow(const CKorvat& k, unsigned channel) {
    const unsigned g = (channel - 1) / 8, r = (channel - 1) % 8;
    return (g == 0 ? k.m_AICode1 : g == 1 ? k.m_AICode2 : g == 2 ? k.m_AICode3 : k.m_AICode4)[r];
}

bool RowIsZero(const CKorvat& k, unsigned channel) {
    const short* codes = CodeRow(k, channel);
    const float* volts = k.m_fAIVolt[channel - 1];
    for (std::size_t s = 0; s < frame::kSamplesPerFrame; ++s)
        if (codes[s] != 0 || volts[s] != 0.0f) return false;
    return true;
}

// Each registered pair is raised by its own event with its own user value;
// registering again replaces only that pair, and a null function raises
// nothing while the state still changes.
struct Calls {
    std::vector<std::string> log;
    static Calls* Of(void* user) { return static_cast<Calls*>(user); }
    static void Connected(void* u, unsigned short v) {
        Of(u)->log.push_back("connected " + std::to_string(v));
    }
    static void DIData(void* u, unsigned short v) {
        Of(u)->log.push_back("di " + std::to_string(v));
    }
    static void IPSetted(void* u) { Of(u)->log.push_back("ip"); }
    static void AIData(void* u, unsigned short channel, float* volts, unsigned short count) {
        Of(u)->log.push_back("ai " + std::to_string(channel) + " " + std::to_string(count) + " " +
                             std::to_string(volts[0]));
    }
};

// Nothing is sent, delivered or counted before a start; then every group's
// rows, untouched until their frame comes, convert at the default range 1,
// code format 0 and divisor 1, and only channel 1 moves the getters.
TEST(Object, AFreshObjectIsIdleAndConvertsAtTheDefaults) {
    CKorvat k;
    SendCapture cap(k);
    Calls calls;
    k.SetCallBackBrdAIGetData(&Calls::AIData, &calls);
    EXPECT_STREQ(k.GetUdpLastError().szReason, "");
    EXPECT_EQ(k.GetUdpLastError().eKind, KorvatErrorKind::None);
    EXPECT_FALSE(Impl::HasEndpoint(k));
    // No callback registered for it: the reply changes the state, nothing more.
    Receive(k, korvat::test::Hex("AB A5 00 00 04 00 CC AA 01 00 DF 53"));
    EXPECT_EQ(k.m_bBrdConnected, 1);

    Receive(k, DataFrame(1, 7, 8, 100));
    EXPECT_EQ(cap.Count(), 0u) << "acknowledged while not sampling";
    EXPECT_TRUE(calls.log.empty());
    EXPECT_EQ(k.GetUdpPkgCnt(), 0u);
    EXPECT_EQ(k.GetUdpPkgTimerMark(), 0u);

    k.StartSample();
    cap.Clear();
    const board::Range range = board::RangeOf(1);
    const struct {
        unsigned channel;
        std::int16_t first;
        std::uint32_t pkgAfter;
    } frames[] = {{5, -250, 0},       {1, 1000, 65538}, {9, -32768, 65538},
                  {17, 32267, 65538}, {32, 0, 65538},   {25, -7, 65538}};
    for (const auto& f : frames) {
        SCOPED_TRACE(f.channel);
        EXPECT_TRUE(RowIsZero(k, f.channel));
        Receive(k, DataFrame(f.channel, 65538, 100, f.first));
        EXPECT_EQ(k.m_nChPkgCnt[f.channel - 1], 1u);
        EXPECT_EQ(k.GetUdpPkgCnt(), f.pkgAfter);
        for (std::size_t s : {std::size_t{0}, std::size_t{250}, std::size_t{499}}) {
            const auto code = static_cast<std::int16_t>(f.first + static_cast<int>(s));
            EXPECT_EQ(CodeRow(k, f.channel)[s], code);
            EXPECT_FLOAT_EQ(
                k.m_fAIVolt[f.channel - 1][s],
                static_cast<float>(code / board::kFormat0FullScale * range.scale + range.offset));
        }
    }
    EXPECT_EQ(cap.Count(), std::size(frames)) << "one acknowledgement per frame";
    EXPECT_EQ(calls.log.size(), std::size(frames));
    EXPECT_TRUE(RowIsZero(k, 2));
}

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

// A copy reports what the original has seen and goes on as it would: the
// same callbacks with the same user values, the application's code format
// and divisors, the same destination.
TEST(Object, ACopyCarriesOnAsTheOriginal) {
    CKorvat a;
    SendCapture cap(a);
    Calls calls;
    a.SetCallBackBrdConnected(&Calls::Connected, &calls);
    a.SetCallBackBrdGetDIData(&Calls::DIData, &calls);
    a.SetCallBackBrdIPSetted(&Calls::IPSetted, &calls);
    a.SetCallBackBrdAIGetData(&Calls::AIData, &calls);
    // What an application sets directly, and the record LoadIPDataFile fills.
    a.m_nCodeFormat = 1;
    a.m_AIGain2[3] = 40;  // channel 12
    std::iota(std::begin(a.m_IPData), std::end(a.m_IPData), 1);
    a.SetAnalogInputRange(2);
    a.StartSample();
    Receive(a, korvat::test::Hex("AB A5 00 00 04 00 CC AA 01 00 DF 53"));  // connect 1
    Receive(a, korvat::test::Hex("AB A5 00 00 04 00 A5 00 01 00 E2 EF"));  // address set
    Receive(a, korvat::test::Hex("AB A5 00 00 04 00 DD AA 34 12 4D 32"));  // DI 0x1234
    Receive(a, DataFrame(1, 65538, 100, 5));
    Receive(a, DataFrame(12, 3, 4, -90));
    Receive(a, DataFrame(20, 3, 4, 700));
    Receive(a, DataFrame(32, 3, 4, 32000));

    CKorvat b;
    b = a;
    SendCapture copyCap(b);
    auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    EXPECT_EQ(b.GetUdpPkgCnt(), 65538u);
    EXPECT_EQ(b.GetUdpPkgTimerMark(), 100u);
    EXPECT_EQ(b.m_bBrdConnected, 1);
    EXPECT_EQ(b.m_bBrdIPSetted, 1);
    EXPECT_EQ(b.m_wBrdDIData, 0x1234);
    EXPECT_EQ(b.m_bSampling, 1);
    EXPECT_EQ(b.m_AIRange, 2);
    EXPECT_TRUE(same(b.m_IPData, a.m_IPData));
    EXPECT_TRUE(same(b.m_RcvBuf, a.m_RcvBuf));
    EXPECT_TRUE(same(b.m_SendBuf, a.m_SendBuf));
    EXPECT_TRUE(same(b.m_RemoteAddr, a.m_RemoteAddr));
    EXPECT_TRUE(same(b.m_LocalAddr, a.m_LocalAddr));
    EXPECT_EQ(b.m_nAddrLen, a.m_nAddrLen);
    EXPECT_EQ(b.m_nWsaResult, a.m_nWsaResult);
    EXPECT_TRUE(same(b.m_fAIVolt, a.m_fAIVolt));
    EXPECT_TRUE(same(b.m_AICode1, a.m_AICode1));
    EXPECT_TRUE(same(b.m_AICode2, a.m_AICode2));
    EXPECT_TRUE(same(b.m_AICode3, a.m_AICode3));
    EXPECT_TRUE(same(b.m_AICode4, a.m_AICode4));
    for (unsigned c : {1u, 12u, 20u, 32u}) EXPECT_EQ(b.m_nChPkgCnt[c - 1], 1u) << c;

    // The next frame and reply, into both: the same conversion and callbacks.
    calls.log.clear();
    cap.Clear();
    for (CKorvat* k : {&a, &b}) {
        Receive(*k, DataFrame(12, 5, 6, 1234));
        Receive(*k, korvat::test::Hex("AB A5 00 00 04 00 CC AA 00 00 DE C3"));  // connect 0
    }
    EXPECT_TRUE(same(b.m_fAIVolt[11], a.m_fAIVolt[11]));
    EXPECT_NEAR(b.m_fAIVolt[11][0], 1234 / board::kFormat1FullScale * board::kFormat1Scale / 40,
                1e-6);
    ASSERT_EQ(calls.log.size(), 4u);
    EXPECT_EQ(calls.log[2], calls.log[0]);
    EXPECT_EQ(calls.log[3], "connected 0");
    const auto sent = cap.Frames();
    const auto copySent = copyCap.Frames();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(copySent.size(), 1u);
    EXPECT_EQ(copySent[0].bytes, sent[0].bytes);
    EXPECT_TRUE(same(copySent[0].dest, sent[0].dest));

    // Assigned to itself, the copy stays as it was.
    std::vector<unsigned char> volts(sizeof b.m_fAIVolt);
    std::memcpy(volts.data(), b.m_fAIVolt, volts.size());
    const CKorvat& itself = b;  // through a reference: the compiler flags a plain b = b
    b = itself;
    EXPECT_EQ(std::memcmp(volts.data(), b.m_fAIVolt, sizeof b.m_fAIVolt), 0);
    EXPECT_EQ(b.m_AIGain2[3], 40);
    EXPECT_EQ(b.GetUdpPkgCnt(), 65538u);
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

// Closed without having been opened, the object still works without a
// socket: commands make their state changes and their frames reach nobody.
TEST(Object, ClosingWithoutOpeningIsHarmless) {
    CKorvat k;
    k.UdpServerDeInit();
    k.UdpServerDeInit();
    EXPECT_EQ(k.m_Socket, korvat::net::kInvalidSocket);
    EXPECT_EQ(k.m_hRcvThread, nullptr);
    EXPECT_FALSE(Impl::HasEndpoint(k));
    k.SetPellixBrdConnect();
    std::uint8_t connect[frame::kSendBufSize];
    const std::size_t n =
        frame::BuildCommand(connect, frame::ADDR_BOARD, frame::CMD_BRD_CONNECT, nullptr, 0);
    EXPECT_EQ(std::memcmp(k.m_SendBuf, connect, n), 0) << "the frame is built all the same";
    k.StartSample();
    EXPECT_EQ(k.m_bSampling, 1);
    EXPECT_FALSE(Impl::HasEndpoint(k));
}

}  // namespace
