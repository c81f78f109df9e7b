// The socket layer's parts that need no system call: byte order, address
// text, the start-up seam and the hand-out of a received batch.
#include "protocol/socket.h"

#include <cstdio>
#include <cstring>

#include "protocol/startup_seam.h"

namespace korvat::net {

namespace {
std::atomic<const StartupSeam*> g_startupSeam{nullptr};

constexpr std::uint8_t Byte(std::uint32_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}
}  // namespace

void InstallStartupSeam(const StartupSeam* seam) {
    g_startupSeam.store(seam);
}
int InjectedStartupFailure() {
    const StartupSeam* seam = g_startupSeam.load();
    return seam != nullptr ? seam->StartupFailure() : 0;
}

// Four decimal numbers 0-255 joined by dots, no sign, no leading zero and
// nothing around them: the text inet_pton takes as IPv4.
bool ParseIpv4(const char* text, std::uint32_t* addrNetOrder) {
    if (text == nullptr) return false;
    std::uint8_t bytes[4];
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        if (*text < '0' || *text > '9') return false;
        if (text[0] == '0' && text[1] >= '0' && text[1] <= '9') return false;
        unsigned v = 0;
        while (*text >= '0' && *text <= '9') {
            v = v * 10 + static_cast<unsigned>(*text++ - '0');
            if (v > 255) return false;
        }
        bytes[part] = static_cast<std::uint8_t>(v);
    }
    if (*text != '\0') return false;
    if (addrNetOrder) std::memcpy(addrNetOrder, bytes, sizeof bytes);
    return true;
}

// Network order: the most significant byte first in memory, whatever the host.
std::uint16_t HostToNet16(std::uint16_t v) {
    const std::uint8_t b[2] = {Byte(v >> 8), Byte(v)};
    std::uint16_t n;
    std::memcpy(&n, b, sizeof n);
    return n;
}
std::uint16_t NetToHost16(std::uint16_t v) {
    std::uint8_t b[2];
    std::memcpy(b, &v, sizeof b);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}
std::uint32_t HostToNet32(std::uint32_t v) {
    const std::uint8_t b[4] = {Byte(v >> 24), Byte(v >> 16), Byte(v >> 8), Byte(v)};
    std::uint32_t n;
    std::memcpy(&n, b, sizeof n);
    return n;
}
std::uint32_t NetToHost32(std::uint32_t v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, sizeof b);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

SockAddrV4 MakeAddr(std::uint32_t addrNetOrder, std::uint16_t portHostOrder) {
    SockAddrV4 a;
    a.family = kAfInet;
    a.port = HostToNet16(portHostOrder);
    a.addr = addrNetOrder;
    return a;
}

void FormatAddr(const SockAddrV4& a, char* out, std::size_t size) {
    std::uint8_t b[4];
    std::memcpy(b, &a.addr, sizeof b);
    std::snprintf(out, size, "%u.%u.%u.%u:%u", unsigned{b[0]}, unsigned{b[1]}, unsigned{b[2]},
                  unsigned{b[3]}, unsigned{NetToHost16(a.port)});
}

long UdpSocket::ReceiveNext(ReceiveBatch& batch, const std::uint8_t** data, SockAddrV4* source,
                            std::int64_t* stampNs) {
    // A stop is seen between the datagrams of one batch too.
    if (woken_.load(std::memory_order_relaxed)) return kClosed;
    if (batch.next >= batch.count && !Fill(batch)) return kClosed;
    const std::size_t i = batch.next++;
    *data = batch.data[i];
    *source = batch.source[i];
    if (stampNs) *stampNs = batch.stampNs[i];
    return batch.size[i];
}

}  // namespace korvat::net
