// Who may use the view: the Host a request names (against DNS rebinding, a
// page elsewhere reading the signals through a name that points here) and,
// when the view serves beyond loopback, the token every request carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "view/request.h"

namespace korvat::view {

struct AccessRules {
    std::string address;  // listened on, dotted-decimal
    std::uint16_t port = 0;
    std::vector<std::string> allowHosts;  // names a user serves the page by
    std::string token;                    // empty: none asked
};

// The cookie the page's token is kept in once its URL had it.
inline constexpr const char* kTokenCookie = "korvat_token";

bool IsLoopback(std::string_view address);

// Empty text when the rules may serve, else why not: an address beyond
// loopback needs a token; tokens and names are checked for what they may
// hold.
std::string CheckRules(const AccessRules& rules);

// Host names the listen address (not 0.0.0.0), 127.0.0.1, localhost or
// [::1], or an allowed name, each with the port (names without case).
bool HostAllowed(const AccessRules& rules, std::string_view host);

// The token is given as the parameter "token" or in the cookie (of the
// Cookie header's text), and is the rules' one (compared in constant time).
bool TokenGiven(const AccessRules& rules, const Target& target, std::string_view cookies);

}  // namespace korvat::view
