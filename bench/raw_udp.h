// Plain blocking datagram calls on a socket the socket layer opened: the
// ceiling receiver and the benches' senders use them with nothing in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/socket.h"

namespace korvat::bench {

// One blocking receive; the datagram's size, or -1 (time-out or error).
long RawRecv(net::SocketHandle s, std::uint8_t* buf, std::size_t cap);
void RawSend(net::SocketHandle s, const std::uint8_t* data, std::size_t len,
             const net::SockAddrV4& to);
// Makes RawRecv give up after ms without a datagram.
void SetRecvTimeout(net::SocketHandle s, int ms);

}  // namespace korvat::bench
