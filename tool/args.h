// Parsing of the tool's compound arguments: "host:port" and channel lists.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvat::tool {

// A failure the tool reports in one line and exits non-zero for (1).
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A command-line value the tool cannot use: reported like a Failure, exit 2.
class UsageError : public Failure {
  public:
    using Failure::Failure;
};

struct HostPort {
    std::string ip;  // dotted-decimal IPv4
    std::uint16_t port = 0;
};

// "host:port": host a dotted-decimal IPv4 address or a name, looked up for
// an IPv4 address; port 1-65535. UsageError for text of another form,
// Failure for a name that cannot be found.
HostPort ParseHostPort(const std::string& text);
// "1-8,12,30-32" to channel numbers 1-32 in the order given; "all" or "" is
// every channel. UsageError for anything else, a channel given twice
// included.
std::vector<unsigned> ParseChannels(const std::string& text);

// The IPv4 address of a host name, dotted-decimal (resolve.cpp). Failure
// when there is none.
std::string ResolveIpv4(const std::string& host);

}  // namespace korvat::tool
