// getaddrinfo as Winsock declares it. Its error text (FormatMessage's) ends
// in a line break, so a failure gives the code instead.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace korvat::tool {

inline std::string LookUpError(int code) {
    return " (error " + std::to_string(code) + ")";
}

}  // namespace korvat::tool
