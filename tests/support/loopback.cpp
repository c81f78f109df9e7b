/*
 * Sends one real datagram between two loopback sockets to learn whether the receiver sees the
 * sender's bound address, and keeps the answer for later callers.
 */
#include "support/loopback.h"

#include <cstdint>

#include "protocol/socket.h"

namespace korvat::test {

namespace {
// A failed bind or a timeout also counts as no.
bool Probe() {
    std::uint32_t one = 0, two = 0;
    if (!net::ParseIpv4("127.0.0.1", &one) || !net::ParseIpv4("127.0.0.2", &two)) return false;
    net::UdpSocket to, from;
    net::Failure f;
    if (!to.Open(0, 0, &f, one) || !from.Open(0, 0, &f, two)) return false;
    const std::uint8_t byte = 0;
    from.SendTo(&byte, 1, net::MakeAddr(one, to.LocalPort()));
    if (!to.WaitReadable(2000)) return false;
    std::uint8_t buf[4];
    net::SockAddrV4 source;
    return to.Receive(buf, sizeof buf, &source) == 1 && source.addr == two;
}
}  // namespace

bool DistinctLoopbackSources() {
    static const bool distinct = Probe();
    return distinct;
}

}  // namespace korvat::test
