// Captures of the simulated board's traffic: pcap records whose IPv4 and UDP
// headers a reader accepts, and a capture file that holds whole records only,
// whatever the buffer could take.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "protocol/socket.h"
#include "sim/capture.h"
#include "sim/pcap.h"

namespace korvat::test {
namespace {

namespace pcap = sim::pcap;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// Ones' complement sum of big-endian words, folded: 0xFFFF over data that
// carries its own valid checksum.
std::uint16_t OnesSum(const Bytes& data) {
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < data.size(); k += 2)
        sum += static_cast<std::uint64_t>(data[k]) << 8 | (k + 1 < data.size() ? data[k + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

sim::Endpoint At(const char* ip, std::uint16_t port) {
    sim::Endpoint e;
    EXPECT_TRUE(net::ParseIpv4(ip, &e.addr));
    e.port = port;
    return e;
}

Bytes Record(const Bytes& payload, std::uint64_t timeNs = 1'700'000'000'123'456'789ULL) {
    Bytes r(pcap::kRecordOverhead);
    pcap::RecordHeaders(r.data(), timeNs, At("127.0.0.1", 50123), At("127.0.5.6", 8000),
                        payload.data(), payload.size(), 7);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

TEST(Pcap, RecordsCarryValidIpv4AndUdpHeaders) {
    for (const std::size_t len :
         {std::size_t{0}, std::size_t{1}, std::size_t{18}, std::size_t{1014}, pcap::kMaxPayload}) {
        SCOPED_TRACE(len);
        Bytes payload(len);
        for (std::size_t k = 0; k < len; ++k) payload[k] = static_cast<std::uint8_t>(k * 37 + 5);
        const Bytes r = Record(payload);
        const std::uint8_t* h = r.data();
        EXPECT_EQ(Le32(h), 1'700'000'000u);
        EXPECT_EQ(Le32(h + 4), 123'456u);  // microseconds
        EXPECT_EQ(Le32(h + 8), 28 + len);
        EXPECT_EQ(Le32(h + 12), 28 + len);
        const std::uint8_t* ip = h + pcap::kRecordHeaderSize;
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(Be16(ip + 2), 28 + len);
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(Bytes(ip + 12, ip + 20), (Bytes{127, 0, 0, 1, 127, 0, 5, 6}));
        EXPECT_EQ(OnesSum(Bytes(ip, ip + 20)), 0xFFFF);
        const std::uint8_t* udp = ip + 20;
        EXPECT_EQ(Be16(udp), 50123);
        EXPECT_EQ(Be16(udp + 2), 8000);
        EXPECT_EQ(Be16(udp + 4), 8 + len);
        // The UDP checksum covers a pseudo-header of addresses, protocol and length.
        Bytes covered(ip + 12, ip + 20);
        covered.insert(covered.end(), {0, 17, udp[4], udp[5]});
        covered.insert(covered.end(), udp, r.data() + r.size());
        EXPECT_EQ(OnesSum(covered), 0xFFFF);
        EXPECT_EQ(Bytes(udp + 8, r.data() + r.size()), payload);
    }
}

// A datagram whose checksum comes out as 0 is sent with 0xFFFF: 0 would say
// it carries none.
TEST(Pcap, AZeroUdpChecksumIsWrittenAsAllOnes) {
    const Bytes zeros = Record({0, 0});
    const std::uint8_t* check = zeros.data() + pcap::kRecordHeaderSize + 20 + 6;
    // A payload word equal to that checksum makes the sum come out all ones.
    const Bytes r = Record({check[0], check[1]});
    EXPECT_EQ(Be16(r.data() + pcap::kRecordHeaderSize + 20 + 6), 0xFFFF);
}

struct ReadBack {
    std::uint32_t linkType = 0;
    std::vector<Bytes> payloads;
    bool whole = true;  // the file ends where a record ends
};

ReadBack ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ReadBack out;
    if (f.size() < pcap::kFileHeaderSize || Le32(f.data()) != pcap::kMagicMicroseconds) {
        out.whole = false;
        return out;
    }
    out.linkType = Le32(f.data() + 20);
    std::size_t at = pcap::kFileHeaderSize;
    while (at < f.size()) {
        if (f.size() - at < pcap::kRecordHeaderSize) break;
        const std::uint32_t caplen = Le32(f.data() + at + 8);
        if (f.size() - at - pcap::kRecordHeaderSize < caplen) break;
        const std::uint8_t* pkt = f.data() + at + pcap::kRecordHeaderSize;
        out.payloads.emplace_back(pkt + 28, pkt + caplen);
        at += pcap::kRecordHeaderSize + caplen;
    }
    out.whole = at == f.size();
    return out;
}

class CaptureFile : public ::testing::Test {
  protected:
    std::string path_ =
        (std::filesystem::temp_directory_path() /
         ("korvat-capture-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
          "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap"))
            .string();
    void TearDown() override { std::filesystem::remove(path_); }
};

// Datagrams come from the board's thread while the writer writes: every one
// that was taken is in the file, in order, and only whole records.
TEST_F(CaptureFile, HoldsEveryDatagramTakenInOrder) {
    sim::Capture capture;
    std::string why;
    ASSERT_TRUE(capture.Open(path_, &why)) << why;
    constexpr int kDatagrams = 5000;
    std::thread board([&] {
        Bytes d(1014);
        for (int k = 0; k < kDatagrams; ++k) {
            d[0] = static_cast<std::uint8_t>(k);
            d[1] = static_cast<std::uint8_t>(k >> 8);
            capture.Datagram(At("127.0.0.1", 8000), At("127.0.0.1", 40000), d.data(),
                             static_cast<std::size_t>(k % 2 ? 1014 : 18));
        }
    });
    board.join();
    ASSERT_TRUE(capture.Close(&why)) << why;
    EXPECT_EQ(capture.Written() + capture.Missed(), std::uint64_t{kDatagrams});
    const ReadBack r = ReadFile(path_);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.linkType, pcap::kLinkTypeRaw);
    ASSERT_EQ(r.payloads.size(), capture.Written());
    // Those left out (none unless the disk stalled for long) leave gaps, not disorder.
    int last = -1;
    for (const Bytes& p : r.payloads) {
        const int k = p[0] | p[1] << 8;
        EXPECT_GT(k, last);
        EXPECT_EQ(p.size(), k % 2 ? 1014u : 18u);
        last = k;
    }
}

// A buffer too small for a burst leaves datagrams out and counts them; the
// file stays whole. Every tenth datagram is larger than the whole buffer,
// so some are left out however fast the writer keeps up with the rest.
TEST_F(CaptureFile, ABurstLargerThanTheBufferIsCountedNotTorn) {
    sim::Capture capture(8 * 1024);
    ASSERT_TRUE(capture.Open(path_));
    const Bytes d(1014, 0xA5);
    const Bytes big(9000, 0x5A);
    for (int k = 0; k < 100; ++k) {
        const Bytes& b = k % 10 == 9 ? big : d;
        capture.Datagram(At("127.0.0.1", 8000), At("127.0.0.1", 40000), b.data(), b.size());
    }
    ASSERT_TRUE(capture.Close());
    EXPECT_GE(capture.Missed(), 10u);
    EXPECT_EQ(capture.Written() + capture.Missed(), 100u);
    const ReadBack r = ReadFile(path_);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.payloads.size(), capture.Written());
    for (const Bytes& p : r.payloads) EXPECT_EQ(p, d);
    // After Close nothing more is taken.
    capture.Datagram(At("127.0.0.1", 8000), At("127.0.0.1", 40000), d.data(), d.size());
    EXPECT_EQ(capture.Missed() + capture.Written(), 101u);
}

TEST_F(CaptureFile, RefusesAFileItCannotWrite) {
    sim::Capture capture;
    std::string why;
    EXPECT_FALSE(capture.Open(path_ + ".d/no/such/folder/c.pcap", &why));
    EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
    EXPECT_TRUE(capture.Close());
}

}  // namespace
}  // namespace korvat::test
