#include "receive_stamps.h"

namespace korvat::acquire::test {

// The kernel stamps each datagram as it arrives: a loaded machine's
// scheduler adds its own jitter, not a delay of the fit's own.
double DriftBoundPpm() {
    return 100;
}

}  // namespace korvat::acquire::test
