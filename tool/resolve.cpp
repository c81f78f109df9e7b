// Host names to IPv4 addresses, for both platforms: the system's declarations
// and its words for a failure come from the platform's header, chosen by
// CMake (name_lookup_posix.h, name_lookup_windows.h).
#include <cstddef>
#include <cstring>
#include <memory>

#include "protocol/socket.h"
#include "tool/args.h"
#include KORVAT_NAME_LOOKUP_H

namespace korvat::tool {

std::string ResolveIpv4(const std::string& host) {
    // Where there is a sockets library to start (Winsock), it must be started
    // around the look-up itself.
    alignas(std::max_align_t) unsigned char record[net::kStartupRecordSize];
    if (net::Startup(record, nullptr) != 0)
        throw Failure("cannot look up '" + host + "': the sockets library would not start");
    struct Started {
        ~Started() { net::Cleanup(); }
    } started;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found)
        throw Failure("cannot find an IPv4 address for '" + host + "'" + LookUpError(rc));
    struct Free {
        void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
    };
    const std::unique_ptr<addrinfo, Free> hold(found);
    sockaddr_in a{};
    std::memcpy(&a, found->ai_addr, sizeof a);
    char text[32];
    net::FormatAddr(net::MakeAddr(a.sin_addr.s_addr, 0), text, sizeof text);
    std::string ip = text;
    return ip.substr(0, ip.rfind(':'));
}

}  // namespace korvat::tool
