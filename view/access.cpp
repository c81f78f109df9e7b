#include "view/access.h"

#include <algorithm>
#include <cctype>

namespace korvat::view {

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Constant time in the content: a guess learns nothing from the timing.
bool SameSecret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool TokenCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '~';
}

// A DNS name or a dotted address: letters, digits, '-' and '.'.
bool NameCharacters(std::string_view name) {
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
}

}  // namespace

bool IsLoopback(std::string_view address) {
    return address.substr(0, 4) == "127.";
}

std::string CheckRules(const AccessRules& rules) {
    if (!rules.token.empty()) {
        if (rules.token.size() < 16 || rules.token.size() > 256 ||
            !std::all_of(rules.token.begin(), rules.token.end(), TokenCharacter))
            return "the token must be 16 to 256 letters, digits or -._~";
    } else if (!IsLoopback(rules.address)) {
        return "serving beyond loopback (" + rules.address + ") needs a token";
    }
    for (const std::string& name : rules.allowHosts)
        if (!NameCharacters(name))
            return "allowed host '" + name + "': give a name or address, without a port";
    return {};
}

bool HostAllowed(const AccessRules& rules, std::string_view host) {
    const std::string port = ":" + std::to_string(rules.port);
    if (host.size() <= port.size() || host.substr(host.size() - port.size()) != port) return false;
    const std::string_view name = host.substr(0, host.size() - port.size());
    for (const char* loop : {"127.0.0.1", "localhost", "[::1]"})
        if (SameNoCase(name, loop)) return true;
    if (rules.address != "0.0.0.0" && name == rules.address) return true;
    return std::any_of(rules.allowHosts.begin(), rules.allowHosts.end(),
                       [&](const std::string& a) { return SameNoCase(name, a); });
}

bool TokenGiven(const AccessRules& rules, const Target& target, std::string_view cookies) {
    if (rules.token.empty()) return true;
    if (const std::string* t = target.Param("token")) return SameSecret(*t, rules.token);
    // "a=1; korvat_token=...; b=2"
    const std::string tag = std::string(kTokenCookie) + "=";
    while (!cookies.empty()) {
        const std::size_t semi = cookies.find(';');
        std::string_view one = cookies.substr(0, semi);
        cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        if (one.substr(0, tag.size()) == tag && SameSecret(one.substr(tag.size()), rules.token))
            return true;
    }
    return false;
}

}  // namespace korvat::view
