/*
 * Lays out pcap, IPv4 and UDP headers byte by byte in the caller's buffer, little-endian for the
 * pcap fields and network order for the rest. Checksums are built in stages: Sum adds up one piece
 * after another, and InternetChecksum adds the last piece, folds the carries and complements. The
 * payload is read only for the UDP checksum and is not copied.
 */
#include "sim/pcap.h"

#include <cstring>

namespace korvat::sim::pcap {

namespace {
void Le32(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void Be16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
// Network order in memory is the address's bytes as they stand.
void Addr(std::uint8_t* p, std::uint32_t addrNetOrder) {
    std::memcpy(p, &addrNetOrder, 4);
}
// An odd last byte counts as the high half of a word padded with zero: 01 02 03 adds 0x0102 +
// 0x0300 = 0x0402. When a sum is chained over pieces, only the last may therefore have an odd
// length.
std::uint32_t Sum(const std::uint8_t* data, std::size_t len, std::uint32_t sum) {
    std::size_t k = 0;
    for (; k + 1 < len; k += 2) sum += static_cast<std::uint32_t>(data[k] << 8 | data[k + 1]);
    if (k < len) sum += static_cast<std::uint32_t>(data[k] << 8);
    // Folded now and then so that a 64 KiB payload cannot overflow.
    return (sum & 0xFFFF) + (sum >> 16);
}
}  // namespace

void FileHeader(std::uint8_t* out) {
    Le32(out, kMagicMicroseconds);
    out[4] = 2;  // version 2.4
    out[5] = 0;
    out[6] = 4;
    out[7] = 0;
    Le32(out + 8, 0);   // time zone: UTC
    Le32(out + 12, 0);  // accuracy
    Le32(out + 16, kSnapLen);
    Le32(out + 20, kLinkTypeRaw);
}

std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t len, std::uint32_t partial) {
    // Sum folds just once, which can leave a carry: 0x1FFFF becomes 0x10000, and the loop brings
    // that down to 1 before the complement gives 0xFFFE.
    std::uint32_t sum = Sum(data, len, partial);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void RecordHeaders(std::uint8_t* out, std::uint64_t timeNs, const Endpoint& from,
                   const Endpoint& to, const std::uint8_t* payload, std::size_t len,
                   std::uint16_t ipId) {
    const auto udpLen = static_cast<std::uint32_t>(kUdpHeaderSize + len);
    const std::uint32_t ipLen = kIpHeaderSize + udpLen;
    Le32(out, static_cast<std::uint32_t>(timeNs / 1'000'000'000));
    // The remainder below a microsecond is cut off: 1,500,000,999 ns is stored as 1 s and 500,000
    // us.
    Le32(out + 4, static_cast<std::uint32_t>(timeNs % 1'000'000'000 / 1000));
    // Captured and original length are equal because packets are stored whole; with len up to
    // kMaxPayload, ipLen stays within kSnapLen.
    Le32(out + 8, ipLen);
    Le32(out + 12, ipLen);

    std::uint8_t* ip = out + kRecordHeaderSize;
    ip[0] = 0x45;  // version 4, 5 words
    ip[1] = 0;
    Be16(ip + 2, ipLen);
    Be16(ip + 4, ipId);
    Be16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;            // time to live
    ip[9] = 17;            // UDP
    // The checksum covers its own field, which must be zero while the sum is taken; the real value
    // goes in once the addresses are in place.
    Be16(ip + 10, 0);
    Addr(ip + 12, from.addr);
    Addr(ip + 16, to.addr);
    Be16(ip + 10, InternetChecksum(ip, kIpHeaderSize));

    std::uint8_t* udp = ip + kIpHeaderSize;
    Be16(udp, from.port);
    Be16(udp + 2, to.port);
    Be16(udp + 4, udpLen);
    // Zero for the same reason as in the IP header. The sum below also reads the addresses back
    // from ip + 12, so they must already be written.
    Be16(udp + 6, 0);
    // Pseudo-header: both addresses, protocol, UDP length.
    std::uint32_t sum = Sum(ip + 12, 8, 17 + udpLen);
    sum = Sum(udp, kUdpHeaderSize, sum);
    std::uint16_t check = InternetChecksum(payload, len, sum);
    if (check == 0) check = 0xFFFF;  // 0 would mean "no checksum"
    Be16(udp + 6, check);
}

}  // namespace korvat::sim::pcap
