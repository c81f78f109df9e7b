// korvat sim --capture, read back with tshark: every datagram both ways with
// its real addresses, ports and bytes, and a whole file after Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "run_tool.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using namespace korvat::frame;

bool HaveTshark() {
    return std::system("tshark -v > /dev/null 2>&1") == 0;
}

std::string Hex(const std::uint8_t* bytes, std::size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t k = 0; k < len; ++k) {
        s += digits[bytes[k] >> 4];
        s += digits[bytes[k] & 15];
    }
    return s;
}

struct Seen {
    std::string from, to, payload;  // "a.b.c.d:port", hex
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.from << " > " << s.to << " " << s.payload.substr(0, 24);
}

// What tshark reads from a capture, one datagram a line, with both checksums
// checked (1 = good). Empty, with the reason in *why, if it cannot read it.
std::vector<Seen> Tshark(const Scratch& dir, const std::string& pcap, std::string* why) {
    const std::string out = dir.Path("tshark.txt");
    const std::string cmd =
        "tshark -r '" + pcap +
        "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -E separator=' ' "
        "-e ip.checksum.status -e udp.checksum.status -e ip.src -e udp.srcport -e ip.dst "
        "-e udp.dstport -e udp.payload > '" +
        out + "' 2> '" + out + ".err'";
    std::vector<Seen> seen;
    if (std::system(cmd.c_str()) != 0) {
        *why = "tshark failed: " + ReadFile(out + ".err");
        return seen;
    }
    std::istringstream in(ReadFile(out));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string ipOk, udpOk, src, sport, dst, dport, payload;
        f >> ipOk >> udpOk >> src >> sport >> dst >> dport >> payload;
        if (ipOk != "1" || udpOk != "1") *why = "checksum not good: " + line;
        seen.push_back({src + ":" + sport, dst + ":" + dport, payload});
    }
    return seen;
}

std::uint16_t FreePort() {
    Peer probe;
    return probe.Port();
}

// Waits until the tool says where its board is: from then on it hears.
bool Listening(const Scratch& dir) {
    return WaitFor(
        [&] {
            return ReadFile(dir.Path("stdout.txt")).find("simulated board at") != std::string::npos;
        },
        10000);
}

// Sends a command to the board and keeps it in *sent.
void Command(Peer& host, std::uint16_t port, std::uint16_t addr, std::uint16_t cmd,
             std::vector<std::uint16_t> payload, std::vector<Seen>* sent) {
    std::uint8_t buf[kSendBufSize];
    const std::size_t n = BuildCommand(buf, addr, cmd, payload.data(), payload.size());
    host.SendTo(buf, n, port);
    sent->push_back({host.Ip() + ":" + std::to_string(host.Port()),
                     "127.0.0.1:" + std::to_string(port), Hex(buf, n)});
}

TEST(SimCapture, HoldsEveryDatagramBothWaysWithItsAddresses) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    Scratch dir;
    const std::uint16_t port = FreePort();
    const std::string board = "127.0.0.1:" + std::to_string(port);
    const std::string pcap = dir.Path("run.pcap");
    // Stray datagrams come from another loopback address: the capture must
    // say so.
    const auto tool =
        dir.Start({"sim", "--port", std::to_string(port), "--pacing", "ack", "--rounds", "4",
                   "--foreign", "0.1", "--fault-seed", "5", "--di-period", "0", "--capture", pcap});
    ASSERT_TRUE(Listening(dir)) << ReadFile(dir.Path("stderr.txt"));
    Peer host;
    const std::string me = host.Ip() + ":" + std::to_string(host.Port());
    std::vector<Seen> sent, received;
    Command(host, port, ADDR_BOARD, CMD_BRD_CONNECT, {}, &sent);
    Command(host, port, ADDR_SAMPLING, CMD_START_SAMPLE, {}, &sent);
    std::uint8_t buf[kRcvBufSize];
    std::uint8_t ack[kSendBufSize];
    std::size_t data = 0;
    net::SockAddrV4 source;
    while (auto got = host.ReceiveInto(buf, sizeof buf, 1000, &source)) {
        char from[32];
        net::FormatAddr(source, from, sizeof from);
        received.push_back({from, me, Hex(buf, *got)});
        if (*got == kDataFrameSize && std::string(from) == board) {
            ++data;
            const std::size_t a = BuildAck(ack, ReadWord(buf, kPosAddr));
            host.SendTo(ack, a, port);
            sent.push_back({me, board, Hex(ack, a)});
        }
    }
    EXPECT_EQ(data, 4u * 32);
    tool->Signal(SIGINT);
    const ToolRun r = tool->Wait(20000);
    ASSERT_EQ(r.code, 0) << r.err;

    std::string why;
    const std::vector<Seen> seen = Tshark(dir, pcap, &why);
    ASSERT_TRUE(why.empty()) << why;
    std::vector<Seen> in, out;
    for (const Seen& s : seen) (s.to == board ? in : out).push_back(s);
    EXPECT_EQ(in, sent);
    EXPECT_EQ(out, received);
    std::size_t strays = 0;
    for (const Seen& s : out) strays += s.from != board;
    EXPECT_GT(strays, 0u);
    EXPECT_NE(r.out.find("captured " + std::to_string(seen.size()) + " datagrams to " + pcap),
              std::string::npos)
        << r.out;
}

// Ctrl-C in the middle of a fast stream: the file ends with a whole record
// and holds every datagram the tool says it captured.
TEST(SimCapture, IsWholeAfterCtrlC) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    Scratch dir;
    const std::uint16_t port = FreePort();
    const std::string pcap = dir.Path("fast.pcap");
    const auto tool = dir.Start({"sim", "--port", std::to_string(port), "--capture", pcap});
    ASSERT_TRUE(Listening(dir)) << ReadFile(dir.Path("stderr.txt"));
    Peer host;
    std::vector<Seen> sent;
    Command(host, port, ADDR_RATE, CMD_SET_PARAM, {3}, &sent);  // 6,400 frames/s
    Command(host, port, ADDR_SAMPLING, CMD_START_SAMPLE, {}, &sent);
    std::uint8_t buf[kRcvBufSize];
    // A good many rounds, then Ctrl-C while the board streams.
    std::size_t data = 0;
    while (data < 3000 && host.ReceiveInto(buf, sizeof buf, 2000)) ++data;
    ASSERT_EQ(data, 3000u);
    tool->Signal(SIGINT);
    const ToolRun r = tool->Wait(20000);
    ASSERT_EQ(r.code, 0) << r.err;

    std::string why;
    const std::vector<Seen> seen = Tshark(dir, pcap, &why);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_GT(seen.size(), 3000u);
    EXPECT_NE(
        r.out.find("captured " + std::to_string(seen.size()) + " datagrams to " + pcap + "\n"),
        std::string::npos)
        << r.out;
    // tshark reads a torn last record without complaint: count the bytes too.
    std::ifstream f(pcap, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t at = 24;
    std::size_t records = 0;
    while (at + 16 <= bytes.size()) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at + 8);
        at += 16 + (h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::size_t>(h[3]) << 24);
        ++records;
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(records, seen.size());
}

}  // namespace
}  // namespace korvat::test
