// The page's files, built into the binary from view/page/ (see embed.cmake).
#pragma once

#include <cstddef>

namespace korvat::view {

struct Asset {
    const char* path;  // "/view.js"
    const char* type;  // its media type
    const unsigned char* data;
    std::size_t size;
};

// nullptr for a path that is none of them.
const Asset* FindAsset(const char* path);

}  // namespace korvat::view
