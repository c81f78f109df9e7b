// Linux's spelling of the Berkeley-sockets calls that protocol/socket_bsd.cpp
// makes for both platforms: headers, length types, the last error, close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "protocol/socket.h"

namespace korvat::net::native {

using Len = socklen_t;        // address and option lengths
using DataLen = std::size_t;  // byte counts of a send or receive
inline constexpr int kAddrInUse = EADDRINUSE;

inline int Fd(SocketHandle h) {
    return static_cast<int>(h);
}
inline int LastError() {
    return errno;
}
// SOCK_CLOEXEC is Linux's; elsewhere socket() and then fcntl(FD_CLOEXEC).
inline SocketHandle NewUdpSocket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}
inline void Close(SocketHandle& h) {
    if (h != kInvalidSocket) ::close(Fd(h));
    h = kInvalidSocket;
}
// The kernel stamps each datagram as it comes in (SCM_TIMESTAMPNS beside
// it); without the option a receive time is only known once it is read.
inline void AskReceiveStamps(SocketHandle h) {
    const int on = 1;
    (void)::setsockopt(Fd(h), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}
// No sockets library to start or hold.
inline bool HoldLibrary(Failure*) {
    return true;
}
inline void ReleaseLibrary() {}

}  // namespace korvat::net::native
