// Winsock's spelling of the Berkeley-sockets calls that
// protocol/socket_bsd.cpp makes for both platforms: headers, length types,
// the last error, close, and the library reference every open socket holds.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "protocol/socket.h"

namespace korvat::net::native {

static_assert(sizeof(SOCKET) == sizeof(SocketHandle));

using Len = int;      // address and option lengths
using DataLen = int;  // byte counts of a send or receive
inline constexpr int kAddrInUse = WSAEADDRINUSE;
inline constexpr WORD kVersion = MAKEWORD(2, 2);

inline SOCKET Fd(SocketHandle h) {
    return static_cast<SOCKET>(h);
}
inline int LastError() {
    return ::WSAGetLastError();
}
inline SocketHandle NewUdpSocket() {
    return static_cast<SocketHandle>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
}
inline void Close(SocketHandle& h) {
    if (h != kInvalidSocket) ::closesocket(Fd(h));
    h = kInvalidSocket;
}
// Winsock stamps no datagram: the driver takes the time it reads one.
inline void AskReceiveStamps(SocketHandle) {}
// Every open socket holds one reference on the sockets library of its own,
// so that code which opens sockets without the driver (test peers, the
// simulator) works; the driver's Startup/Cleanup pair stands on top of it.
inline bool HoldLibrary(Failure* failure) {
    WSADATA data;
    if (const int rc = ::WSAStartup(kVersion, &data); rc != 0) {
        if (failure) *failure = {FailureKind::kStartup, rc, "sockets library start-up failed"};
        return false;
    }
    return true;
}
inline void ReleaseLibrary() {
    ::WSACleanup();
}

}  // namespace korvat::net::native
