// The pcap capture file format, for IPv4/UDP datagrams: the file header and
// one record per datagram with link type raw IPv4, so that every record is
// an IPv4 header, a UDP header (both with valid checksums) and the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/tap.h"

namespace korvat::sim::pcap {

inline constexpr std::uint32_t kMagicMicroseconds = 0xA1B2C3D4;
inline constexpr std::uint32_t kLinkTypeRaw = 101;  // LINKTYPE_RAW: packets begin with IPv4
inline constexpr std::uint32_t kSnapLen = 65535;
inline constexpr std::size_t kFileHeaderSize = 24;
inline constexpr std::size_t kRecordHeaderSize = 16;
inline constexpr std::size_t kIpHeaderSize = 20;
inline constexpr std::size_t kUdpHeaderSize = 8;
// Bytes a record adds to its payload.
inline constexpr std::size_t kRecordOverhead = kRecordHeaderSize + kIpHeaderSize + kUdpHeaderSize;
// The largest UDP payload an IPv4 datagram holds.
inline constexpr std::size_t kMaxPayload = 65535 - kIpHeaderSize - kUdpHeaderSize;

// Writes the 24-byte file header (little-endian, microsecond timestamps).
void FileHeader(std::uint8_t* out);

// Writes the record header and the IPv4 and UDP headers of a datagram
// (kRecordOverhead bytes); the payload follows them in the file. len must
// not exceed kMaxPayload. timeNs: UTC nanoseconds since 1970; ipId: the
// IPv4 identification field.
void RecordHeaders(std::uint8_t* out, std::uint64_t timeNs, const Endpoint& from,
                   const Endpoint& to, const std::uint8_t* payload, std::size_t len,
                   std::uint16_t ipId);

// The Internet checksum (ones' complement of the ones' complement sum of
// 16-bit big-endian words) of data, started from a partial sum.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t len,
                               std::uint32_t partial = 0);

}  // namespace korvat::sim::pcap
