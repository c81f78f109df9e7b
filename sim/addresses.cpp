/*
 * Recognises 127.x.y.z addresses by the top byte in host order; a refused move returns false and
 * leaves the caller's address untouched.
 */
#include "sim/addresses.h"

#include "protocol/socket.h"

namespace korvat::sim {

bool IsLoopback(std::uint32_t addrNetOrder) {
    return (net::NetToHost32(addrNetOrder) >> 24) == 127;
}

bool AcceptableMove(const char* text, std::uint16_t port, std::uint32_t* addrNetOrder) {
    std::uint32_t addr = 0;
    if (!net::ParseIpv4(text, &addr) || !IsLoopback(addr) || port == 0) return false;
    *addrNetOrder = addr;
    return true;
}

}  // namespace korvat::sim
