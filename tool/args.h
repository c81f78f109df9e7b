// Parsing of the tool's compound arguments: "ip:port" and channel lists.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvat::tool {

// A failure the tool reports in one line and exits non-zero for.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct HostPort {
    std::string ip;
    std::uint16_t port = 0;
};

// "a.b.c.d:port" (dotted-decimal IPv4, port 1-65535).
HostPort ParseHostPort(const std::string& text);
// "1-8,12,30-32" to channel numbers 1-32 in the order given, without repeats;
// "all" or "" is every channel.
std::vector<unsigned> ParseChannels(const std::string& text);

}  // namespace korvat::tool
