// HDF5's shuffle filter, forwards: byte j of element i goes to j * n + i
// (n elements of `size` bytes); bytes past the last whole element stay at
// the end, as H5Z puts them.
#pragma once

#include <cstddef>

namespace korvat::files {

void Shuffle(const unsigned char* in, std::size_t bytes, std::size_t size, unsigned char* out);

// The same for n elements of 4 bytes, into planes of n bytes each: the
// volts' case, with vector instructions where the processor has them
// (shuffle_four_*.cpp).
void ShuffleFour(const unsigned char* in, std::size_t n, unsigned char* out);

}  // namespace korvat::files
