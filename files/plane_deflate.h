// One zlib stream for a shuffled chunk, made plane by plane: the byte planes
// before `from` (the low bytes of each value, where a sampled signal is
// noise or a few values) as literals under a code of their own or stored,
// whichever is smaller, and the planes from `from` on (the high bytes, whose
// runs matching finds) by the deflater. Matching costs most of a chunk's time
// and gains nothing on noise, so this takes about half the time of deflating
// the whole chunk. Every zlib reader (HDF5's deflate filter) reads it.
//
// Which `from` is worth it depends on the data: Choose measures every one on
// a chunk and takes the largest whose stream is no larger than the whole
// chunk deflated (from 0, the deflater alone).
#pragma once

#include <cstddef>

#include "files/deflate.h"

namespace korvat::files {

// Bytes the stream of a chunk of n bytes in planes of elementSize may take.
std::size_t PlaneBound(const Deflater& d, std::size_t n, std::size_t elementSize);

// The stream of in[0, n) (shuffled: elementSize planes of n / elementSize
// bytes, then any bytes past the last whole element) into out; its size, 0
// when it does not fit capacity.
std::size_t PlaneDeflate(Deflater& d, const unsigned char* in, std::size_t n,
                         std::size_t elementSize, std::size_t from, unsigned char* out,
                         std::size_t capacity);

// The largest from (0 to elementSize) whose stream of this chunk is no
// larger than PlaneDeflate's from 0. scratch holds PlaneBound bytes.
std::size_t ChooseFrom(Deflater& d, const unsigned char* in, std::size_t n, std::size_t elementSize,
                       unsigned char* scratch, std::size_t capacity);

}  // namespace korvat::files
