// Commands as built frames, through the send hook: no socket, so frames may
// carry any address. What each command changes, and when.
#include <gtest/gtest.h>

#include <memory>

#include "driver/impl.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "support/capture.h"

namespace {

using korvat::detail::Impl;
using korvat::test::Hex;
using korvat::test::SendCapture;
namespace net = korvat::net;

KorvatSockAddr Dest(const char* ip, std::uint16_t port) {
    std::uint32_t a = 0;
    EXPECT_TRUE(net::ParseIpv4(ip, &a)) << ip;
    return korvat::detail::ToPublic(net::MakeAddr(a, port));
}

// Compares field by field, so a failure shows which part of the address differs.
void ExpectDest(const KorvatSockAddr& got, const KorvatSockAddr& want) {
    EXPECT_EQ(got.family, want.family);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.addr, want.addr);
}

// Gives each test an object that has a destination but has not been through UdpServerInit; cap
// collects the frames its commands build.
class Commands : public ::testing::Test {
  protected:
    Commands() {
        // Where an initialised object would send: the board at 127.0.0.1:9000.
        k.m_RemoteAddr = Dest("127.0.0.1", 9000);
        k.m_nAddrLen = 16;
    }
    // Members are initialised in this order: k refers to the object owner holds, and cap attaches
    // to k. Destruction runs backwards, so cap goes while the object still exists.
    std::unique_ptr<CKorvat> owner = std::make_unique<CKorvat>();
    CKorvat& k = *owner;
    SendCapture cap{k};
};

// The connect command serves as a probe here: its frame shows which destination is in force after
// the address command.
TEST_F(Commands, SetLocalAddressSendsThenMovesTheDestination) {
    char ip[] = "192.168.0.10";
    k.SetPellixBrdLocalIPAddress(ip, 8000);
    k.SetPellixBrdConnect();
    const auto sent = cap.Frames();
    ASSERT_EQ(sent.size(), 2u);
    // The port 8000 is 0x1F40, sent as 40 1F. The twelve characters of the address follow, filled
    // with zeros to 16 bytes, and the CRC takes the last two of the 28 bytes.
    EXPECT_EQ(sent[0].bytes, Hex("5A A5 00 00 08 00 F4 00 40 1F 31 39 32 2E 31 36 38 2E 30 2E 31 "
                                 "30 00 00 00 00 69 98"));
    ExpectDest(sent[0].dest, Dest("127.0.0.1", 9000));  // the old destination
    ExpectDest(sent[1].dest, Dest("192.168.0.10", 8000));
    EXPECT_EQ(k.m_nAddrLen, 16);
    // The board now answers from its new address only.
    EXPECT_EQ(Impl::BoardAddr(k), Dest("192.168.0.10", 0).addr);
}

TEST_F(Commands, SetServerAddressLeavesTheDestination) {
    char ip[] = "192.168.0.10";
    const std::uint32_t board = Impl::BoardAddr(k);
    k.SetPellixBrdServerIPAddress(ip, 8000);
    k.SetPellixBrdConnect();
    const auto sent = cap.Frames();
    ASSERT_EQ(sent.size(), 2u);
    // Apart from the CRC, only the byte at offset 6 differs from the local address frame: F5 in
    // place of F4.
    EXPECT_EQ(sent[0].bytes, Hex("5A A5 00 00 08 00 F5 00 40 1F 31 39 32 2E 31 36 38 2E 30 2E 31 "
                                 "30 00 00 00 00 54 49"));
    ExpectDest(sent[1].dest, Dest("127.0.0.1", 9000));
    EXPECT_EQ(Impl::BoardAddr(k), board);
}

// 70000 - 65536 = 4464. The server command goes first because it leaves the destination alone; the
// third frame then shows that the local command cuts the destination's port in the same way as the
// port in the frame.
TEST_F(Commands, PortKeepsItsLow16Bits) {
    char ip[] = "10.1.2.3";
    k.SetPellixBrdServerIPAddress(ip, 70000);
    k.SetPellixBrdLocalIPAddress(ip, 70000);
    k.SetPellixBrdConnect();
    const auto sent = cap.Frames();
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sent[i].bytes[8], 0x70);  // 4464 = 0x1170, little-endian
        EXPECT_EQ(sent[i].bytes[9], 0x11);
    }
    ExpectDest(sent[2].dest, Dest("10.1.2.3", 4464));
}

// The 15 characters fill offsets 10 to 24 of the 16-byte text field, so offset 25 is the only
// terminator left. The CRC covers the 26 bytes before it.
TEST_F(Commands, LongestAddressLeavesOneZeroByte) {
    char ip[] = "255.255.255.255";
    k.SetPellixBrdServerIPAddress(ip, 1);
    const auto sent = cap.Frames();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].bytes.size(), 28u);
    EXPECT_EQ(std::string(sent[0].bytes.begin() + 10, sent[0].bytes.begin() + 25), ip);
    EXPECT_EQ(sent[0].bytes[25], 0);
    EXPECT_TRUE(korvat::frame::CrcMatches(sent[0].bytes.data(), 26));
}

// Text that is not dotted-decimal IPv4 would strand the board: nothing is
// sent and nothing changes.
TEST_F(Commands, AddressTextMustBeDottedDecimal) {
    // Some entries, such as 127.1 and 0x7f.0.0.1, are forms that inet_aton accepts, so a looser
    // parser would let them through. The 16-character entry would fill the text field with no room
    // for a zero.
    const char* bad[] = {"",          "board",
                         "1.2.3",     "1.2.3.4.5",
                         "256.1.1.1", "1.2.3.-1",
                         " 1.2.3.4",  "1.2.3.4 ",
                         "127.1",     "0x7f.0.0.1",
                         "1.2.3.4x",  "1..2.3",
                         "1.2.3.4/8", "0123456789abcdef",
                         "::1"};
    const std::uint32_t board = Impl::BoardAddr(k);
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // The commands take a non-const char pointer, so each literal is copied into a writable
        // string.
        std::string ip = text;
        k.SetPellixBrdLocalIPAddress(ip.data(), 8000);
        k.SetPellixBrdServerIPAddress(ip.data(), 8000);
        EXPECT_EQ(cap.Count(), 0u);
        ExpectDest(k.m_RemoteAddr, Dest("127.0.0.1", 9000));
        EXPECT_EQ(Impl::BoardAddr(k), board);
    }
    // A null pointer is refused like bad text, without being read.
    k.SetPellixBrdLocalIPAddress(nullptr, 8000);
    k.SetPellixBrdServerIPAddress(nullptr, 8000);
    EXPECT_EQ(cap.Count(), 0u);
}

TEST_F(Commands, ArgumentRanges) {
    struct Case {
        const char* name;
        void (*command)(CKorvat&);
        const char* frame;  // null: nothing is sent
        unsigned char rangeAfter;
    };
    // The frames are written without their two CRC bytes. A rangeAfter of 1 is the value a new
    // object starts with, so the refused ranges 3 and 0xFFFF must leave it there. The DO rows
    // expect the same frame whatever the first argument is.
    const Case cases[] = {
        {"rate 0", [](CKorvat& d) { d.SetSampleRate(0); }, "5A A5 00 00 04 00 A4 00 00 00", 1},
        {"rate 3", [](CKorvat& d) { d.SetSampleRate(3); }, "5A A5 00 00 04 00 A4 00 03 00", 1},
        {"rate 4", [](CKorvat& d) { d.SetSampleRate(4); }, nullptr, 1},
        {"rate 0xFFFF", [](CKorvat& d) { d.SetSampleRate(0xFFFF); }, nullptr, 1},
        {"range 0", [](CKorvat& d) { d.SetAnalogInputRange(0); }, "5A A5 08 00 04 00 A4 00 00 00",
         0},
        {"range 2", [](CKorvat& d) { d.SetAnalogInputRange(2); }, "5A A5 08 00 04 00 A4 00 02 00",
         2},
        {"range 3", [](CKorvat& d) { d.SetAnalogInputRange(3); }, nullptr, 1},
        {"range 0xFFFF", [](CKorvat& d) { d.SetAnalogInputRange(0xFFFF); }, nullptr, 1},
        {"DO 0x80", [](CKorvat& d) { d.SetPellixBrdDOOutput(0, 0x80); },
         "5A A5 01 00 06 00 01 A0 80 00 00 00", 1},
        {"DO 0x80, other first argument", [](CKorvat& d) { d.SetPellixBrdDOOutput(0xFFFF, 0x80); },
         "5A A5 01 00 06 00 01 A0 80 00 00 00", 1},
        {"DO 0xFF", [](CKorvat& d) { d.SetPellixBrdDOOutput(7, 0xFF); },
         "5A A5 01 00 06 00 01 A0 FF 00 00 00", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row keeps a range set by one case from showing up in the next.
        auto fresh = std::make_unique<CKorvat>();
        SendCapture sent(*fresh);
        c.command(*fresh);
        const auto frames = sent.Frames();
        if (c.frame == nullptr) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            auto want = Hex(c.frame);
            const auto& got = frames[0].bytes;
            // The size must hold before the lines below step back two bytes from the end and check
            // the CRC after the payload.
            ASSERT_EQ(got.size(), want.size() + 2);
            EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end() - 2), want);
            EXPECT_TRUE(korvat::frame::CrcMatches(got.data(), want.size()));
        }
        EXPECT_EQ(fresh->m_AIRange, c.rangeAfter);
    }
}

// What the hook sees at the moment each frame goes out.
struct AtSend {
    CKorvat* k;
    std::vector<unsigned char> sampling, range;
    std::vector<unsigned> counter5;
};
// Runs inside the command that sends, so it catches the members halfway through. Each frame adds
// one entry to every vector, which makes index 0 the first command's frame.
void RecordAtSend(void* user, const unsigned char*, int, const KorvatSockAddr&) {
    auto* s = static_cast<AtSend*>(user);
    s->sampling.push_back(s->k->m_bSampling);
    s->range.push_back(s->k->m_AIRange);
    s->counter5.push_back(s->k->m_nChPkgCnt[5]);
}

TEST(CommandState, ChangesBeforeAndAfterTheFrame) {
    auto k = std::make_unique<CKorvat>();
    AtSend seen{k.get(), {}, {}, {}};
    const korvat::test::SendHooked hooked(*k, &RecordAtSend, &seen);
    k->m_nChPkgCnt[5] = 7;
    k->StartSample();  // flag before the frame, counters after it
    EXPECT_EQ(k->m_nChPkgCnt[5], 0u);
    k->SetAnalogInputRange(2);  // range before the frame
    k->StopSample();            // flag before the frame
    ASSERT_EQ(seen.sampling.size(), 3u);
    EXPECT_EQ(seen.sampling[0], 1);
    EXPECT_EQ(seen.counter5[0], 7u);
    EXPECT_EQ(seen.range[1], 2);
    EXPECT_EQ(seen.sampling[2], 0);
}

// Neither command is suppressed as redundant: a stop without sampling and a second start each send
// their frame.
TEST(CommandState, RepeatedStartAndStrayStop) {
    auto k = std::make_unique<CKorvat>();
    SendCapture cap(*k);
    k->StopSample();
    EXPECT_EQ(k->m_bSampling, 0);
    k->StartSample();
    // Set after the first start, so only the second one can bring it back to 0.
    k->m_nChPkgCnt[31] = 4;
    k->StartSample();
    EXPECT_EQ(k->m_nChPkgCnt[31], 0u);
    EXPECT_EQ(k->m_bSampling, 1);
    const auto sent = cap.Frames();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, Hex("5A A5 01 00 02 00 B0 00 45 EB"));
    EXPECT_EQ(sent[1].bytes, Hex("5A A5 01 00 02 00 A0 00 48 2B"));
    EXPECT_EQ(sent[2].bytes, sent[1].bytes);
}

TEST(CommandState, ConnectLeavesTheConnectedFlag) {
    auto k = std::make_unique<CKorvat>();
    SendCapture cap(*k);
    // Starts at 1 so that a command clearing the flag while it asks for a connection would be
    // noticed.
    k->m_bBrdConnected = 1;
    k->SetPellixBrdConnect();
    EXPECT_EQ(k->m_bBrdConnected, 1);
    ASSERT_EQ(cap.Count(), 1u);
    EXPECT_EQ(cap.Frames()[0].bytes, Hex("5A A5 00 00 02 00 CC AA E4 85"));
}

// Before UdpServerInit there is no socket; the state changes happen anyway.
TEST(CommandState, BeforeInit) {
    auto k = std::make_unique<CKorvat>();
    k->m_nChPkgCnt[0] = 9;
    k->StartSample();
    EXPECT_EQ(k->m_bSampling, 1);
    EXPECT_EQ(k->m_nChPkgCnt[0], 0u);
    k->SetAnalogInputRange(0);
    EXPECT_EQ(k->m_AIRange, 0);
    char ip[] = "127.0.0.1";
    k->SetPellixBrdLocalIPAddress(ip, 9);
    EXPECT_EQ(k->m_nAddrLen, 16);
    k->SetPellixBrdConnect();
    // These have no result to compare; the test is that they return normally without a socket.
    k->SetSampleRate(1);
    k->SetPellixBrdDOOutput(0, 1);
    k->StopSample();
    EXPECT_EQ(k->m_bSampling, 0);
}

}  // namespace
