// The dissector on frames built by the shared builders: every frame kind,
// every code, and the frames the host drops, decoded by tshark field by field.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pcap_writer.h"
#include "protocol/board.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "tshark.h"

namespace {

using namespace korvat::frame;
using korvat::test::Decode;
using korvat::test::PcapWriter;
using korvat::test::Row;
using korvat::test::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Where a datagram travels. The board sits on 8000, a port tshark gives to
// another protocol; the Decode As pair is handed to korvat on the command
// line, everything else has to be found by the heuristic.
enum class Path { kToBoard, kFromBoard, kOtherPorts, kDecodeAs };
constexpr std::uint16_t kBoardPort = 8000;
constexpr std::uint16_t kHostPort = 45001;
constexpr std::uint16_t kOtherA = 47010;
constexpr std::uint16_t kOtherB = 47011;
// Has to be the same number as in the udp.port==47000 option that BuiltFrames hands to Decode. If
// only one of them changed, the kDecodeAs cases would be left to the heuristic, which passes over
// frames with a bad checksum.
constexpr std::uint16_t kDecodeAsPort = 47000;
constexpr std::uint16_t kDecodeAsPeer = 47002;

// Runs a builder on a zeroed buffer as large as the host's receive buffer and keeps as many bytes
// as the builder reports. A lambda can therefore cut a frame by returning less, as the truncated
// ack does with its last two bytes.
Bytes Built(const std::function<std::size_t(std::uint8_t*)>& build) {
    std::uint8_t buf[kRcvBufSize] = {};
    const std::size_t n = build(buf);
    return Bytes(buf, buf + n);
}

Bytes Command(std::uint16_t addr, std::uint16_t cmd, std::vector<std::uint16_t> payload = {}) {
    return Built([&](std::uint8_t* b) {
        return BuildCommand(b, addr, cmd, payload.data(), payload.size());
    });
}

Bytes Reply(std::uint16_t cmd, std::uint16_t value) {
    return Built([&](std::uint8_t* b) { return BuildReply(b, cmd, value); });
}

// One fixed block serves both sides: Data encodes it and BuiltFrames turns it into the expected
// text, so the two cannot drift apart.
std::vector<std::int16_t> Samples() {
    std::vector<std::int16_t> s(kSamplesPerFrame);
    // Steps of 131 starting at -32768 stay inside 16 bits for a whole frame: the last of 500
    // samples is 499 * 131 - 32768 = 32601.
    for (std::size_t k = 0; k < s.size(); ++k)
        s[k] = static_cast<std::int16_t>(static_cast<int>(k * 131) - 32768);
    // Together with the -32768 in s[0], these two cover both ends of the range and the value with
    // all bits set, where reading a sample as unsigned would show.
    s[1] = -1;
    s[2] = 32767;
    return s;
}

Bytes Data(std::uint16_t channel, std::uint32_t pkgCnt, std::uint32_t timerMark) {
    const auto samples = Samples();
    return Built([&](std::uint8_t* b) {
        return BuildDataFrame(b, channel, pkgCnt, timerMark, samples.data());
    });
}

// A frame with Len changed and its CRC put where the new Len places it.
Bytes WithLen(Bytes frame, std::uint16_t len, std::size_t crcPos) {
    // The frame ends right after its checksum: it is cut or filled with zeros to fit. Len 0 puts
    // the CRC at byte 6, so a 12-byte reply shrinks to 8. Len is written before PutCrc because the
    // checksum covers it.
    frame.resize(crcPos + 2, 0);
    WriteWord(frame.data(), kPosLen, len);
    PutCrc(frame.data(), crcPos);
    return frame;
}

// The first 14 bytes of a full data frame whose CRC over the zero-filled
// rest is 0: the host, reading the missing bytes as zeros, accepts it.
Bytes CutDataFrameTheHostAccepts(std::uint16_t channel, std::uint32_t pkgCnt) {
    // The zeros stand for everything past the cut, the checksum field included. The host would
    // read a CRC of 0 there, so the frame checks only if the CRC computed over the header and the
    // zero samples is 0 too.
    std::vector<std::uint8_t> buf(kDataFrameSize, 0);
    WriteWord(buf.data(), kPosSync, SYNC_FRAME);
    WriteWord(buf.data(), kPosAddr, channel);
    // Len still claims the full 1000 bytes although only the header is returned, which is how 14
    // bytes come to stand for a frame of 14 + 1000 + 2 = 1016.
    WriteWord(buf.data(), kPosLen, kMaxDataLen);
    WriteSplit32(buf.data(), kPosPkgCntHi, pkgCnt);
    // The low half of the timer mark is the one free part of the header, and the search tries its
    // values until the CRC fits. The counter is wider than 16 bits because a 16-bit one would wrap
    // from 0xFFFF to 0 and never end the loop.
    for (unsigned lo = 0; lo <= 0xFFFF; ++lo) {
        WriteWord(buf.data(), kPosTimerMarkLo, static_cast<std::uint16_t>(lo));
        if (korvat::crc::Calc(buf.data(), DataCrcPos(kMaxDataLen)) == 0)
            return Bytes(buf.begin(), buf.begin() + kDataHeaderSize);
    }
    // ADD_FAILURE records the failure without returning, which works in a function that returns a
    // value; FAIL needs a void one.
    ADD_FAILURE() << "no timer mark gives a zero CRC";
    return {};
}

// As tshark prints a hexadecimal field, or the info column's upper case.
std::string Hex16(std::uint16_t v, bool upper = false) {
    // The longest text is six characters and the terminator, 7 of the 8.
    char s[8];
    std::snprintf(s, sizeof s, upper ? "0x%04X" : "0x%04x", v);
    return s;
}

// The fields asked of tshark for each packet. The final comparison sees only what the rows hold,
// so a field dropped from this list could turn up where it should not without being noticed.
const std::vector<std::string> kFields = {
    "korvat.kind",  "korvat.sync",       "korvat.addr",      "korvat.len",
    "korvat.code",  "korvat.channel",    "korvat.pkg_count", "korvat.timer_mark",
    "korvat.value", "korvat.param",      "korvat.ip",        "korvat.port",
    "korvat.crc",   "korvat.crc.status", "korvat.sample",    "_ws.col.Info",
};

// One datagram and what tshark has to make of it. An empty expect means that it must not be
// decoded as korvat at all; an empty sample means that samples must be present but their values
// are not compared.
struct Case {
    const char* name;
    Bytes frame;
    Path path;
    // Expected fields, short names ("kind" for korvat.kind, "info" for the
    // info column, "expert" for a part of the expert messages). Fields not
    // named here must be absent, except sync, addr and len, which every
    // decoded frame has.
    Row expect;
};

// The info column and the expert messages belong to tshark and not to the dissector, so they do
// not get the korvat prefix.
std::string FieldName(const std::string& shortName) {
    if (shortName == "info") return "_ws.col.Info";
    if (shortName == "expert") return "_ws.expert.message";
    return "korvat." + shortName;
}

TEST(Dissector, BuiltFrames) {
    KORVAT_NEEDS_TSHARK();
    const std::string sampleText = [] {
        std::string s;
        for (const auto v : Samples()) {
            if (!s.empty()) s += '|';
            s += std::to_string(v);
        }
        return s;
    }();

    const Bytes badCrcReply = [] {
        Bytes b = Reply(RPL_BRD_CONNECTED, 1);
        b.back() ^= 0x01;
        return b;
    }();
    const Bytes replyLen0 = WithLen(Reply(0, 0), 0, ReplyCrcPos(0));
    const std::uint16_t replyLen0Code = ReadWord(replyLen0.data(), kPosCmd);  // the CRC bytes
    Bytes badSample = Data(6, 3, 9);
    badSample[kPosSamples + 10] ^= 0x40;
    Bytes addrReply = Reply(RPL_DI_DATA, 9);
    WriteWord(addrReply.data(), kPosAddr, 1);
    PutCrc(addrReply.data(), ReplyCrcPos(4));
    Bytes trailing = Reply(RPL_BRD_CONNECTED, 1);
    trailing.insert(trailing.end(), {1, 2, 3, 4});
    const Bytes cutData = CutDataFrameTheHostAccepts(2, 7);
    Bytes cutReply = Reply(RPL_BRD_CONNECTED, 1);
    cutReply.resize(10);
    Bytes tooLong = Data(7, 1, 1);
    tooLong.resize(kRcvBufSize + 1, 0);
    // Corrupted on the way, their structure intact: the heuristic takes them.
    Bytes badCrcStart = Command(ADDR_SAMPLING, CMD_START_SAMPLE);
    badCrcStart[kPosLen + 1] ^= 0x80;  // Len 32770: the CRC lies far past the datagram
    Bytes badCrcRate = Command(ADDR_RATE, CMD_SET_PARAM, {2});
    badCrcRate[kPosCmd + 2] ^= 0x01;
    Bytes badCrcAddress = Built([](std::uint8_t* b) {
        return BuildAddressCommand(b, CMD_SET_SERVER_IP, "127.0.0.1", 8001);
    });
    badCrcAddress[12] = '8';
    // Not enough to be taken for a frame when the checksum fails.
    Bytes badCrcChannel33 = Data(33, 1, 1);
    badCrcChannel33.back() ^= 0x01;
    Bytes badCrcDataShort = badSample;
    badCrcDataShort.resize(badCrcDataShort.size() - 2);
    Bytes badCrcUnknownReply = Reply(0x1234, 7);
    badCrcUnknownReply.back() ^= 0x01;
    Bytes syncOnly(kDataFrameSize, 0x5C);
    WriteWord(syncOnly.data(), kPosSync, SYNC_FRAME);

    const std::vector<Case> cases = {
        // Every command, host to board.
        {"connect",
         Command(ADDR_BOARD, CMD_BRD_CONNECT),
         Path::kToBoard,
         {{"kind", "command"},
          {"code", "0xaacc"},
          {"crc", "0xe485"},
          {"crc.status", "good"},
          {"info", "connect"}}},
        {"board address",
         Built([](std::uint8_t* b) {
             return BuildAddressCommand(b, CMD_SET_LOCAL_IP, "127.0.0.5", 9000);
         }),
         Path::kToBoard,
         {{"kind", "command"},
          {"code", "0x00f4"},
          {"ip", "127.0.0.5"},
          {"port", "9000"},
          {"crc.status", "good"},
          {"info", "board address 127.0.0.5:9000"}}},
        // Sixteen characters fill the text field with no terminator.
        {"server address",
         Built([](std::uint8_t* b) {
             return BuildAddressCommand(b, CMD_SET_SERVER_IP, "127.000.000.0001", 8001);
         }),
         Path::kToBoard,
         {{"kind", "command"},
          {"code", "0x00f5"},
          {"ip", "127.000.000.0001"},
          {"port", "8001"},
          {"crc.status", "good"},
          {"info", "server address 127.000.000.0001:8001"}}},
        {"digital output",
         Command(ADDR_SAMPLING, CMD_DO_OUTPUT, {0x80, 0}),
         Path::kToBoard,
         {{"kind", "command"},
          {"code", "0xa001"},
          {"param", "128"},
          {"crc.status", "good"},
          {"info", "output 0x80"}}},
        {"ack",
         Built([](std::uint8_t* b) { return BuildAck(b, 5); }),
         Path::kToBoard,
         {{"kind", "command"},
          {"code", "0xa002"},
          {"channel", "5"},
          {"crc.status", "good"},
          {"info", "ack ch 5"}}},
        {"rate",
         Command(ADDR_RATE, CMD_SET_PARAM, {2}),
         Path::kToBoard,
         {{"kind", "command"},
          {"code", "0x00a4"},
          {"param", "2"},
          {"crc", "0xb7e5"},
          {"crc.status", "good"},
          {"info", "rate 2"}}},
        {"range",
         Command(ADDR_RANGE, CMD_SET_PARAM, {1}),
         Path::kToBoard,
         {{"kind", "command"},
          {"code", "0x00a4"},
          {"param", "1"},
          {"crc.status", "good"},
          {"info", "range 1"}}},
        {"start",
         Command(ADDR_SAMPLING, CMD_START_SAMPLE),
         Path::kToBoard,
         {{"kind", "command"}, {"code", "0x00a0"}, {"crc.status", "good"}, {"info", "start"}}},
        {"stop",
         Command(ADDR_SAMPLING, CMD_STOP_SAMPLE),
         Path::kToBoard,
         {{"kind", "command"}, {"code", "0x00b0"}, {"crc.status", "good"}, {"info", "stop"}}},
        // Every reply, board to host, and a code the host ignores.
        {"connect reply",
         Reply(RPL_BRD_CONNECTED, 1),
         Path::kFromBoard,
         {{"kind", "reply"},
          {"code", "0xaacc"},
          {"value", "1"},
          {"crc", "0xdf53"},
          {"crc.status", "good"},
          {"info", "connect reply 1"}}},
        {"address reply",
         Reply(RPL_IP_SETTED, 0),
         Path::kFromBoard,
         {{"kind", "reply"},
          {"code", "0x00a5"},
          {"value", "0"},
          {"crc.status", "good"},
          {"info", "address reply 0"}}},
        {"digital input reply",
         Reply(RPL_DI_DATA, 5),
         Path::kFromBoard,
         {{"kind", "reply"},
          {"code", "0xaadd"},
          {"value", "5"},
          {"crc.status", "good"},
          {"info", "di reply 0x0005"}}},
        {"unknown reply code",
         Reply(0x1234, 7),
         Path::kFromBoard,
         {{"kind", "reply"},
          {"code", "0x1234"},
          {"value", "7"},
          {"crc.status", "good"},
          {"info", "reply 0x1234 value 7"}}},
        // The longest reply the host takes, and one whose CRC covers only
        // the header: Cmd is then read from the CRC bytes, Value past the end.
        {"reply Len 31",
         WithLen(Reply(RPL_BRD_CONNECTED, 1), 31, ReplyCrcPos(31)),
         Path::kFromBoard,
         {{"kind", "reply"},
          {"code", "0xaacc"},
          {"value", "1"},
          {"crc.status", "good"},
          {"info", "connect reply 1"}}},
        {"reply Len 0",
         replyLen0,
         Path::kFromBoard,
         {{"kind", "reply"},
          {"code", Hex16(replyLen0Code)},
          {"value", "0"},
          {"crc.status", "good"},
          {"info", "reply " + Hex16(replyLen0Code, true) + " value 0"}}},
        // Data frames: counters high half first.
        {"data",
         Data(5, 65538, 0x12345678),
         Path::kFromBoard,
         {{"kind", "data"},
          {"channel", "5"},
          {"pkg_count", "65538"},
          {"timer_mark", "305419896"},
          {"sample", sampleText},
          {"crc.status", "good"},
          {"info", "data ch 5 pkg 65538"}}},
        // The packet count's high half reads like the start code.
        {"data that looks like a command",
         Data(1, 0x00A00001, 0),
         Path::kOtherPorts,
         {{"kind", "data"},
          {"channel", "1"},
          {"pkg_count", "10485761"},
          {"timer_mark", "0"},
          {"sample", sampleText},
          {"crc.status", "good"},
          {"info", "data ch 1 pkg 10485761"}}},
        {"cut data frame the host accepts",
         cutData,
         Path::kOtherPorts,
         {{"kind", "data"},
          {"channel", "2"},
          {"pkg_count", "7"},
          {"timer_mark", std::to_string(ReadSplit32(cutData.data(), kPosTimerMarkHi))},
          {"crc", "0x0000"},
          {"crc.status", "good"},
          {"info", "data ch 2 pkg 7"},
          {"expert", "Datagram of 14 bytes, the frame is 1016: the missing bytes read as 0"}}},
        {"reply with bytes after the CRC",
         trailing,
         Path::kOtherPorts,
         {{"kind", "reply"},
          {"code", "0xaacc"},
          {"value", "1"},
          {"crc.status", "good"},
          {"info", "connect reply 1"},
          {"expert", "Datagram of 16 bytes, the frame is 12: 4 bytes follow the CRC"}}},
        // Frames the host drops. Where their structure is plausible the
        // heuristic finds them; the others are found through Decode As.
        {"bad checksum, heuristic",
         badCrcReply,
         Path::kOtherPorts,
         {{"kind", "reply"},
          {"code", "0xaacc"},
          {"value", "1"},
          {"crc", "0xdf52"},
          {"crc.status", "bad"},
          {"info", "connect reply 1 [bad crc]"},
          {"expert", "Bad checksum: 0xDF52 on the wire, 0xDF53 computed"}}},
        {"bad checksum in a data frame, heuristic",
         badSample,
         Path::kOtherPorts,
         {{"kind", "data"},
          {"channel", "6"},
          {"pkg_count", "3"},
          {"timer_mark", "9"},
          {"sample", ""},
          {"crc.status", "bad"},
          {"info", "data ch 6 pkg 3 [bad crc]"},
          {"expert", "Bad checksum"}}},
        {"bad checksum in a command, heuristic",
         badCrcRate,
         Path::kOtherPorts,
         {{"kind", "command"},
          {"code", "0x00a4"},
          {"param", "3"},
          {"crc", "0xb7e5"},
          {"crc.status", "bad"},
          {"info", "rate 3 [bad crc]"},
          {"expert", "Bad checksum"}}},
        {"bad checksum in an address command, heuristic",
         badCrcAddress,
         Path::kOtherPorts,
         {{"kind", "command"},
          {"code", "0x00f5"},
          {"ip", "128.0.0.1"},
          {"port", "8001"},
          {"crc.status", "bad"},
          {"info", "server address 128.0.0.1:8001 [bad crc]"},
          {"expert", "Bad checksum"}}},
        {"bad checksum, Len off the datagram, heuristic", badCrcStart, Path::kOtherPorts, {}},
        {"bad checksum, channel 33, heuristic", badCrcChannel33, Path::kOtherPorts, {}},
        {"bad checksum, two bytes short, heuristic", badCrcDataShort, Path::kOtherPorts, {}},
        {"bad checksum, unknown reply code, heuristic", badCrcUnknownReply, Path::kOtherPorts, {}},
        {"only the sync word, heuristic", syncOnly, Path::kOtherPorts, {}},
        {"bad checksum",
         badCrcReply,
         Path::kDecodeAs,
         {{"kind", "reply"},
          {"code", "0xaacc"},
          {"value", "1"},
          {"crc", "0xdf52"},
          {"crc.status", "bad"},
          {"info", "connect reply 1 [bad crc]"},
          {"expert", "Bad checksum: 0xDF52 on the wire, 0xDF53 computed"}}},
        {"bad checksum in a data frame",
         badSample,
         Path::kDecodeAs,
         {{"kind", "data"},
          {"channel", "6"},
          {"pkg_count", "3"},
          {"timer_mark", "9"},
          {"sample", ""},
          {"crc.status", "bad"},
          {"info", "data ch 6 pkg 3 [bad crc]"},
          {"expert", "Bad checksum"}}},
        {"truncated reply",
         cutReply,
         Path::kDecodeAs,
         {{"kind", "reply"},
          {"code", "0xaacc"},
          {"value", "1"},
          {"crc", "0x0000"},
          {"crc.status", "bad"},
          {"info", "connect reply 1 [bad crc]"},
          {"expert", "Datagram of 10 bytes, the frame is 12: the missing bytes read as 0"}}},
        {"truncated ack",
         Built([](std::uint8_t* b) { return BuildAck(b, 3) - 2; }),
         Path::kDecodeAs,
         {{"kind", "command"},
          {"code", "0xa002"},
          {"channel", "3"},
          {"crc", "0x0000"},
          {"crc.status", "bad"},
          {"info", "ack ch 3 [bad crc]"},
          {"expert", "Bad checksum"}}},
        {"data Len 1001",
         WithLen(Data(4, 0, 0), 1001, DataCrcPos(1001)),
         Path::kDecodeAs,
         {{"kind", "data"},
          {"channel", "4"},
          {"pkg_count", "0"},
          {"timer_mark", "0"},
          {"sample", ""},
          {"crc.status", "bad"},
          {"info", "data ch 4 pkg 0 [bad: Len]"},
          {"expert", "Len 1001 above the data frame limit 1000: the host drops it"}}},
        {"reply Len 32",
         WithLen(Reply(RPL_BRD_CONNECTED, 1), 32, ReplyCrcPos(32)),
         Path::kDecodeAs,
         {{"kind", "reply"},
          {"code", "0xaacc"},
          {"value", "1"},
          {"crc.status", "bad"},
          {"info", "connect reply 1 [bad: Len]"},
          {"expert", "Len 32 above the reply limit 31: the host drops it"}}},
        {"reply with Addr 1",
         addrReply,
         Path::kDecodeAs,
         {{"kind", "reply"},
          {"code", "0xaadd"},
          {"value", "9"},
          {"crc.status", "good"},
          {"info", "di reply 0x0009"},
          {"expert", "a reply's Addr must be 0: the host drops it"}}},
        {"longer than the receive buffer",
         tooLong,
         Path::kDecodeAs,
         {{"kind", "data"},
          {"channel", "7"},
          {"pkg_count", "1"},
          {"timer_mark", "1"},
          {"sample", ""},
          {"crc.status", "bad"},
          {"info", "data ch 7 pkg 1 [bad: too long]"},
          {"expert", "Datagram of 3001 bytes, the host receives at most 3000: dropped unchecked"}}},
        {"not a frame", Bytes{0x12, 0x34, 0, 0, 2, 0, 0xCC, 0xAA}, Path::kDecodeAs, {}},
    };

    ScratchDir dir;
    const std::string pcap = dir.File("built.pcap");
    PcapWriter w;
    ASSERT_TRUE(w.Open(pcap));
    const std::uint32_t lo1 = korvat::net::HostToNet32(0x7F000001);
    const std::uint32_t lo2 = korvat::net::HostToNet32(0x7F000002);
    std::uint64_t t = 1'700'000'000'000'000;
    for (const auto& c : cases) {
        std::uint16_t from = kHostPort, to = kBoardPort;
        if (c.path == Path::kFromBoard) std::swap(from, to);
        if (c.path == Path::kOtherPorts) from = kOtherA, to = kOtherB;
        if (c.path == Path::kDecodeAs) from = kDecodeAsPeer, to = kDecodeAsPort;
        ASSERT_TRUE(w.Write(korvat::net::MakeAddr(lo1, from), korvat::net::MakeAddr(lo2, to),
                            c.frame.data(), c.frame.size(), t += 1000));
    }
    ASSERT_TRUE(w.Close());

    const auto d = Decode(pcap, kFields, {"-d", "udp.port==47000,korvat"});
    EXPECT_EQ(d.errors, "");
    ASSERT_EQ(d.rows.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        Row got = d.rows[k];
        Row want;
        for (const auto& [name, value] : c.expect)
            if (!value.empty() || name != "sample") want[FieldName(name)] = value;
        if (c.expect.count("sample") != 0 && c.expect.at("sample").empty()) {
            // Present, but the values are not the point of the case.
            EXPECT_EQ(got.count("korvat.sample"), 1u);
            got.erase("korvat.sample");
        }
        if (c.expect.empty()) {
            // Not decoded as korvat: nothing of korvat's.
            EXPECT_EQ(got.count("korvat.kind"), 0u);
            EXPECT_EQ(got.count("korvat.crc.status"), 0u);
            continue;
        }
        // Every decoded frame has these; compared only where a case names them.
        for (const char* always : {"korvat.sync", "korvat.addr", "korvat.len", "korvat.crc"}) {
            EXPECT_EQ(got.count(always), 1u) << always;
            if (want.count(always) == 0) got.erase(always);
        }
        if (want.count("_ws.expert.message") != 0) {
            const std::string part = want["_ws.expert.message"];
            EXPECT_NE(got["_ws.expert.message"].find(part), std::string::npos)
                << got["_ws.expert.message"];
            want.erase("_ws.expert.message");
            got.erase("_ws.expert.message");
        }
        EXPECT_EQ(got, want);
    }
}

// The range preference converts each sample as the host does at code format
// 0 (the board's facts are the reference): the ends of the code range and its
// middle land on the range's ends and middle.
TEST(Dissector, VoltsBesideCodes) {
    KORVAT_NEEDS_TSHARK();
    std::vector<std::int16_t> samples(kSamplesPerFrame, 0);
    samples[0] = -32768;
    samples[1] = 16384;
    samples[2] = 32767;
    const Bytes frame =
        Built([&](std::uint8_t* b) { return BuildDataFrame(b, 3, 1, 1, samples.data()); });
    ScratchDir dir;
    const std::string pcap = dir.File("volts.pcap");
    PcapWriter w;
    ASSERT_TRUE(w.Open(pcap));
    const std::uint32_t lo = korvat::net::HostToNet32(0x7F000001);
    ASSERT_TRUE(w.Write(korvat::net::MakeAddr(lo, kOtherA), korvat::net::MakeAddr(lo, kOtherB),
                        frame.data(), frame.size(), PcapWriter::NowMicros()));
    ASSERT_TRUE(w.Close());

    // The preference's value ("" for its default) and the range it names.
    std::vector<std::pair<std::string, int>> cases = {{"", -1}, {"none", -1}};
    for (unsigned code = 0; code < korvat::board::kRangeCodes; ++code)
        cases.emplace_back(std::to_string(code), static_cast<int>(code));
    for (const auto& [value, code] : cases) {
        SCOPED_TRACE("korvat.range:" + value);
        std::vector<std::string> options;
        if (!value.empty()) options = {"-o", "korvat.range:" + value};
        const auto d = Decode(pcap, {"korvat.sample", "korvat.volts"}, options);
        EXPECT_EQ(d.errors, "");
        ASSERT_EQ(d.rows.size(), 1u);
        const Row& r = d.rows[0];
        EXPECT_EQ(r.at("korvat.sample").rfind("-32768|16384|32767|0|", 0), 0u);
        if (code < 0) {
            EXPECT_EQ(r.count("korvat.volts"), 0u);
            continue;
        }
        ASSERT_EQ(r.count("korvat.volts"), 1u);
        std::vector<double> volts;
        std::istringstream in(r.at("korvat.volts"));
        for (std::string v; std::getline(in, v, '|');) volts.push_back(std::stod(v));
        ASSERT_EQ(volts.size(), kSamplesPerFrame);
        const auto range = korvat::board::RangeOf(static_cast<unsigned>(code));
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(volts[k],
                        samples[k] / korvat::board::kFormat0FullScale * range.scale + range.offset,
                        1e-9)
                << "sample " << k;
    }
}

// A port whose own dissector takes every datagram (DNS here) hides the
// heuristic unless heuristics go first; Decode As or that preference
// brings the frames back.
TEST(Dissector, PortTakenByAnotherProtocol) {
    KORVAT_NEEDS_TSHARK();
    ScratchDir dir;
    const std::string pcap = dir.File("dns-port.pcap");
    PcapWriter w;
    ASSERT_TRUE(w.Open(pcap));
    // A good reply, which the heuristic accepts on other ports, so only the port can keep it from
    // being decoded.
    const Bytes reply = Reply(RPL_BRD_CONNECTED, 1);
    const std::uint32_t lo = korvat::net::HostToNet32(0x7F000001);
    // Only the source port is 53; the destination is the ordinary host port. One end is enough for
    // the DNS dissector to take the datagram, and the Decode As option matches either end too.
    ASSERT_TRUE(w.Write(korvat::net::MakeAddr(lo, 53), korvat::net::MakeAddr(lo, kHostPort),
                        reply.data(), reply.size(), PcapWriter::NowMicros()));
    ASSERT_TRUE(w.Close());
    // Hides the Case of the outer scope inside this test; here only the tshark options and the
    // expected kind vary, and the capture stays the same.
    struct Case {
        std::vector<std::string> options;
        const char* kind;  // "" for not decoded as korvat
    };
    const Case cases[] = {
        {{}, ""},
        {{"-o", "udp.try_heuristic_first:TRUE"}, "reply"},
        {{"-d", "udp.port==53,korvat"}, "reply"},
    };
    for (const auto& c : cases) {
        // Element 1 is the setting that follows -o or -d, which tells the runs apart in a failure
        // message. The default run has no options and so no such element.
        SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[1]);
        const auto d = Decode(pcap, {"korvat.kind", "_ws.col.Info"}, c.options);
        EXPECT_EQ(d.errors, "");
        // The packet has to give a row even when it is not decoded as korvat. Otherwise a lost
        // packet would look like the expected result of the first case.
        ASSERT_EQ(d.rows.size(), 1u);
        const Row& r = d.rows[0];
        // An absent kind is read as empty text, so one comparison serves both outcomes.
        EXPECT_EQ(r.count("korvat.kind") ? r.at("korvat.kind") : "", c.kind);
        // When DNS keeps the packet, the info column is its own and says nothing about korvat, so
        // it is checked only for the runs that bring the frame back.
        if (*c.kind != '\0') {
            EXPECT_EQ(r.at("_ws.col.Info"), "connect reply 1");
        }
    }
}

}  // namespace
