// What the Berkeley-sockets core (socket_bsd.cpp) shares with the platform
// files: the platform's headers and spellings, chosen by CMake
// (socket_native_linux.h, socket_native_windows.h), and the address forms.
#pragma once

#include <cstring>

#include "protocol/socket.h"
#include KORVAT_SOCKET_NATIVE_H

namespace korvat::net {

static_assert(AF_INET == kAfInet);

inline sockaddr_in ToNative(const SockAddrV4& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = a.port;
    sa.sin_addr.s_addr = a.addr;
    return sa;
}

inline void FromNative(const sockaddr_in& sa, SockAddrV4* out) {
    out->family = kAfInet;
    out->port = sa.sin_port;
    out->addr = sa.sin_addr.s_addr;
    std::memset(out->zero, 0, sizeof out->zero);
}

}  // namespace korvat::net
