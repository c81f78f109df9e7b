// Replaced global allocation functions, for the test programs that watch the
// heap. Only such a program lists replace_alloc.cpp among its sources; the
// others keep the sanitizers' own checks of new and delete.
#pragma once

#include <cstddef>

namespace korvat::test {

// Sees every allocation while installed: its size and whether it is an
// array. Returning false makes that allocation fail. It runs on the
// allocating thread and must not allocate.
using AllocationObserver = bool (*)(std::size_t size, bool array);
// Installs observer; null stops observing.
void ObserveAllocations(AllocationObserver observer);

// Whether this build replaced the allocation functions: not where a
// sanitizer brings an allocator of its own, unless the program asked for the
// replacement all the same (KORVAT_REPLACE_UNDER_SANITIZERS=1).
bool AllocationsReplaced();

}  // namespace korvat::test
