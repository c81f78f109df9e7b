#include "publish/run_id.h"

#include <random>

namespace korvat::publish {

RunId NewRunId() {
    // The platform's source of randomness (getrandom, or the system's own).
    std::random_device source;
    RunId id{};
    for (std::size_t k = 0; k < kRunIdBytes; k += 4) {
        const auto v = static_cast<std::uint32_t>(source());
        for (std::size_t b = 0; b < 4; ++b) id[k + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return id;
}

std::string RunIdHex(const RunId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * kRunIdBytes);
    for (const std::uint8_t b : id) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

bool ParseRunId(std::string_view hex, RunId* id) {
    if (hex.size() != 2 * kRunIdBytes) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t k = 0; k < kRunIdBytes; ++k) {
        const int hi = digit(hex[2 * k]), lo = digit(hex[2 * k + 1]);
        if (hi < 0 || lo < 0) return false;
        (*id)[k] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

}  // namespace korvat::publish
