// The bounds of a request head the view reads (see head_parser.h).
#pragma once

#include <cstddef>

namespace korvat::view {

struct HeadLimits {
    std::size_t requestLine = 8192;  // bytes of the target at most
    std::size_t fields = 100;        // header fields at most
    std::size_t head = 16384;        // bytes of the whole head at most
};

}  // namespace korvat::view
