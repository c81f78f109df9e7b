#include "view/encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvat::view {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits, so that three bytes take two
// look-ups.
struct Pairs {
    char at[4096][2];
    constexpr Pairs() : at() {
        for (unsigned v = 0; v < 4096; ++v) {
            at[v][0] = kAlphabet[v >> 6];
            at[v][1] = kAlphabet[v & 63];
        }
    }
};
constexpr Pairs kPairs;

// Base64 of n bytes at out, which has room for (n + 2) / 3 * 4.
void Encode(const unsigned char* d, std::size_t n, char* o) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const unsigned v = (unsigned{d[i]} << 16) | (unsigned{d[i + 1]} << 8) | d[i + 2];
        std::memcpy(o, kPairs.at[v >> 12], 2);
        std::memcpy(o + 2, kPairs.at[v & 4095], 2);
    }
    if (i < n) {
        const unsigned v = (unsigned{d[i]} << 16) | (i + 1 < n ? unsigned{d[i + 1]} << 8 : 0);
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}
}  // namespace

void AppendBase64(const unsigned char* data, std::size_t n, std::string* out) {
    const std::size_t at = out->size();
    out->resize(at + (n + 2) / 3 * 4);
    Encode(data, n, out->data() + at);
}

void AppendBase64(const std::vector<Column>& columns, std::string* out) {
    // Little-endian int16 min, max per column, a chunk at a time: whole
    // chunks are whole groups of three bytes, so they join without padding.
    constexpr std::size_t kChunk = 768;  // columns
    unsigned char bytes[kChunk * 4];
    const std::size_t at = out->size();
    out->resize(at + (columns.size() * 4 + 2) / 3 * 4);
    char* o = out->data() + at;
    for (std::size_t from = 0; from < columns.size(); from += kChunk) {
        const std::size_t n = std::min(kChunk, columns.size() - from);
        for (std::size_t i = 0; i < n; ++i) {
            const auto lo = static_cast<std::uint16_t>(columns[from + i].min);
            const auto hi = static_cast<std::uint16_t>(columns[from + i].max);
            bytes[4 * i] = static_cast<unsigned char>(lo & 0xFF);
            bytes[4 * i + 1] = static_cast<unsigned char>(lo >> 8);
            bytes[4 * i + 2] = static_cast<unsigned char>(hi & 0xFF);
            bytes[4 * i + 3] = static_cast<unsigned char>(hi >> 8);
        }
        Encode(bytes, n * 4, o);
        o += n * 4 / 3 * 4;
    }
}

nlohmann::ordered_json JsonNumber(double v) {
    if (!std::isfinite(v)) return 0;
    if (v == std::floor(v) && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
    return v;
}

}  // namespace korvat::view
