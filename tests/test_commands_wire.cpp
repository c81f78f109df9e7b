// Every command as the board receives it over loopback, byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/crc.h"
#include "protocol/frame.h"
#include "support/hex.h"
#include "support/link.h"

namespace {

using korvat::test::Hex;
using korvat::test::Link;

TEST(CommandsOnTheWire, Frames) {
    struct Case {
        const char* name;
        std::function<void(CKorvat&)> command;
        const char* frame;  // null: nothing is sent
    };
    const Case cases[] = {
        {"connect", [](CKorvat& k) { k.SetPellixBrdConnect(); }, "5A A5 00 00 02 00 CC AA E4 85"},
        {"start", [](CKorvat& k) { k.StartSample(); }, "5A A5 01 00 02 00 A0 00 48 2B"},
        {"stop", [](CKorvat& k) { k.StopSample(); }, "5A A5 01 00 02 00 B0 00 45 EB"},
        {"rate 2", [](CKorvat& k) { k.SetSampleRate(2); }, "5A A5 00 00 04 00 A4 00 02 00 B7 E5"},
        {"rate 3", [](CKorvat& k) { k.SetSampleRate(3); }, "5A A5 00 00 04 00 A4 00 03 00 B6 75"},
        {"rate 4", [](CKorvat& k) { k.SetSampleRate(4); }, nullptr},
        {"rate 0xFFFF", [](CKorvat& k) { k.SetSampleRate(0xFFFF); }, nullptr},
        {"range 1", [](CKorvat& k) { k.SetAnalogInputRange(1); },
         "5A A5 08 00 04 00 A4 00 01 00 B6 B3"},
        {"range 2", [](CKorvat& k) { k.SetAnalogInputRange(2); },
         "5A A5 08 00 04 00 A4 00 02 00 B6 43"},
        {"range 3", [](CKorvat& k) { k.SetAnalogInputRange(3); }, nullptr},
        {"DO 0x01", [](CKorvat& k) { k.SetPellixBrdDOOutput(0, 0x01); },
         "5A A5 01 00 06 00 01 A0 01 00 00 00 FE CF"},
        {"DO 0x80", [](CKorvat& k) { k.SetPellixBrdDOOutput(0, 0x80); },
         "5A A5 01 00 06 00 01 A0 80 00 00 00 D6 F3"},
        {"DO 0x80, first argument 0xFFFF", [](CKorvat& k) { k.SetPellixBrdDOOutput(0xFFFF, 0x80); },
         "5A A5 01 00 06 00 01 A0 80 00 00 00 D6 F3"},
        // Live frames carry loopback addresses only; the 192.168.x worked
        // frames are checked as built frames.
        {"server address",
         [](CKorvat& k) {
             char ip[] = "127.0.0.9";
             k.SetPellixBrdServerIPAddress(ip, 8000);
         },
         "5A A5 00 00 08 00 F5 00 40 1F 31 32 37 2E 30 2E 30 2E 39 00 00 00 00 00 00 00 52 8F"},
        {"server address, not IPv4 text",
         [](CKorvat& k) {
             char ip[] = "127.0.0";
             k.SetPellixBrdServerIPAddress(ip, 8000);
         },
         nullptr},
        {"local address, not IPv4 text",
         [](CKorvat& k) {
             char ip[] = "board.local";
             k.SetPellixBrdLocalIPAddress(ip, 8000);
         },
         nullptr},
    };
    Link link;
    CKorvat& k = link.Driver();
    const auto connect = Hex("5A A5 00 00 02 00 CC AA E4 85");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.command(k);
        // A connect after every case: frames arrive in the order sent, so a
        // command that sends nothing is followed directly by the connect.
        k.SetPellixBrdConnect();
        if (c.frame != nullptr) {
            EXPECT_EQ(link.NextFromDriver(), Hex(c.frame));
        }
        EXPECT_EQ(link.NextFromDriver(), connect);
    }
    EXPECT_EQ(k.m_AIRange, 2);
}

// Moving the board to another loopback port: the frame still goes to the
// old one, everything after it to the new one.
TEST(CommandsOnTheWire, SetLocalAddressFollowsTheBoard) {
    Link link;
    CKorvat& k = link.Driver();
    korvat::test::Peer moved("127.0.0.1");
    char ip[] = "127.0.0.1";
    k.SetPellixBrdLocalIPAddress(ip, moved.Port() + 0x10000);  // only the low 16 bits count
    // Written out by the frame layout: header, Cmd 0x00F4, the port word, the
    // address text zero-padded to 16 bytes, then the CRC of the 26 bytes
    // before it (the CRC itself is checked against published values).
    std::vector<std::uint8_t> want = Hex("5A A5 00 00 08 00 F4 00");
    want.push_back(static_cast<std::uint8_t>(moved.Port() & 0xFF));
    want.push_back(static_cast<std::uint8_t>(moved.Port() >> 8));
    const auto text = Hex("31 32 37 2E 30 2E 30 2E 31 00 00 00 00 00 00 00");  // "127.0.0.1"
    want.insert(want.end(), text.begin(), text.end());
    const std::uint16_t crc = korvat::crc::CalcBitwise(want.data(), want.size());
    want.push_back(static_cast<std::uint8_t>(crc >> 8));
    want.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    EXPECT_EQ(link.NextFromDriver(), want);
    k.StopSample();
    auto d = moved.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, Hex("5A A5 01 00 02 00 B0 00 45 EB"));
}

}  // namespace
