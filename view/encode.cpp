#include "view/encode.h"

#include <cmath>
#include <cstdio>

namespace korvat::view {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

void AppendBase64(const unsigned char* data, std::size_t n, std::string* out) {
    out->reserve(out->size() + (n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out->push_back(kAlphabet[(v >> 18) & 63]);
        out->push_back(kAlphabet[(v >> 12) & 63]);
        out->push_back(kAlphabet[(v >> 6) & 63]);
        out->push_back(kAlphabet[v & 63]);
    }
    if (i < n) {
        const unsigned v = (data[i] << 16) | (i + 1 < n ? data[i + 1] << 8 : 0);
        out->push_back(kAlphabet[(v >> 18) & 63]);
        out->push_back(kAlphabet[(v >> 12) & 63]);
        out->push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
        out->push_back('=');
    }
}

void AppendBase64(const std::vector<Column>& columns, std::string* out) {
    std::vector<unsigned char> bytes(columns.size() * 4);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto lo = static_cast<std::uint16_t>(columns[i].min);
        const auto hi = static_cast<std::uint16_t>(columns[i].max);
        bytes[4 * i] = static_cast<unsigned char>(lo & 0xFF);
        bytes[4 * i + 1] = static_cast<unsigned char>(lo >> 8);
        bytes[4 * i + 2] = static_cast<unsigned char>(hi & 0xFF);
        bytes[4 * i + 3] = static_cast<unsigned char>(hi >> 8);
    }
    AppendBase64(bytes.data(), bytes.size(), out);
}

std::string JsonString(const std::string& text) {
    std::string s = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        } else {
            s += ch;
        }
    }
    return s + "\"";
}

std::string JsonNumber(double v) {
    if (!std::isfinite(v)) return "0";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace korvat::view
