// Counts the allocations of the calling thread while counting is on: the
// program's operator new apart from the C library's malloc family (which
// HDF5 and libdeflate call). Linked only into the benchmarks that report it.
#pragma once

#include <cstdint>

namespace korvat::bench {

struct Allocations {
    std::uint64_t news = 0;     // operator new (any form)
    std::uint64_t mallocs = 0;  // malloc, calloc, realloc, memalign, ... called directly
};

// Starts (or stops) counting this thread's allocations.
void CountAllocations(bool on);
// What this thread counted so far.
Allocations CountedAllocations();

}  // namespace korvat::bench
