#include "pcap_writer.h"

#include <chrono>
#include <vector>

namespace korvat::test {

namespace {

constexpr std::uint32_t kLinkTypeRawIpv4 = 101;  // LINKTYPE_RAW: packets start with the IP header
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kMaxPayload = 65535 - kIpHeader - kUdpHeader;

// The file's own fields are in the writer's byte order (the magic number
// tells readers which); packet bytes are in network order.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 2);
}
void PutNet16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
// Addresses and ports arrive in network order already: copy their bytes.
void PutRaw(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

std::uint16_t IpChecksum(const std::uint8_t* h, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k + 1 < n; k += 2)
        sum += static_cast<std::uint32_t>(h[k] << 8 | h[k + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

}  // namespace

PcapWriter::~PcapWriter() {
    Close();
}

bool PcapWriter::Open(const std::string& path) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    std::vector<std::uint8_t> h;
    Put32(h, 0xA1B2C3D4);  // microsecond timestamps
    Put16(h, 2);
    Put16(h, 4);
    Put32(h, 0);      // time zone
    Put32(h, 0);      // accuracy
    Put32(h, 65535);  // snapshot length: whole datagrams
    Put32(h, kLinkTypeRawIpv4);
    ok_ = std::fwrite(h.data(), 1, h.size(), file_) == h.size() && std::fflush(file_) == 0;
    return ok_;
}

bool PcapWriter::Write(const net::SockAddrV4& src, const net::SockAddrV4& dst,
                       const std::uint8_t* data, std::size_t len, std::uint64_t unixMicros) {
    if (file_ == nullptr || len > kMaxPayload) return false;
    const auto total = static_cast<std::uint16_t>(kIpHeader + kUdpHeader + len);
    std::vector<std::uint8_t> r;
    r.reserve(16 + total);
    Put32(r, static_cast<std::uint32_t>(unixMicros / 1'000'000));
    Put32(r, static_cast<std::uint32_t>(unixMicros % 1'000'000));
    Put32(r, total);
    Put32(r, total);
    const std::size_t ip = r.size();
    r.push_back(0x45);  // IPv4, 20-byte header
    r.push_back(0);
    PutNet16(r, total);
    PutNet16(r, ipId_++);
    PutNet16(r, 0x4000);  // don't fragment
    r.push_back(64);      // TTL
    r.push_back(17);      // UDP
    PutNet16(r, 0);       // checksum, filled in below
    PutRaw(r, &src.addr, 4);
    PutRaw(r, &dst.addr, 4);
    const std::uint16_t sum = IpChecksum(r.data() + ip, kIpHeader);
    r[ip + 10] = static_cast<std::uint8_t>(sum >> 8);
    r[ip + 11] = static_cast<std::uint8_t>(sum & 0xFF);
    PutRaw(r, &src.port, 2);
    PutRaw(r, &dst.port, 2);
    PutNet16(r, static_cast<std::uint16_t>(kUdpHeader + len));
    PutNet16(r, 0);  // no UDP checksum, as IPv4 allows
    if (len > 0) PutRaw(r, data, len);
    const bool written =
        std::fwrite(r.data(), 1, r.size(), file_) == r.size() && std::fflush(file_) == 0;
    ok_ = ok_ && written;
    return written;
}

std::uint64_t PcapWriter::NowMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool PcapWriter::Close() {
    if (file_ == nullptr) return ok_;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    ok_ = ok_ && closed;
    return ok_;
}

}  // namespace korvat::test
