#include "tool/args.h"

#include <algorithm>
#include <cctype>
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
        const bool numeric = hp.ip.find_first_not_of("0123456789.") == std::string::npos;
        if (numeric) throw UsageError("'" + hp.ip + "' is not a dotted-decimal IPv4 address");
        // Only what a host name can hold is looked up.
        const bool name = std::all_of(hp.ip.begin(), hp.ip.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' ||
                   c == '_';
        });
        if (!name) throw UsageError("'" + hp.ip + "' is neither an IPv4 address nor a host name");
        hp.ip = ResolveIpv4(hp.ip);
    }
    return hp;
}

namespace {
// One item of a channel list, "12" or "1-8", into lo..hi; the refusal names
// the item, where it stands (in, "" for the whole list) and what is wrong.
void ParseChannelItem(const std::string& item, const std::string& in, unsigned long& lo,
                      unsigned long& hi) {
    const std::string top = std::to_string(board::kChannels);
    const auto dash = item.find('-');
    const bool number = dash == std::string::npos ? ToUnsigned(item, lo)
                                                  : ToUnsigned(item.substr(0, dash), lo) &&
                                                        ToUnsigned(item.substr(dash + 1), hi);
    if (!number)
        throw UsageError((item.empty() ? std::string("an empty item") : "'" + item + "'") + in +
                         " is not a channel or a range of channels, such as 1-8,12 (channels 1-" +
                         top + ")");
    if (dash == std::string::npos) hi = lo;
    if (lo == 0 || hi == 0)
        throw UsageError("channel 0" + in + " does not exist: channels are 1-" + top);
    if (lo > board::kChannels || hi > board::kChannels)
        throw UsageError("channel " + std::to_string(std::max(lo, hi)) + in + " is above " + top +
                         ", the last channel");
    if (lo > hi)
        throw UsageError("'" + item + "'" + in + " runs backwards: write " + std::to_string(hi) +
                         "-" + std::to_string(lo));
}

UsageError GivenTwice(unsigned long channel, const std::string& text) {
    return UsageError("channel " + std::to_string(channel) + " is given twice in '" + text + "'");
}
}  // namespace

std::vector<unsigned> ParseChannels(const std::string& text) {
    std::vector<unsigned> out;
    if (text.empty() || text == "all") {
        for (unsigned c = 1; c <= board::kChannels; ++c) out.push_back(c);
        return out;
    }
    const std::string whole = " in '" + text + "'";
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        unsigned long lo = 0, hi = 0;
        ParseChannelItem(item, item == text ? std::string() : whole, lo, hi);
        for (unsigned long c = lo; c <= hi; ++c) {
            if (std::find(out.begin(), out.end(), c) != out.end()) throw GivenTwice(c, text);
            out.push_back(static_cast<unsigned>(c));
        }
        pos = comma + 1;
    }
    return out;
}

}  // namespace korvat::tool
