// Plain blocking datagram calls on a socket the socket layer opened: the
// ceiling receiver and the benches' senders use them with nothing in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/socket.h"

namespace korvat::bench {

// One blocking receive; the datagram's size, or -1 (time-out or error).
long RawRecv(net::SocketHandle s, std::uint8_t* buf, std::size_t cap);
// Every datagram waiting, up to `slots`, in one call that blocks for the
// first (recvmmsg with MSG_WAITFORONE), into consecutive buffers of cap
// bytes; how many, or -1.
int RawRecvBatch(net::SocketHandle s, std::uint8_t* bufs, std::size_t cap, unsigned slots);
void RawSend(net::SocketHandle s, const std::uint8_t* data, std::size_t len,
             const net::SockAddrV4& to);
// Makes RawRecv give up after ms without a datagram.
void SetRecvTimeout(net::SocketHandle s, int ms);

}  // namespace korvat::bench
