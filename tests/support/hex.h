// Frames written out in tests as hexadecimal text.
#pragma once

#include <vector>

namespace korvat::test {

// Bytes from a hexadecimal text such as "5A A5 00 00".
std::vector<unsigned char> Hex(const char* text);

}  // namespace korvat::test
