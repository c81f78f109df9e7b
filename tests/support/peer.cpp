/*
 * Plays the remote end of a UDP conversation in tests. The constructor binds one socket, and
 * sending and receiving both go through it, so replies carry the address that Addr reports.
 * Receives wait for readability first, which turns a silent driver into an empty result instead of
 * a hang.
 */
#include "support/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace korvat::test {

Peer::Peer(const char* ip, std::uint16_t port) : ip_(ip) {
    std::uint32_t addr = 0;
    if (!net::ParseIpv4(ip, &addr)) throw std::runtime_error("bad peer address");
    net::Failure f;
    if (!socket_.Open(port, 1 << 20, &f, addr))
        throw std::runtime_error(std::string("peer: ") + f.what);
    port_ = socket_.LocalPort();
}

net::SockAddrV4 Peer::Addr() const {
    std::uint32_t addr = 0;
    net::ParseIpv4(ip_.c_str(), &addr);
    return net::MakeAddr(addr, port_);
}

void Peer::SendTo(const std::vector<std::uint8_t>& bytes, std::uint16_t port, const char* ip) {
    SendTo(bytes.data(), bytes.size(), port, ip);
}

void Peer::SendTo(const std::uint8_t* bytes, std::size_t len, std::uint16_t port, const char* ip) {
    std::uint32_t addr = 0;
    // A failed ASSERT returns from this void function, so a refused address sends nothing.
    ASSERT_TRUE(net::ParseIpv4(ip, &addr));
    // Tests only ever talk over loopback.
    ASSERT_EQ(net::NetToHost32(addr) >> 24, 127u);
    socket_.SendTo(bytes, len, net::MakeAddr(addr, port));
}

std::optional<Datagram> Peer::Receive(int timeoutMs) {
    if (!socket_.WaitReadable(timeoutMs)) return std::nullopt;
    Datagram d;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut. An empty
    // datagram yields empty bytes, not nullopt.
    d.bytes.resize(65536);
    const long n = socket_.Receive(d.bytes.data(), d.bytes.size(), &d.source);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
}

std::optional<std::size_t> Peer::ReceiveInto(std::uint8_t* buf, std::size_t cap, int timeoutMs,
                                             net::SockAddrV4* source) {
    if (!socket_.WaitReadable(timeoutMs)) return std::nullopt;
    net::SockAddrV4 from;
    const long n = socket_.Receive(buf, cap, source ? source : &from);
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

// The wait starts again after each datagram, so quietMs limits the gap between datagrams, not the
// whole call.
std::vector<Datagram> Peer::Drain(int quietMs) {
    std::vector<Datagram> out;
    while (auto d = Receive(quietMs)) out.push_back(std::move(*d));
    return out;
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A last look, for a condition that came true during the final sleep.
    return cond();
}

}  // namespace korvat::test
