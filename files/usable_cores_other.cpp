// Platforms without an affinity call of ours: the machine's cores.
#include <thread>

#include "files/usable_cores.h"

namespace korvat::files {

unsigned UsableCores() {
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

}  // namespace korvat::files
