// A loopback UDP peer for tests: stands where a board would, on 127.x.y.z.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/socket.h"

namespace korvat::test {

struct Datagram {
    std::vector<std::uint8_t> bytes;
    net::SockAddrV4 source;
};

class Peer {
  public:
    // Binds ip (a 127.x.y.z text) at an ephemeral port, or at port if given.
    explicit Peer(const char* ip = "127.0.0.1", std::uint16_t port = 0);
    std::uint16_t Port() const { return port_; }
    const std::string& Ip() const { return ip_; }
    net::SockAddrV4 Addr() const;
    void SendTo(const std::vector<std::uint8_t>& bytes, std::uint16_t port,
                const char* ip = "127.0.0.1");
    void SendTo(const std::uint8_t* bytes, std::size_t len, std::uint16_t port,
                const char* ip = "127.0.0.1");
    // Next datagram within timeoutMs, or nothing.
    std::optional<Datagram> Receive(int timeoutMs = 2000);
    // Next datagram into buf within timeoutMs: its size, or nothing. For
    // busy peers: no allocation per datagram.
    std::optional<std::size_t> ReceiveInto(std::uint8_t* buf, std::size_t cap, int timeoutMs,
                                           net::SockAddrV4* source = nullptr);
    // Drains and returns everything that arrives within quietMs of silence.
    std::vector<Datagram> Drain(int quietMs = 100);

  private:
    std::string ip_;
    std::uint16_t port_ = 0;
    net::UdpSocket socket_;
};

// Polls cond every millisecond until it holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 3000);

}  // namespace korvat::test
