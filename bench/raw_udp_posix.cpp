/*
 * Wraps the socket calls directly, holding no state between calls. The callers own the sockets and
 * buffers, and receive failures come back as -1.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "bench/raw_udp.h"

namespace korvat::bench {

long RawRecv(net::SocketHandle s, std::uint8_t* buf, std::size_t cap) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    return static_cast<long>(
        ::recvfrom(static_cast<int>(s), buf, cap, 0, reinterpret_cast<sockaddr*>(&from), &fromLen));
}

int RawRecvBatch(net::SocketHandle s, std::uint8_t* bufs, std::size_t cap, unsigned slots) {
    constexpr unsigned kMax = 64;
    mmsghdr msgs[kMax] = {};
    iovec iov[kMax];
    // The arrays have a fixed size, so a request for 100 slots is served as 64.
    if (slots > kMax) slots = kMax;
    for (unsigned i = 0; i < slots; ++i) {
        // Datagram i lands at bufs + i * cap, so the caller's buffer must hold slots * cap bytes.
        iov[i] = {bufs + i * cap, cap};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return ::recvmmsg(static_cast<int>(s), msgs, slots, MSG_WAITFORONE, nullptr);
}

void RawSend(net::SocketHandle s, const std::uint8_t* data, std::size_t len,
             const net::SockAddrV4& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port and address are copied without conversion, so SockAddrV4 has to hold them in network
    // byte order.
    sa.sin_port = to.port;
    sa.sin_addr.s_addr = to.addr;
    (void)::sendto(static_cast<int>(s), data, len, 0, reinterpret_cast<const sockaddr*>(&sa),
                   sizeof sa);
}

void SetRecvTimeout(net::SocketHandle s, int ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500,000 microseconds. A value of 0 means no time-out at all.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace korvat::bench
