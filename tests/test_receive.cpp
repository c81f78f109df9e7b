// Reply frames from the board over a real loopback socket.
#include <gtest/gtest.h>

#include <optional>

#include "driver/impl.h"
#include "protocol/frame.h"
#include "support/capture.h"
#include "support/link.h"

namespace {

using namespace korvat::frame;
using korvat::test::Event;
using korvat::test::Hex;
using korvat::test::Link;
using Bytes = std::vector<std::uint8_t>;

// A reply frame with any header; the CRC where Len puts it. The datagram
// ends after the CRC, or after Value if that comes later.
Bytes Reply(std::uint16_t cmd, std::uint16_t value, std::uint16_t len = 4, std::uint16_t addr = 0) {
    Bytes b(std::max<std::size_t>(ReplyCrcPos(len) + 2, kPosValue + 2), 0);
    WriteWord(b.data(), kPosSync, SYNC_REPLY);
    WriteWord(b.data(), kPosAddr, addr);
    WriteWord(b.data(), kPosLen, len);
    WriteWord(b.data(), kPosCmd, cmd);
    WriteWord(b.data(), kPosValue, value);
    if (ReplyCrcPos(len) + 2 <= b.size()) PutCrc(b.data(), ReplyCrcPos(len));
    return b;
}
Bytes WithBadCrc(Bytes b) {
    b[ReplyCrcPos(ReadWord(b.data(), kPosLen)) + 1] ^= 0x01;
    return b;
}
Bytes Padded(Bytes b, std::size_t size) {
    b.resize(size, 0xA5);
    return b;
}

struct Expect {
    std::optional<Event::Kind> kind;  // the one callback raised, if any
    unsigned short value = 0;
    unsigned char connected = 0, ipSetted = 0;
    unsigned short diWord = 0;
};

TEST(Reply, Cases) {
    struct Case {
        const char* name;
        Bytes datagram;
        Expect expect;
    };
    const Case cases[] = {
        {"connect 1 (worked)",
         Hex("AB A5 00 00 04 00 CC AA 01 00 DF 53"),
         {Event::kConnected, 1, 1}},
        {"connect 0 (worked)",
         Hex("AB A5 00 00 04 00 CC AA 00 00 DE C3"),
         {Event::kConnected, 0, 0}},
        {"connect 0x0100", Reply(RPL_BRD_CONNECTED, 0x0100), {Event::kConnected, 0x0100, 1}},
        {"address set 1", Reply(RPL_IP_SETTED, 1), {Event::kIPSetted, 0, 0, 1}},
        {"address set 0", Reply(RPL_IP_SETTED, 0), {Event::kIPSetted, 0, 0, 0}},
        {"address set 0x0100", Reply(RPL_IP_SETTED, 0x0100), {Event::kIPSetted, 0, 0, 1}},
        {"DI 5", Reply(RPL_DI_DATA, 5), {Event::kDIData, 5, 0, 0, 5}},
        {"DI 0xFFFF", Reply(RPL_DI_DATA, 0xFFFF), {Event::kDIData, 0xFFFF, 0, 0, 0xFFFF}},
        {"unknown code", Reply(0x1234, 1), {}},
        {"the connect command itself", Hex("5A A5 00 00 02 00 CC AA E4 85"), {}},
        {"Addr 1", Reply(RPL_BRD_CONNECTED, 1, 4, 1), {}},
        {"bad CRC", WithBadCrc(Reply(RPL_BRD_CONNECTED, 1)), {}},
        // Len 0: the CRC of bytes 0-5 stands where Cmd is read, and is no reply code.
        {"Len 0, CRC at 6", Reply(RPL_DI_DATA, 0, 0), {}},
        {"Len 8, CRC at 14", Reply(RPL_DI_DATA, 8, 8), {Event::kDIData, 8, 0, 0, 8}},
        {"Len 31, CRC at 37", Reply(RPL_DI_DATA, 31, 31), {Event::kDIData, 31, 0, 0, 31}},
        {"Len 32 with its CRC", Reply(RPL_DI_DATA, 32, 32), {}},
        {"Len 1000", Reply(RPL_DI_DATA, 1, 1000), {}},
        {"short datagram", Hex("AB A5 00"), {}},
        {"one byte", Hex("AB"), {}},
        {"3000 bytes", Padded(Reply(RPL_DI_DATA, 3000), 3000), {Event::kDIData, 3000, 0, 0, 3000}},
        {"3001 bytes", Padded(Reply(RPL_DI_DATA, 3001), 3001), {}},
        {"65507 bytes", Padded(Reply(RPL_DI_DATA, 3002), 65507), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.Send(c.datagram);
        const auto events = link.Settle();
        CKorvat& k = link.Driver();
        if (c.expect.kind) {
            ASSERT_EQ(events.size(), 1u);
            const Event& e = events[0];
            EXPECT_EQ(e.kind, *c.expect.kind);
            EXPECT_EQ(e.value, c.expect.value);
            EXPECT_EQ(e.user, &link);
            // The state member is stored before its callback runs.
            EXPECT_EQ(e.connected, c.expect.connected);
            EXPECT_EQ(e.ipSetted, c.expect.ipSetted);
            EXPECT_EQ(e.diWord, c.expect.diWord);
        } else {
            EXPECT_TRUE(events.empty()) << events.size() << " callbacks";
        }
        EXPECT_EQ(k.m_bBrdConnected, c.expect.connected);
        EXPECT_EQ(k.m_bBrdIPSetted, c.expect.ipSetted);
        EXPECT_TRUE(link.DrainFromDriver().empty()) << "a reply is never answered";
    }
}

// Bytes beyond the end of a datagram read as 0, also in the CRC field; the
// buffer is cleared before every receive.
TEST(Reply, ShortDatagramReadsMissingBytesAsZero) {
    // A DI reply whose last CRC byte happens to be 0, sent without that byte.
    Bytes shortReply;
    for (unsigned v = 1; v < 0x10000 && shortReply.empty(); ++v) {
        Bytes b = Reply(RPL_DI_DATA, static_cast<std::uint16_t>(v));
        if (b[11] == 0) shortReply.assign(b.begin(), b.begin() + 11);
    }
    ASSERT_FALSE(shortReply.empty());
    const unsigned short value = ReadWord(shortReply.data(), kPosValue);
    Link link;
    link.Send(Padded(Reply(0x1234, 0), 40));  // leaves non-zero bytes behind
    link.Send(shortReply);
    auto events = link.Settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, value);

    // Cmd and Value missing altogether: they read as 0, which is no reply code.
    link.Send(Hex("AB A5 00 00 04 00"));
    EXPECT_TRUE(link.Settle().empty());
}

TEST(Reply, NullCallbackStillUpdatesState) {
    Link link;
    CKorvat& k = link.Driver();
    k.SetCallBackBrdConnected(nullptr, nullptr);
    k.SetCallBackBrdIPSetted(nullptr, nullptr);
    link.Send(Reply(RPL_BRD_CONNECTED, 3));
    link.Send(Reply(RPL_IP_SETTED, 1));
    EXPECT_TRUE(link.Settle().empty());
    EXPECT_EQ(k.m_bBrdConnected, 1);
    EXPECT_EQ(k.m_bBrdIPSetted, 1);
}

TEST(Reply, HandledWhileSamplingAndInOrder) {
    Link link;
    CKorvat& k = link.Driver();
    k.StartSample();
    link.Send(Reply(RPL_BRD_CONNECTED, 1));
    link.Send(Reply(RPL_DI_DATA, 1));
    link.Send(Reply(RPL_DI_DATA, 2));
    link.Send(Reply(RPL_BRD_CONNECTED, 0));
    const auto events = link.Settle();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Event::kConnected);
    EXPECT_EQ(events[1].value, 1);
    EXPECT_EQ(events[2].value, 2);
    EXPECT_EQ(events[3].kind, Event::kConnected);
    EXPECT_EQ(events[3].value, 0);
    EXPECT_EQ(k.m_bBrdConnected, 0);
}

// A callback may issue commands: they go out from the receive thread.
TEST(Reply, CallbackIssuesACommand) {
    Link link;
    CKorvat& k = link.Driver();
    k.SetCallBackBrdConnected(
        [](void* user, unsigned short) { static_cast<CKorvat*>(user)->StartSample(); }, &k);
    link.Send(Reply(RPL_BRD_CONNECTED, 1));
    link.Settle();
    EXPECT_EQ(k.m_bSampling, 1);
    EXPECT_EQ(link.NextFromDriver(), Hex("5A A5 01 00 02 00 A0 00 48 2B"));
}

}  // namespace
