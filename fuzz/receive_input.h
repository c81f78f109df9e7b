// Input of the receive fuzzer: a fixed header that sets the driver object's
// state, followed by the datagram itself. Shared by the fuzzer and by the
// program that writes its seed corpus, so the layout lives only here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvat::fuzz {

// Bits of ReceiveHeader::flags.
inline constexpr std::uint8_t kSampling = 1 << 0;    // StartSample before the datagram
inline constexpr std::uint8_t kBoardNamed = 1 << 1;  // board moved to 127.0.0.1 (else never set: 0)
inline constexpr std::uint8_t kFixCrc = 1 << 2;      // write the matching CRC where Len puts it
inline constexpr std::uint8_t kCallbacks = 1 << 3;   // all four callbacks registered
inline constexpr std::uint8_t kTwice = 1 << 4;       // the same datagram arrives twice

// Where the datagram comes from (ReceiveHeader::source % 3).
enum class Source : std::uint8_t { kBoard = 0, kBoardOtherPort = 1, kStranger = 2 };

struct ReceiveHeader {
    std::uint8_t flags = kSampling | kCallbacks;
    std::uint8_t source = 0;
    std::uint16_t range = 1;      // passed to SetAnalogInputRange as it is
    std::int32_t codeFormat = 0;  // stored into m_nCodeFormat as it is
    std::uint16_t divisor = 1;    // every channel's divisor
};

inline constexpr std::size_t kHeaderBytes = 10;

inline bool ParseHeader(const std::uint8_t* data, std::size_t size, ReceiveHeader* h) {
    if (size < kHeaderBytes) return false;
    h->flags = data[0];
    h->source = data[1];
    std::memcpy(&h->range, data + 2, 2);
    std::memcpy(&h->codeFormat, data + 4, 4);
    std::memcpy(&h->divisor, data + 8, 2);
    return true;
}

inline std::vector<std::uint8_t> WriteInput(const ReceiveHeader& h, const std::uint8_t* datagram,
                                            std::size_t len) {
    std::vector<std::uint8_t> out(kHeaderBytes + len);
    out[0] = h.flags;
    out[1] = h.source;
    std::memcpy(out.data() + 2, &h.range, 2);
    std::memcpy(out.data() + 4, &h.codeFormat, 4);
    std::memcpy(out.data() + 8, &h.divisor, 2);
    if (len > 0) std::memcpy(out.data() + kHeaderBytes, datagram, len);
    return out;
}

}  // namespace korvat::fuzz
