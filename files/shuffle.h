// HDF5's shuffle filter, forwards: byte j of element i goes to j * n + i
// (n elements of `size` bytes); bytes past the last whole element stay at
// the end, as H5Z puts them.
#pragma once

#include <cstddef>

namespace korvat::files {

void Shuffle(const unsigned char* in, std::size_t bytes, std::size_t size, unsigned char* out);

}  // namespace korvat::files
