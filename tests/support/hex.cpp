/*
 * Turns pairs of hexadecimal digits, with or without spaces between them, into bytes.
 */
#include "support/hex.h"

#include <cstdlib>

namespace korvat::test {

std::vector<unsigned char> Hex(const char* text) {
    std::vector<unsigned char> out;
    const char* p = text;
    while (*p) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // strtoul reads up to a terminator, so each pair gets its own.
        char pair[3] = {p[0], p[1], 0};
        out.push_back(static_cast<unsigned char>(std::strtoul(pair, nullptr, 16)));
        p += 2;
    }
    return out;
}

}  // namespace korvat::test
