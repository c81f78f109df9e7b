// getaddrinfo as POSIX declares it, and its own words for its errors.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace korvat::tool {

inline std::string LookUpError(int code) {
    return std::string(": ") + ::gai_strerror(code);
}

}  // namespace korvat::tool
