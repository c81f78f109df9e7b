/*
 * Turns a host name into dotted IPv4 text through getaddrinfo, using the first address found.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "protocol/socket.h"
#include "tool/args.h"

namespace korvat::tool {

std::string ResolveIpv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found)
        throw Failure("cannot find an IPv4 address for '" + host + "': " + gai_strerror(rc));
    // Frees the whole list on every way out, so the address is copied from it first.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, freeaddrinfo);
    sockaddr_in a{};
    std::memcpy(&a, found->ai_addr, sizeof a);
    char text[32];
    net::FormatAddr(net::MakeAddr(a.sin_addr.s_addr, 0), text, sizeof text);
    std::string ip = text;
    // The text ends in a colon and the port, here a dummy 0; both are cut off.
    return ip.substr(0, ip.rfind(':'));
}

}  // namespace korvat::tool
