// A view of the simulated board's traffic: every datagram it receives and
// sends, with both ends, for captures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvat::sim {

// One end of a datagram: IPv4 address in network order, port in host order.
struct Endpoint {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
};

class Tap {
  public:
    virtual ~Tap() = default;
    // Called on the board's thread for each datagram as it is received or
    // sent. It must return quickly and must not call the simulator.
    virtual void Datagram(const Endpoint& from, const Endpoint& to, const std::uint8_t* data,
                          std::size_t len) = 0;
};

}  // namespace korvat::sim
