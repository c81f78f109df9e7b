/*
 * Turns compound command-line values into checked numbers and addresses. Both parsers read their
 * numbers through ToUnsigned and throw UsageError for text they cannot use, so a caller gets
 * either a complete result or an exception.
 */
#include "tool/args.h"

#include <algorithm>
#include <charconv>

#include "protocol/board.h"
#include "protocol/socket.h"

namespace korvat::tool {

namespace {
// The parse has to succeed and reach the end of the text: "12x" stops early and a number too large
// for the type sets an error, so both are refused.
bool ToUnsigned(const std::string& s, unsigned long& out) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}
}  // namespace

HostPort ParseHostPort(const std::string& text) {
    // Split at the last colon; a host that still contains one, as in "::1:80", is refused below.
    const auto colon = text.rfind(':');
    unsigned long port = 0;
    HostPort hp;
    if (colon != std::string::npos) hp.ip = text.substr(0, colon);
    if (colon == std::string::npos || hp.ip.empty() ||
        hp.ip.find_first_of(" \t:") != std::string::npos ||
        !ToUnsigned(text.substr(colon + 1), port) || port == 0 || port > 65535)
        throw UsageError("'" + text + "' is not an address of the form host:port (a.b.c.d:port)");
    hp.port = static_cast<std::uint16_t>(port);
    // Dotted-decimal text is taken as it is, a name looked up.
    if (!net::ParseIpv4(hp.ip.c_str(), nullptr)) {
        // Text of digits and dots only, such as "1.2.3", is a mistyped address and is not looked
        // up as a name.
        const bool numeric = hp.ip.find_first_not_of("0123456789.") == std::string::npos;
        if (numeric) throw UsageError("'" + hp.ip + "' is not a dotted-decimal IPv4 address");
        hp.ip = ResolveIpv4(hp.ip);
    }
    return hp;
}

std::vector<unsigned> ParseChannels(const std::string& text) {
    std::vector<unsigned> out;
    if (text.empty() || text == "all") {
        for (unsigned c = 1; c <= board::kChannels; ++c) out.push_back(c);
        return out;
    }
    auto bad = [&] {
        return UsageError("'" + text + "' is not a channel list such as 1-8,12 (channels 1-32)");
    };
    std::size_t pos = 0;
    // The <= lets a trailing comma yield one more, empty item, which is refused: "1," fails.
    while (pos <= text.size()) {
        const auto comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        const auto dash = item.find('-');
        unsigned long lo = 0, hi = 0;
        if (dash == std::string::npos) {
            if (!ToUnsigned(item, lo)) throw bad();
            hi = lo;
        } else if (!ToUnsigned(item.substr(0, dash), lo) ||
                   !ToUnsigned(item.substr(dash + 1), hi)) {
            throw bad();
        }
        // Checked before the loop, so a huge upper bound is never counted through.
        if (lo < 1 || hi > board::kChannels || lo > hi) throw bad();
        for (unsigned long c = lo; c <= hi; ++c) {
            if (std::find(out.begin(), out.end(), c) != out.end())
                throw UsageError("channel " + std::to_string(c) + " is given twice in '" + text +
                                 "'");
            out.push_back(static_cast<unsigned>(c));
        }
        pos = comma + 1;
    }
    return out;
}

}  // namespace korvat::tool
