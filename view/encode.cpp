#include "view/encode.h"

#include <cmath>

namespace korvat::view {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

namespace {
// Three bytes to four characters at out.
inline void Quad(unsigned v, char* out) {
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
}

// Base64 of bytes produced by next(i), i in [0, n).
template <typename Byte>
void Encode(std::size_t n, Byte byte, std::string* out) {
    const std::size_t at = out->size();
    out->resize(at + (n + 2) / 3 * 4);
    char* o = out->data() + at;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4)
        Quad((unsigned{byte(i)} << 16) | (unsigned{byte(i + 1)} << 8) | byte(i + 2), o);
    if (i < n) {
        const unsigned v = (unsigned{byte(i)} << 16) | (i + 1 < n ? unsigned{byte(i + 1)} << 8 : 0);
        Quad(v, o);
        if (i + 1 >= n) o[2] = '=';
        o[3] = '=';
    }
}
}  // namespace

void AppendBase64(const unsigned char* data, std::size_t n, std::string* out) {
    Encode(
        n, [data](std::size_t i) { return data[i]; }, out);
}

void AppendBase64(const std::vector<Column>& columns, std::string* out) {
    // Little-endian int16 min, max per column, without a copy of the bytes.
    const Column* c = columns.data();
    Encode(
        columns.size() * 4,
        [c](std::size_t i) -> unsigned char {
            const Column& col = c[i >> 2];
            const auto v = static_cast<std::uint16_t>((i & 2) ? col.max : col.min);
            return static_cast<unsigned char>((i & 1) ? v >> 8 : v & 0xFF);
        },
        out);
}

nlohmann::ordered_json JsonNumber(double v) {
    if (!std::isfinite(v)) return 0;
    if (v == std::floor(v) && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
    return v;
}

}  // namespace korvat::view
