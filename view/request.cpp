#include "view/request.h"

#include <algorithm>
#include <cstdlib>

#include "view/reducer.h"

namespace korvat::view {

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Decode(std::string_view in, bool plusIsSpace, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 2 >= in.size()) return false;
            const int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (plusIsSpace && in[i] == '+') {
            out->push_back(' ');
        } else {
            out->push_back(in[i]);
        }
    }
    return true;
}

}  // namespace

const std::string* Target::Param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return &v;
    return nullptr;
}

bool ParseTarget(std::string_view target, Target* out) {
    out->params.clear();
    if (target.empty() || target[0] != '/') return false;
    const std::size_t q = target.find('?');
    if (!Decode(target.substr(0, q), false, &out->path)) return false;
    if (q == std::string_view::npos) return true;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        std::string k, v;
        if (!Decode(pair.substr(0, eq), true, &k)) return false;
        if (eq != std::string_view::npos && !Decode(pair.substr(eq + 1), true, &v)) return false;
        out->params.emplace_back(std::move(k), std::move(v));
    }
    return true;
}

bool ParseCount(std::string_view text, unsigned most, unsigned* out) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v > most) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

bool ParseDecimal(std::string_view text, double* out) {
    if (text.empty() || text.size() > 16 || text == ".") return false;
    bool point = false;
    for (const char ch : text) {
        if (ch == '.' && !point) {
            point = true;
        } else if (ch < '0' || ch > '9') {
            return false;
        }
    }
    *out = std::strtod(std::string(text).c_str(), nullptr);
    return true;
}

std::string ParseWindow(const Target& target, double* window) {
    const std::string* w = target.Param("window");
    if (!w || !ParseDecimal(*w, window)) return "window is needed, as a number of seconds";
    if (!(*window >= Reducer::kShortestWindow - 1e-9 && *window <= Reducer::kLongestWindow + 1e-9))
        return "window must be 0.1 to 10 seconds";
    return {};
}

std::string ParseWidth(const Target& target, unsigned* width) {
    const std::string* w = target.Param("width");
    if (!w || !ParseCount(*w, Reducer::kMaxWidth, width) || *width < kMinWidth)
        return "width must be " + std::to_string(kMinWidth) + " to " +
               std::to_string(Reducer::kMaxWidth);
    return {};
}

std::string ParseChannel(std::string_view text, const std::vector<unsigned>& offered,
                         unsigned* channel) {
    // Any run of digits is a channel number, offered or not; it is shown
    // back only as such, and at most 20 of them.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return "channels must be a list of channel numbers";
    unsigned c = 0;
    if (!ParseCount(text, ~0u, &c) || std::find(offered.begin(), offered.end(), c) == offered.end())
        return "channel " + std::string(text) + " is not offered";
    *channel = c;
    return {};
}

std::string ParseChannelList(std::string_view list, const std::vector<unsigned>& offered,
                             std::vector<unsigned>* channels) {
    channels->clear();
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view one = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        unsigned c = 0;
        std::string bad = ParseChannel(one, offered, &c);
        if (!bad.empty()) return bad;
        if (std::find(channels->begin(), channels->end(), c) == channels->end())
            channels->push_back(c);
    }
    return {};
}

std::string ParseStreamRequest(const Target& target, const std::vector<unsigned>& offered,
                               StreamRequest* r) {
    std::string bad = ParseWidth(target, &r->width);
    if (bad.empty()) bad = ParseWindow(target, &r->window);
    if (!bad.empty()) return bad;
    const std::string* channels = target.Param("channels");
    return ParseChannelList(channels ? std::string_view(*channels) : std::string_view(), offered,
                            &r->channels);
}

}  // namespace korvat::view
